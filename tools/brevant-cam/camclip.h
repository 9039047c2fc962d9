#pragma once
// The simulator's H.264 clips: the access units of an Annex B file, looped,
// and the placement of parameter sets and the frame-stamp SEI in an access
// unit. The scanning itself is common/h/annexb.h.
#include "annexb.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace annexb {

// The SPS and PPS units of au, each with a 4-byte start code.
std::vector<uint8_t> ParameterSets(const std::vector<uint8_t>& au);

// Loops the access units of an Annex B file, giving every key frame the last
// parameter sets seen when it does not carry its own.
class FileSource {
public:
    static constexpr qint64 MaxFileSize = 512LL * 1024 * 1024;

    bool Load(const QString& path, QString& error);
    size_t Count() const { return m_units.size(); }
    // Bytes of access unit i as stored in the file.
    size_t UnitSize(size_t i) const { return m_units[i].end - m_units[i].begin; }
    const std::vector<uint8_t>& ParameterSets() const { return m_params; }
    void Rewind() { m_next = 0; }
    // The next access unit (wrapping at the end of the file).
    void Next(std::vector<uint8_t>& au, bool& isKey);

private:
    std::vector<uint8_t> m_data;
    std::vector<AccessUnit> m_units;
    std::vector<uint8_t> m_params; // SPS and PPS units with start codes
    size_t m_next = 0;
};

} // namespace annexb

#pragma once
// H.264 Annex B helpers: NAL units of a byte stream, access units of a file,
// and the placement of parameter sets and the frame-stamp SEI in an access unit.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace annexb {

enum NalType : uint8_t {
    NalSlice = 1,
    NalIdr = 5,
    NalSei = 6,
    NalSps = 7,
    NalPps = 8,
    NalAud = 9,
};

struct Nal {
    size_t begin = 0;   // first byte of the start code
    size_t payload = 0; // NAL header byte
    size_t end = 0;     // one past the last byte
    uint8_t type = 0;
};

std::vector<Nal> SplitNals(const uint8_t* data, size_t size);
inline bool IsVcl(uint8_t type)
{
    return type >= 1 && type <= 5;
}
bool HasNal(const std::vector<uint8_t>& au, uint8_t type);

// Inserts bytes (whole NAL units with start codes) in front of the first VCL
// NAL unit of au, or at its end when it has none.
void InsertBeforeFirstVcl(std::vector<uint8_t>& au, const std::vector<uint8_t>& bytes);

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
    struct Unit {
        size_t begin, end;
        bool key;
        bool hasParams;
    };
    std::vector<uint8_t> m_data;
    std::vector<Unit> m_units;
    std::vector<uint8_t> m_params; // SPS and PPS units with start codes
    size_t m_next = 0;
};

} // namespace annexb

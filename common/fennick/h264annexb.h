#pragma once
// Annex B helpers for turning camera H.264 into MP4 samples.
#include "annexb.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fennick {

struct NalUnit {
    const uint8_t* data; // first byte is the NAL header
    size_t size;
    int type() const { return data[0] & 0x1F; }
};

// The NAL units of an access unit as the writer stores them: without start
// codes and without the zero bytes that pad the stream between units.
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size);

// AVCDecoderConfigurationRecord with 4-byte NAL lengths; empty when there is
// no SPS, no PPS, a truncated SPS or more sets than the record can count.
std::vector<uint8_t> BuildAvcC(const std::vector<std::vector<uint8_t>>& sps,
                               const std::vector<std::vector<uint8_t>>& pps);

// Appends one NAL unit with its 4-byte big-endian length.
void AppendLengthPrefixed(std::vector<uint8_t>& out, const NalUnit& nal);

} // namespace fennick

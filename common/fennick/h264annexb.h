#pragma once
// Annex B helpers for turning camera H.264 into MP4 samples.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fennick {

struct NalUnit {
    const uint8_t* data; // first byte is the NAL header
    size_t size;
    int type() const { return data[0] & 0x1F; }
};

enum NalType {
    NalSlice = 1,
    NalIdr = 5,
    NalSei = 6,
    NalSps = 7,
    NalPps = 8,
    NalAud = 9,
    NalEndSeq = 10,
    NalEndStream = 11,
    NalFiller = 12,
};

// The NAL units between start codes (3 or 4 bytes), without the start codes
// and without the zero bytes that pad the stream between units. Bytes before
// the first start code are not a NAL unit and are skipped.
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size);

// AVCDecoderConfigurationRecord with 4-byte NAL lengths; empty when there is
// no SPS, no PPS, a truncated SPS or more sets than the record can count.
std::vector<uint8_t> BuildAvcC(const std::vector<std::vector<uint8_t>>& sps,
                               const std::vector<std::vector<uint8_t>>& pps);

// Appends one NAL unit with its 4-byte big-endian length.
void AppendLengthPrefixed(std::vector<uint8_t>& out, const NalUnit& nal);

} // namespace fennick

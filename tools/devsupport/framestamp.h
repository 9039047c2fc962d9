#pragma once
// A send time and a frame counter carried inside an H.264 access unit as an
// SEI message of type "user data unregistered" (payload type 5), so that a
// receiver can measure end-to-end latency and count lost frames without any
// side channel. The camera simulator writes one into every access unit it
// sends; decoders ignore it.
//
// Payload (32 bytes): the 16-byte UUID below, the send time in microseconds
// since the Unix epoch (UTC), then the frame counter, each as an unsigned
// 64-bit big-endian number. The NAL unit carries the usual emulation
// prevention bytes.
#include "annexb.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace framestamp {

inline constexpr uint8_t kUuid[16] = {0x62, 0x72, 0x65, 0x76, 0x2d, 0x73, 0x74, 0x61,
                                      0x6d, 0x70, 0x9b, 0x41, 0x8e, 0x27, 0x5c, 0x13};
inline constexpr uint8_t kSeiNalType = annexb::NalSei;
inline constexpr uint8_t kUserDataUnregistered = 5;
inline constexpr size_t kPayloadSize = 32;

struct FrameStamp {
    uint64_t sendTimeUs = 0;
    uint64_t frameCounter = 0;
};

// Appends one SEI NAL unit with a 4-byte start code to out.
inline void AppendSei(std::vector<uint8_t>& out, const FrameStamp& stamp)
{
    uint8_t rbsp[2 + kPayloadSize + 1];
    size_t n = 0;
    rbsp[n++] = kUserDataUnregistered;
    rbsp[n++] = uint8_t(kPayloadSize);
    for (uint8_t b : kUuid)
        rbsp[n++] = b;
    for (int i = 7; i >= 0; --i)
        rbsp[n++] = uint8_t(stamp.sendTimeUs >> (8 * i));
    for (int i = 7; i >= 0; --i)
        rbsp[n++] = uint8_t(stamp.frameCounter >> (8 * i));
    rbsp[n++] = 0x80; // rbsp trailing bits

    const uint8_t head[5] = {0, 0, 0, 1, kSeiNalType};
    out.insert(out.end(), head, head + sizeof head);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && rbsp[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(rbsp[i]);
        zeros = rbsp[i] == 0 ? zeros + 1 : 0;
    }
}

namespace detail {

// Parses the SEI messages of one NAL payload (after the NAL header byte, with
// emulation prevention still in place).
inline bool ParseSei(const uint8_t* p, size_t size, FrameStamp& out)
{
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    size_t pos = 0;
    const size_t end = rbsp.size();
    // Stop at the trailing bits: a lone 0x80 as the last byte.
    while (pos < end && !(rbsp[pos] == 0x80 && pos + 1 == end)) {
        size_t type = 0, len = 0;
        while (pos < end && rbsp[pos] == 0xFF) {
            type += 255;
            ++pos;
        }
        if (pos >= end)
            return false;
        type += rbsp[pos++];
        while (pos < end && rbsp[pos] == 0xFF) {
            len += 255;
            ++pos;
        }
        if (pos >= end)
            return false;
        len += rbsp[pos++];
        if (len > end - pos)
            return false;
        if (type == kUserDataUnregistered && len >= kPayloadSize) {
            bool ours = true;
            for (size_t i = 0; i < 16; ++i)
                ours = ours && rbsp[pos + i] == kUuid[i];
            if (ours) {
                uint64_t t = 0, c = 0;
                for (size_t i = 0; i < 8; ++i)
                    t = (t << 8) | rbsp[pos + 16 + i];
                for (size_t i = 0; i < 8; ++i)
                    c = (c << 8) | rbsp[pos + 24 + i];
                out.sendTimeUs = t;
                out.frameCounter = c;
                return true;
            }
        }
        pos += len;
    }
    return false;
}

} // namespace detail

// Looks through the NAL units of an Annex B access unit for our SEI message.
inline bool Find(const uint8_t* data, size_t size, FrameStamp& out)
{
    bool found = false;
    annexb::ForEachNal(data, size, [&](const annexb::Nal& nal) {
        found = nal.type == kSeiNalType && detail::ParseSei(data + nal.payload + 1, nal.end - nal.payload - 1, out);
        return !found;
    });
    return found;
}

} // namespace framestamp

#include "h264annexb.h"

#include <cstring>

namespace fennick {

namespace {

// Position of the next 00 00 01 at or after from, or size.
size_t findStartCode(const uint8_t* p, size_t size, size_t from)
{
    size_t i = from;
    while (i + 3 <= size) {
        const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(p + i, 1, size - i));
        if (!hit)
            return size;
        const size_t k = size_t(hit - p);
        if (k >= i + 2 && p[k - 1] == 0 && p[k - 2] == 0)
            return k - 2;
        i = k + 1;
    }
    return size;
}

} // namespace

std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size)
{
    std::vector<NalUnit> units;
    if (!data)
        return units;
    size_t start = findStartCode(data, size, 0);
    while (start < size) {
        const size_t begin = start + 3;
        const size_t next = findStartCode(data, size, begin);
        size_t end = next;
        // Zero bytes before a start code pad the byte stream (and make up the
        // first byte of a 4-byte start code); a NAL unit never ends in zero.
        while (end > begin && data[end - 1] == 0)
            --end;
        if (end > begin)
            units.push_back(NalUnit{data + begin, end - begin});
        start = next;
    }
    return units;
}

std::vector<uint8_t> BuildAvcC(const std::vector<std::vector<uint8_t>>& sps,
                               const std::vector<std::vector<uint8_t>>& pps)
{
    std::vector<uint8_t> out;
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255)
        return out;
    if (sps.front().size() < 4)
        return out;
    out.push_back(1);                // configurationVersion
    out.push_back(sps.front()[1]);   // profile_idc
    out.push_back(sps.front()[2]);   // constraint flags
    out.push_back(sps.front()[3]);   // level_idc
    out.push_back(0xFC | 3);         // 4-byte NAL lengths
    out.push_back(uint8_t(0xE0 | sps.size()));
    for (const auto& s : sps) {
        if (s.size() > 0xFFFF)
            return {};
        out.push_back(uint8_t(s.size() >> 8));
        out.push_back(uint8_t(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    out.push_back(uint8_t(pps.size()));
    for (const auto& p : pps) {
        if (p.size() > 0xFFFF)
            return {};
        out.push_back(uint8_t(p.size() >> 8));
        out.push_back(uint8_t(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

void AppendLengthPrefixed(std::vector<uint8_t>& out, const NalUnit& nal)
{
    const uint32_t n = uint32_t(nal.size);
    out.push_back(uint8_t(n >> 24));
    out.push_back(uint8_t(n >> 16));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
    out.insert(out.end(), nal.data, nal.data + nal.size);
}

} // namespace fennick

#include "h264annexb.h"

namespace fennick {

std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size)
{
    std::vector<NalUnit> units;
    annexb::ForEachNal(data, size, [&](const annexb::Nal& nal) {
        units.push_back(NalUnit {data + nal.payload, nal.end - nal.payload});
        return true;
    });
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

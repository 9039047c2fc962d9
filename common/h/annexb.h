#pragma once
// Scanning an H.264 Annex B byte stream: its NAL units and the access units
// they make up. Header-only, so that the outside libraries, the system's
// libraries and the tools scan alike without linking one another.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace annexb {

enum NalType : uint8_t {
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

// Slice data of a coded picture (types 1 to 5).
constexpr bool IsVcl(uint8_t type)
{
    return type >= NalSlice && type <= NalIdr;
}

struct Nal {
    size_t begin = 0; // first byte of the start code (with the leading zero of a 4-byte one)
    size_t payload = 0; // the NAL header byte
    size_t end = 0; // one past the last byte
    uint8_t type = 0;
};

// Offset of the next 00 00 01 at or after from, or size when there is none.
inline size_t FindStartCode(const uint8_t* data, size_t size, size_t from)
{
    size_t i = from;
    while (i + 3 <= size) {
        const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(data + i, 1, size - i));
        if (!hit)
            return size;
        const size_t k = size_t(hit - data);
        if (k >= i + 2 && data[k - 1] == 0 && data[k - 2] == 0)
            return k - 2;
        i = k + 1;
    }
    return size;
}

// Calls f(const Nal&) for each NAL unit of the stream, in order, until f
// returns false. Bytes before the first start code are no NAL unit; a start
// code followed straight by another gives none.
template <typename F> void ForEachNal(const uint8_t* data, size_t size, F f)
{
    if (!data)
        return;
    size_t at = FindStartCode(data, size, 0);
    while (at < size) {
        Nal nal;
        nal.begin = at > 0 && data[at - 1] == 0 ? at - 1 : at;
        nal.payload = at + 3;
        const size_t next = FindStartCode(data, size, nal.payload);
        // Zero bytes before a start code pad the stream (or are the first byte
        // of a 4-byte start code): a NAL unit never ends in zero.
        size_t end = next;
        while (end > nal.payload && data[end - 1] == 0)
            --end;
        nal.end = end;
        if (nal.payload < nal.end) {
            nal.type = data[nal.payload] & 0x1F;
            if (!f(nal))
                return;
        }
        at = next;
    }
}

inline std::vector<Nal> SplitNals(const uint8_t* data, size_t size)
{
    std::vector<Nal> nals;
    ForEachNal(data, size, [&](const Nal& nal) {
        nals.push_back(nal);
        return true;
    });
    return nals;
}

// Whether the stream holds a NAL unit of the given type.
inline bool HasNal(const uint8_t* data, size_t size, uint8_t type)
{
    bool found = false;
    ForEachNal(data, size, [&](const Nal& nal) {
        found = nal.type == type;
        return !found;
    });
    return found;
}

// Inserts bytes (whole NAL units with start codes) in front of the first
// slice of access unit au, or at its end when it has none.
inline void InsertBeforeFirstVcl(std::vector<uint8_t>& au, const std::vector<uint8_t>& bytes)
{
    size_t at = au.size();
    ForEachNal(au.data(), au.size(), [&](const Nal& nal) {
        if (IsVcl(nal.type))
            at = nal.begin;
        return at == au.size();
    });
    au.insert(au.begin() + std::ptrdiff_t(at), bytes.begin(), bytes.end());
}

// Whether nal opens a new access unit, given whether the unit so far holds
// slices: a delimiter always; after the slices a parameter set, an SEI or
// types 14 to 18; or a slice whose first_mb_in_slice is 0 (a leading 1 bit).
inline bool BeginsAccessUnit(const uint8_t* data, const Nal& nal, bool unitHasSlices)
{
    if (nal.type == NalAud)
        return true;
    if (!unitHasSlices)
        return false;
    if (nal.type == NalSps || nal.type == NalPps || nal.type == NalSei || (nal.type >= 14 && nal.type <= 18))
        return true;
    return IsVcl(nal.type) && nal.payload + 1 < nal.end && (data[nal.payload + 1] & 0x80);
}

struct AccessUnit {
    size_t begin = 0; // start code of its first NAL unit
    size_t end = 0; // one past its last NAL unit
    bool key = false; // holds an IDR slice
    bool hasParams = false; // holds an SPS or a PPS
};

// The access units of a stream, in order; NAL units that belong to no
// picture (a unit without slices) are left out.
inline std::vector<AccessUnit> SplitAccessUnits(const uint8_t* data, size_t size)
{
    std::vector<AccessUnit> units;
    AccessUnit unit;
    bool open = false;
    bool slices = false;
    ForEachNal(data, size, [&](const Nal& nal) {
        if (!open || BeginsAccessUnit(data, nal, slices)) {
            if (open && slices)
                units.push_back(unit);
            unit = AccessUnit {nal.begin, nal.end, false, false};
            open = true;
            slices = false;
        }
        unit.end = nal.end;
        slices = slices || IsVcl(nal.type);
        unit.key = unit.key || nal.type == NalIdr;
        unit.hasParams = unit.hasParams || nal.type == NalSps || nal.type == NalPps;
        return true;
    });
    if (open && slices)
        units.push_back(unit);
    return units;
}

} // namespace annexb

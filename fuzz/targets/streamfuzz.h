#pragma once
// Shared by the channel-reader fuzz targets: Qt logging off, little-endian
// words, and an input cut into a byte stream delivered in varying chunk sizes.
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace streamfuzz {

inline void silenceQt()
{
    static const bool once =
        (qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {}), true);
    (void)once;
}

inline quint32 le32(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

// The first byte seeds the chunk sizes (2 .. 256 bytes per chunk); the rest is
// the stream, handed to onChunk(const char*, size_t) piece by piece.
template <typename OnChunk>
void feedInChunks(const uint8_t* data, size_t size, quint32 seed, OnChunk onChunk)
{
    if (size < 1)
        return;
    quint32 state = seed ^ (quint32(data[0]) * 0x01000193u);
    const quint32 limit = 1u << (1 + (data[0] & 7));
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t chunk = std::min<size_t>(left, 1 + state % limit);
        onChunk(stream, chunk);
        stream += chunk;
        left -= chunk;
    }
}

} // namespace streamfuzz

// fuzz-libs: Quillon
// An arbitrary byte stream, delivered in arbitrary chunk sizes, through the
// video-channel frame reader into its fixed 1 MiB buffer.
#include "feeddevice.h"
#include "mediatransport.h"
#include "streamfuzz.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using streamfuzz::le32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    streamfuzz::silenceQt();
    static std::unique_ptr<char[]> buffer(new char[CVideoFrameReader::BufferLength]);
    static CVideoFrameReader reader;
    static FeedDevice device(1u << 20);
    static const bool opened = device.start();
    (void)opened;
    if (size < 1)
        return 0;
    reader.SetBuffer(buffer.get());
    reader.Reset();
    device.clear();

    volatile unsigned char sum = 0;
    streamfuzz::feedInChunks(data, size, 0x85EBCA6Bu, [&](const char* chunk, size_t length) {
        device.feed(chunk, length);
        for (;;) {
            const CVideoFrameReader::Result r = reader.ReadFrame(device);
            if (r == CVideoFrameReader::NeedMore)
                break;
            if (r != CVideoFrameReader::Frame) {
                if (device.bytesAvailable() != 0 || reader.IsHeaderPending())
                    abort();
                continue;
            }
            const unsigned char* h = reader.Header();
            const quint32 total = le32(h + 4);
            if (std::memcmp(h + 8, "KORD", 4) != 0 || total < 36 || total - 32 > CVideoFrameReader::BufferLength
                || reader.PayloadLength() > total - 36 || le32(buffer.get() + total - 36) != quint32(~le32(h)))
                abort();
            // Touch the whole payload the way a sink would.
            for (unsigned int i = 0; i < reader.PayloadLength(); ++i)
                sum = sum + static_cast<unsigned char>(reader.Payload()[i]);
        }
    });
    return 0;
}

// fuzz-libs: Quillon
// An arbitrary byte stream, delivered in arbitrary chunk sizes, through the
// video-channel frame reader into its fixed 1 MiB buffer.
#include "../../tests/transport/feeddevice.h"
#include "mediatransport.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

quint32 le32(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = (qInstallMessageHandler(quiet), true);
    (void)once;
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

    quint32 state = 0x85EBCA6Bu ^ (quint32(data[0]) * 0x01000193u);
    const quint32 limit = 1u << (1 + (data[0] & 7));
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    volatile unsigned char sum = 0;
    while (left > 0) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t chunk = std::min<size_t>(left, 1 + state % limit);
        device.feed(stream, chunk);
        stream += chunk;
        left -= chunk;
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
    }
    return 0;
}

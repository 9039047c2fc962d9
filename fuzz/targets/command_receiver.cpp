// fuzz-libs: Quillon
// An arbitrary byte stream, delivered in arbitrary chunk sizes, through the
// command-channel frame reader and the session PDU decoders behind it.
#include "../../tests/transport/feeddevice.h"
#include "mediatransport.h"
#include "peloruspdu.h"

#include <QDataStream>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

quint32 le32(const char* p)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

// What the transports do with a frame once it is cut out.
void dispatch(const CCommandFrameReader& reader)
{
    const unsigned int type = reader.Header().GetType();
    const unsigned int body = reader.BodyLength();
    if (body < 4 || body > CCommandFrameReader::MaxBodyLength)
        abort();
    if (PduType::InRange(type) && ~le32(reader.Body() + body - 4) != type)
        abort();
    const QByteArray copy(reader.Body(), int(body));
    QDataStream stream(copy);
    stream.setByteOrder(IMediaTransport::SysByteOrder());
    switch (type) {
    case PduType::ServiceAppIndication: {
        CServiceAppIndication pdu;
        pdu.Decode(stream);
        break;
    }
    case PduType::ServiceKeepAlive:
    case PduType::OldKeepAlive: {
        CServiceKeepAlivePdu pdu;
        pdu.Decode(stream);
        break;
    }
    case PduType::ServiceLoginResp: {
        CServiceLoginRespPdu pdu;
        pdu.Decode(stream);
        break;
    }
    case PduType::ServiceLoginRqst:
    case PduType::OldLoginRqst: {
        CServiceLoginRqstPdu pdu;
        pdu.Decode(stream);
        break;
    }
    default:
        break;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = (qInstallMessageHandler(quiet), true);
    (void)once;
    static CCommandFrameReader reader;
    static FeedDevice device(1u << 20);
    static const bool opened = device.start();
    (void)opened;
    if (size < 1)
        return 0;
    reader.Reset();
    device.clear();

    // The first byte seeds the chunk sizes; the rest is the stream.
    quint32 state = 0x9E3779B9u ^ (quint32(data[0]) * 0x01000193u);
    const quint32 limit = 1u << (1 + (data[0] & 7)); // 2 .. 256 bytes per chunk
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t chunk = std::min<size_t>(left, 1 + state % limit);
        device.feed(stream, chunk);
        stream += chunk;
        left -= chunk;
        for (;;) {
            const CCommandFrameReader::Result r = reader.ReadFrame(device);
            if (r == CCommandFrameReader::NeedMore)
                break;
            if (r == CCommandFrameReader::Frame)
                dispatch(reader);
            else if (device.bytesAvailable() != 0 || reader.IsHeaderPending())
                abort(); // a rejection leaves nothing buffered behind
            reader.Reset();
        }
    }
    return 0;
}

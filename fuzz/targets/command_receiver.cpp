// fuzz-libs: Quillon
// An arbitrary byte stream, delivered in arbitrary chunk sizes, through the
// command-channel frame reader and the session PDU decoders behind it.
#include "feeddevice.h"
#include "mediatransport.h"
#include "peloruspdu.h"
#include "streamfuzz.h"

#include <QDataStream>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {
using streamfuzz::le32;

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
    streamfuzz::silenceQt();
    static CCommandFrameReader reader;
    static FeedDevice device(1u << 20);
    static const bool opened = device.start();
    (void)opened;
    if (size < 1)
        return 0;
    reader.Reset();
    device.clear();

    streamfuzz::feedInChunks(data, size, 0x9E3779B9u, [&](const char* chunk, size_t length) {
        device.feed(chunk, length);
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
    });
    return 0;
}

// fuzz-libs: Quillon
// Session PDUs: every class decodes arbitrary field bytes; what decodes must
// re-encode to a frame whose length matches GetLength and decode back the same.
#include "peloruspdu.h"
#include "pdufuzz.h"

#include <cstddef>
#include <cstdint>

namespace {

CPduBase* sessionPdu(unsigned int type)
{
    switch (type) {
    case PduType::ServiceLoginRqst: return new CServiceLoginRqstPdu;
    case PduType::ServiceLoginResp: return new CServiceLoginRespPdu;
    case PduType::ServiceKeepAlive: return new CServiceKeepAlivePdu;
    case PduType::ServiceLogout: return new CServiceLogoutPdu;
    case PduType::ConnectRedirect: return new CConnectRedirectPdu;
    case PduType::ServiceAppRqst: return new CServiceAppRqst;
    case PduType::ServiceAppIndication: return new CServiceAppIndication;
    case PduType::ImageZoom: return new CImageZoomPdu;
    }
    return nullptr;
}

const unsigned int kTypes[] = {PduType::ServiceLoginRqst, PduType::ServiceLoginResp, PduType::ServiceKeepAlive,
                               PduType::ServiceLogout,    PduType::ConnectRedirect,  PduType::ServiceAppRqst,
                               PduType::ServiceAppIndication, PduType::ImageZoom};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pdufuzz::silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    pdufuzz::decodeFrame(bytes, sessionPdu);
    for (unsigned int type : kTypes)
        pdufuzz::decodeAndRoundTrip(bytes, [type] { return sessionPdu(type); });
    // A bare header keeps its type and re-encodes as the 12-byte minimum frame.
    QDataStream s(bytes);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    CPduBase header;
    if (header.Decode(s)) {
        const unsigned int length = unsigned(data[4]) | unsigned(data[5]) << 8 | unsigned(data[6]) << 16 |
                                    unsigned(data[7]) << 24;
        pdufuzz::check(header.GetBodyLength() == (length > 8 ? length - 8 : 0));
        const QByteArray frame = pdufuzz::encodeFrame(header);
        pdufuzz::check(frame.left(4) == bytes.left(4));
    }
    pdufuzz::strings(bytes);
    return 0;
}

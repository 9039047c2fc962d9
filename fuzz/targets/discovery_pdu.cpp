// fuzz-libs: Quillon
// Discovery PDUs: every class decodes arbitrary field bytes (as a datagram
// would carry them); what decodes must re-encode consistently.
#include "peloruspdu.h"
#include "pdufuzz.h"

#include <cstddef>
#include <cstdint>

namespace {

CPduBase* discoveryPdu(unsigned int type)
{
    switch (type) {
    case PduType::NewSearch: return new CNewSearchPdu;
    case PduType::ManualSearch: return new CManualSearchPdu;
    case PduType::SearchRqst: return new CSearchRqstPdu;
    case PduType::SearchResp: return new CSearchRespPdu;
    case PduType::ConnectRedirect: return new CConnectRedirectPdu;
    }
    return nullptr;
}

const unsigned int kTypes[] = {PduType::NewSearch, PduType::ManualSearch, PduType::SearchRqst, PduType::SearchResp,
                               PduType::ConnectRedirect};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pdufuzz::silenceQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    pdufuzz::decodeFrame(bytes, discoveryPdu);
    for (unsigned int type : kTypes)
        pdufuzz::decodeAndRoundTrip(bytes, [type] { return discoveryPdu(type); });
    return 0;
}

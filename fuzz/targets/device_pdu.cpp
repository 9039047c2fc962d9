// fuzz-libs: DevSupport OrvexCommon Quillon
// Device PDUs: every class decodes the input as a frame body. A decoder must stay
// inside the data and its fixed objects; what decodes cleanly must encode back to
// exactly the bytes it read, and every encoding must match its GetLength.
#include "DeviceStateManager.h"
#include "IMediaTransport.h"
#include "dedoruzavpdu.h"
#include "devicestatesyncpdu.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

QByteArray encodeBody(const CPduBase& pdu, bool& ok)
{
    QByteArray out;
    QDataStream w(&out, QIODevice::WriteOnly);
    w.setByteOrder(IMediaTransport::SysByteOrder());
    ok = pdu.Encode(w);
    if (ok)
        check(unsigned(out.size()) + 4 == pdu.GetLength());
    return out.mid(8);
}

// Decodes body into pdu; when symmetric and the stream stayed clean, the
// re-encoded body must equal the bytes consumed.
template <typename Pdu>
void decode(const QByteArray& body, Pdu& pdu, bool symmetric)
{
    QDataStream s(body);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    const bool decoded = pdu.Decode(s);
    const qint64 consumed = s.device()->pos();
    check(consumed >= 0 && consumed <= body.size());
    bool encoded = false;
    const QByteArray out = encodeBody(pdu, encoded);
    if (symmetric && decoded && s.status() == QDataStream::Ok) {
        check(encoded);
        check(out == body.left(int(consumed)));
    }
}

} // namespace

// Short allocation stacks: the model allocates every property value, and full
// stacks would cost most of the run.
extern "C" const char* __asan_default_options()
{
    return "malloc_context_size=4";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    {
        CDocCCommandPdu pdu;
        decode(body, pdu, true);
    }
    {
        CDocCImageCommandPdu pdu;
        decode(body, pdu, true);
    }
    {
        std::unique_ptr<CDocCImageTransferPdu> pdu(new CDocCImageTransferPdu);
        decode(body, *pdu, true);
        check(pdu->GetPartLength() <= CDocCImageTransferPdu::MaxPartLength);
    }
    {
        CEventPdu pdu;
        decode(body, pdu, true);
        check(size_t(pdu.GetCount()) * 2 == pdu.GetCoordinates().size());
        const QPoint last = pdu[pdu.GetCount()];
        check(last.isNull());
    }
    {
        CPointPdu pdu;
        decode(body, pdu, true);
        check(size_t(pdu.GetCount()) * 2 == pdu.GetCoordinates().size());
    }
    {
        // A status writes into the process-wide model.
        CVideoPlayPdu pdu;
        decode(body, pdu, false);
        ClientDeviceStateManager* m = ClientDeviceStateManager::GetInstance();
        for (int p = PT_PlayOrPauze; p <= PT_FilmLength; ++p) {
            const ObjectValue& v = (*m)[ST_VideoPlay][p];
            check(v.isType<int>() || v.isType<unsigned int>());
        }
    }
    {
        CClientStateSyncPdu pdu(0);
        decode(body, pdu, false);
        check(unsigned(pdu.GetState(pdu.GetCurrentState()).getStateType()) < StateTypeCount);
    }
    {
        CDeviceStateSyncPdu pdu;
        decode(body, pdu, false);
    }
    // Back to the start values, so that inputs do not depend on each other.
    ClientDeviceStateManager* m = ClientDeviceStateManager::GetInstance();
    for (int p = PT_PlayOrPauze; p <= PT_FilmLength; ++p)
        m->SetProperty(ST_VideoPlay, PropertyType(p), 0, false);
    return 0;
}

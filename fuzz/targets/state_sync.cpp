// fuzz-libs: DevSupport OrvexCommon Quillon
// State synchronisation: the input is a conversation of camera messages, each a
// 16-bit little-endian length and that many body bytes (the last one takes the rest).
// Every message goes through doSyncFromStream of one fresh model, whose observer
// reads the model at every callback; the camera-side decoder reads each message too.
#include "DeviceStateManager.h"
#include "IMediaTransport.h"
#include "dedoruzavpdu.h"
#include "devicestatesyncpdu.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void checkModel(ClientDeviceStateManager& m)
{
    check(unsigned(m.CurrentStateType()) < StateTypeCount);
    for (unsigned s = 1; s < StateTypeCount; ++s) {
        DeviceStateBase& state = m[int(s)];
        check(unsigned(state.getStateType()) == s);
        for (int p = 0; p < PropertyTypeCount; ++p) {
            const ObjectValue& v = state.GetProperty(p);
            // Synchronised values are int; only the file name arrives as text.
            check(v.isType<int>() || (p == PT_ImageFileName && v.isType<QString>()));
        }
    }
}

// Checks what each callback is told; the whole model is checked after every message.
class Observer : public ClientDeviceStateDelegate {
public:
    void DeviceStateChanged(ClientDeviceStateManager* m, StateType oldState) override
    {
        check(unsigned(oldState) < StateTypeCount);
        check(unsigned(m->CurrentStateType()) < StateTypeCount);
    }
    void DevicePropertyChanged(ClientDeviceStateManager* m, StateType state, PropertyType property,
                               const ObjectValue& oldValue) override
    {
        check(unsigned(state) < StateTypeCount);
        check(!DeviceStateBase::IsUnknownProperty(property));
        check((*m)[state][property] != oldValue);
    }
    void DeviceStateSynced(ClientDeviceStateManager* m) override {}
    void DeviceStateNotifyEnabled(ClientDeviceStateManager* m) override { check(m->didTimeStampSynced()); }
    void DeviceStateNotSynced(ClientDeviceStateManager* m) override {}
};

QDataStream& prepare(QDataStream& s)
{
    s.setByteOrder(IMediaTransport::SysByteOrder());
    return s;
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
    ClientDeviceStateManager model;
    Observer observer;
    model.AddDelegate(&observer);

    size_t pos = 0;
    int messages = 0;
    while (pos < size && messages < 16) {
        size_t length = size - pos;
        if (length >= 2) {
            const size_t announced = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
            pos += 2;
            length = std::min(announced, size - pos);
        } else {
            pos += length;
            length = 0;
        }
        const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data + pos), int(length));
        pos += length;
        ++messages;

        {
            QDataStream s(body);
            prepare(s);
            model.doSyncFromStream(s);
            check(s.device()->pos() <= body.size());
        }
        checkModel(model);

        // The camera's side decodes client messages; what it reads it writes back the same way.
        CDeviceStateSyncPdu camera;
        QDataStream s(body);
        prepare(s);
        if (camera.Decode(s)) {
            QByteArray out;
            QDataStream w(&out, QIODevice::WriteOnly);
            prepare(w);
            check(camera.Encode(w));
            check(unsigned(out.size()) + 4 == camera.GetLength());
        }
    }
    return 0;
}

// fuzz-libs: Pelorus Quillon
// The discovery receive path: datagram checks, header and new search decoding, node report.
#include "whoservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

class CountingSink : public IWhoServiceSink {
public:
    void ClearSources() override {}
    void UpdateSource(const QString& key, const QString& name, const QString& address, int state) override
    {
        // Touch everything so a bad string shows up under the sanitizers.
        total += key.size() + name.size() + address.size() + state;
    }
    void SearchFinish() override {}
    long total = 0;
};

class Harness : public CWhoService {
public:
    explicit Harness(IWhoServiceSink* sink) { setSink(sink); }
};

Harness* harness()
{
    static QTemporaryDir* settingsDir = [] {
        auto* dir = new QTemporaryDir;
        qputenv("XDG_CONFIG_HOME", dir->path().toLocal8Bit());
        return dir;
    }();
    (void)settingsDir;
    static CountingSink sink;
    static Harness* service = new Harness(&sink);
    return service;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The receive path reads at most 512 bytes of any datagram.
    const int len = int(size > size_t(CWhoService::ReceiveBufferSize) ? size_t(CWhoService::ReceiveBufferSize) : size);
    const QByteArray datagram(reinterpret_cast<const char*>(data), len);
    static const QHostAddress sender(QStringLiteral("198.18.0.21"));
    harness()->HandleDatagram(datagram, sender);
    return 0;
}

// faultsoak: one camera client on one camera for a long time. Samples its own
// resident memory every interval, with the frame counts and the pools' books,
// and ends with the growth after the warm-up. Run by scripts/soak.
#include "faultsupport.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace faults;

namespace {

struct Sample {
    qint64 t;
    long rss;
};

long median3(const std::vector<Sample>& s, size_t from)
{
    std::vector<long> v;
    for (size_t i = from; i < from + 3 && i < s.size(); ++i)
        v.push_back(s[i].rss);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    testsupport::IsolatedEnvironment isolated;
    QCoreApplication app(argc, argv);
    QString address = "127.0.8.250:2000";
    int seconds = 600, interval = 10, warmup = 60;
    long toleranceKb = 2048;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString a = args[i], v = args[i + 1];
        if (a == "--address")
            address = v;
        else if (a == "--seconds")
            seconds = qBound(20, v.toInt(), 24 * 3600);
        else if (a == "--interval")
            interval = qBound(1, v.toInt(), 600);
        else if (a == "--warmup")
            warmup = qBound(0, v.toInt(), 3600);
        else if (a == "--tolerance-kb")
            toleranceKb = qBound(0L, v.toLong(), 1L << 30);
        else {
            std::fprintf(stderr, "faultsoak: unknown option %s\n", qPrintable(a));
            return 2;
        }
    }
    QuietLog log;
    FrameBufferManager::getInstance();
    FaultClient client;
    std::vector<Sample> samples;
    const qint64 start = nowMs();
    int lastDecoded = 0;
    bool failed = false;

    if (!openAndDecode(client, address, 5, 20000)) {
        std::fprintf(stdout, "soak: cannot open %s\n", qPrintable(address));
        return 3;
    }
    std::fprintf(stdout, "soak: %s open, %dx%d, sampling every %d s for %d s, warm-up %d s\n", qPrintable(address),
                 client.GetSize().width(), client.GetSize().height(), interval, seconds, warmup);
    std::fflush(stdout);

    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 t = (nowMs() - start) / 1000;
        const long rss = rssKb();
        samples.push_back({t, rss});
        CMediaBuffer* media = client.net ? &client.net->MediaBuffer() : nullptr;
        FrameBufferManager* frames = FrameBufferManager::getInstance();
        const int decoded = client.decoded.load();
        std::fprintf(stdout,
                     "sample t=%llds rss=%ldKiB received=%d decoded=%d (+%d, %.1f/s) frame-buffers=%d/%d "
                     "media-buffers=%d/%d queue=%d open=%d\n",
                     (long long)t, rss, client.received, decoded, decoded - lastDecoded,
                     double(decoded - lastDecoded) / interval, frames->FreeCount(), frames->BufferCount(),
                     media ? media->FreeCount() : 0, media ? media->BufferCount() : 0,
                     media ? media->VideoQueueCount() : 0, client.IsConnectSource() ? 1 : 0);
        std::fflush(stdout);
        if (client.lost() || decoded == lastDecoded) {
            std::fprintf(stdout, "soak: %s\n", client.lost() ? "camera lost" : "no pictures in the last interval");
            failed = true;
            app.quit();
        }
        lastDecoded = decoded;
        if (nowMs() - start >= qint64(seconds) * 1000)
            app.quit();
    });
    tick.start(interval * 1000);
    app.exec();

    client.CameraClose();
    const bool pools = poolsBack(client, "soak");
    std::vector<Sample> after;
    for (const Sample& s : samples)
        if (s.t >= warmup)
            after.push_back(s);
    if (after.size() < 6) {
        std::fprintf(stdout, "soak: too few samples after the warm-up (%zu)\n", after.size());
        return 1;
    }
    long lo = after.front().rss, hi = lo;
    for (const Sample& s : after) {
        lo = std::min(lo, s.rss);
        hi = std::max(hi, s.rss);
    }
    // Least-squares slope, KiB per minute.
    double mt = 0, mr = 0;
    for (const Sample& s : after) {
        mt += double(s.t);
        mr += double(s.rss);
    }
    mt /= double(after.size());
    mr /= double(after.size());
    double num = 0, den = 0;
    for (const Sample& s : after) {
        num += (double(s.t) - mt) * (double(s.rss) - mr);
        den += (double(s.t) - mt) * (double(s.t) - mt);
    }
    const double slope = den > 0 ? num / den * 60.0 : 0;
    const long growth = median3(after, after.size() - 3) - median3(after, 0);
    const bool ok = !failed && pools && growth <= toleranceKb;
    std::fprintf(stdout,
                 "soak: %zu samples after the %d s warm-up: RSS %ld..%ld KiB, growth %ld KiB (median of the last 3 "
                 "samples minus median of the first 3), slope %.1f KiB/min; %d pictures from %d frames; pools %s; "
                 "tolerance %ld KiB: %s\n",
                 after.size(), warmup, lo, hi, growth, slope, client.decoded.load(), client.received,
                 pools ? "all back" : "NOT all back", toleranceKb, ok ? "PASS" : "FAIL");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

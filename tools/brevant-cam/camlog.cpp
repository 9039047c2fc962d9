#include "camlog.h"

#include <QDebug>

namespace camlog {

namespace {

const QElapsedTimer& clock()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}

} // namespace

qint64 Ms()
{
    return clock().elapsed();
}

void Info(const QString& kind, const QString& line, int perSecond)
{
    if (Limiter::Instance().Allow(kind, perSecond))
        qInfo().noquote() << line;
}

void Warn(const QString& kind, const QString& line, int perSecond)
{
    if (Limiter::Instance().Allow(kind, perSecond))
        qWarning().noquote() << line;
}

void Rx(const QString& peer, const char* kind, const QString& text)
{
    const QString key = peer + QLatin1Char(' ') + QLatin1String(kind);
    if (Limiter::Instance().Allow(key))
        qInfo().noquote() << QStringLiteral("rx %1 %2 %3").arg(Ms()).arg(peer, text);
}

void Cam(const QString& text)
{
    qInfo().noquote() << QStringLiteral("cam %1 %2").arg(Ms()).arg(text);
}

Limiter& Limiter::Instance()
{
    static Limiter* limiter = new Limiter; // lives as long as the process
    return *limiter;
}

Limiter::Limiter()
{
    clock();
    connect(&m_flush, &QTimer::timeout, this, &Limiter::flush);
    m_flush.start(1000);
}

bool Limiter::Allow(const QString& kind, int perSecond)
{
    const qint64 now = Ms();
    auto it = m_buckets.find(kind);
    if (it == m_buckets.end()) {
        // Kinds carry peer addresses; past the limit they share one bucket.
        it = m_buckets.insert(m_buckets.size() < MaxKinds ? kind : QStringLiteral("(other kinds)"), Bucket {});
        it->windowStart = now;
    }
    Bucket& b = *it;
    if (now - b.windowStart >= 1000) {
        if (b.suppressed > 0)
            qInfo().noquote()
                << QStringLiteral("log %1 suppressed %2 lines of %3").arg(now).arg(b.suppressed).arg(it.key());
        b = Bucket {now, 0, 0};
    }
    if (b.lines < perSecond) {
        ++b.lines;
        return true;
    }
    ++b.suppressed;
    return false;
}

void Limiter::flush()
{
    const qint64 now = Ms();
    for (auto it = m_buckets.begin(); it != m_buckets.end();) {
        Bucket& b = *it;
        if (now - b.windowStart >= 1000 && b.suppressed > 0) {
            qInfo().noquote()
                << QStringLiteral("log %1 suppressed %2 lines of %3").arg(now).arg(b.suppressed).arg(it.key());
            b = Bucket {now, 0, 0};
        }
        if (now - b.windowStart > 10000)
            it = m_buckets.erase(it);
        else
            ++it;
    }
}

} // namespace camlog

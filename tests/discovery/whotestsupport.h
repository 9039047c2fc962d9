#pragma once
// Shared pieces of the discovery tests: a recording sink and a service whose
// receive path can be driven directly.
#include "whoservice.h"

#include <QList>
#include <QMetaType>
#include <QStringList>
#include <QString>
#include <functional>

struct WhoUpdate {
    QString key, name, address;
    int state;
    bool operator==(const WhoUpdate& o) const
    {
        return key == o.key && name == o.name && address == o.address && state == o.state;
    }
};

Q_DECLARE_METATYPE(WhoUpdate)

class RecordingSink : public IWhoServiceSink {
public:
    void ClearSources() override
    {
        ++clears;
        events << QStringLiteral("clear");
    }
    void UpdateSource(const QString& key, const QString& name, const QString& address, int state) override
    {
        updates << WhoUpdate{key, name, address, state};
        events << QStringLiteral("update %1").arg(key);
        if (onUpdate)
            onUpdate();
    }
    void SearchFinish() override
    {
        ++finishes;
        events << QStringLiteral("finish");
    }
    int count(const QString& key) const
    {
        int n = 0;
        for (const WhoUpdate& u : updates)
            n += u.key == key ? 1 : 0;
        return n;
    }
    void reset()
    {
        updates.clear();
        events.clear();
        clears = finishes = 0;
    }

    QList<WhoUpdate> updates;
    QStringList events;
    int clears = 0;
    int finishes = 0;
    std::function<void()> onUpdate;
};

class TestableWho : public CWhoService {
public:
    using CWhoService::getlocalIPs;
    using CWhoService::onWhoReceived;
    using CWhoService::setSink;
};

inline const char* printableUpdate(const WhoUpdate& u)
{
    static QByteArray text;
    text = QStringLiteral("%1|%2|%3|%4").arg(u.key, u.name, u.address).arg(u.state).toUtf8();
    return text.constData();
}

namespace QTest {
template <>
inline char* toString(const WhoUpdate& u)
{
    return qstrdup(printableUpdate(u));
}
} // namespace QTest

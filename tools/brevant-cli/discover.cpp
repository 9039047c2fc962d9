// brevant-cli discover: the cameras that answer a discovery search.
#include "commands.h"
#include "session.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTextStream>
#include <QTimer>

QString discoverHelp()
{
    return QStringLiteral("usage: brevant-cli discover [--seconds N] [--sweep] [--json]\n"
                          "\n"
                          "Broadcasts discovery searches from every local IPv4 address (one every 5 s) for N\n"
                          "seconds (default 3) and lists each camera that answers: name, address and whether it\n"
                          "is free or busy (its connection count). Ctrl-C stops early, lists what answered so\n"
                          "far and exits 130.\n"
                          "\n"
                          "  --seconds N   how long to listen (1 to 3600)\n"
                          "  --sweep       also probe every host of the local subnets once (unicast)\n"
                          "  --json        print a JSON array of {key, name, address, connections, busy}\n"
                          "\n"
                          "Sends broadcasts on every local network: run it only where that is allowed.\n");
}

int runDiscover(const Args& a)
{
    if (!a.positional.isEmpty())
        return usage(QString("discover takes no address ('%1')").arg(a.positional.first()), a.command);
    const int seconds = a.seconds > 0 ? a.seconds : 3;

    struct Camera {
        QString key, name, address;
        int connections = 0;
    };
    QMap<QString, Camera> found;
    QStringList order;

    CameraClient client;
    QObject::connect(&client, &CameraClient::onSourceUpdated,
        [&](const QString& key, const QString& name, const QString& address, int state) {
            if (!found.contains(address))
                order << address;
            found[address] = Camera {key, name, address, state};
        });
    client.BeginSearch();
    if (a.sweep)
        client.SendSearchDevices();

    if (!Interrupt::raised()) {
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        QObject::connect(&Interrupt::instance(), &Interrupt::triggered, &loop, &QEventLoop::quit);
        loop.exec();
    }
    client.StoppSearch();

    if (a.json) {
        QJsonArray array;
        for (const QString& address : order) {
            const Camera& c = found[address];
            QJsonObject o;
            o["key"] = c.key;
            o["name"] = c.name;
            o["address"] = c.address;
            o["connections"] = c.connections;
            o["busy"] = c.connections != 0;
            array.append(o);
        }
        out() << QJsonDocument(array).toJson(QJsonDocument::Indented);
    } else {
        for (const QString& address : order) {
            const Camera& c = found[address];
            out() << c.name << '\t' << c.address << '\t'
                  << (c.connections ? QString("busy (%1)").arg(c.connections) : QString("free")) << '\n';
        }
        if (order.isEmpty() && !Interrupt::raised())
            cliError(QString("no camera answered within %1 s").arg(seconds));
    }
    out().flush();
    if (Interrupt::raised()) {
        cliError("interrupted");
        return Interrupt::exitCode();
    }
    return ExitOk;
}

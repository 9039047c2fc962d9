// camflood: hostile clients against brevant-cam with a good client probing
// beside them, and the camera's cost in each of its states (run by
// scripts/cam-flood). Loopback only; every camera has an address of its own.
#include "camflood.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    camflood::Options o;
    QStringList cases, costs;
    QString base = QStringLiteral("127.0.9.");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        const QString v = args.value(i + 1);
        if (a == QLatin1String("--camera"))
            o.program = v;
        else if (a == QLatin1String("--flood-ms"))
            o.floodMs = qBound(500, v.toInt(), 120000);
        else if (a == QLatin1String("--case"))
            cases << v;
        else if (a == QLatin1String("--cost"))
            costs << v;
        else if (a == QLatin1String("--address-base") && v.startsWith(QLatin1String("127.")))
            base = v;
        else if (a == QLatin1String("--logs"))
            o.logDir = v;
        else if (a == QLatin1String("--camera-arg"))
            o.cameraArgs << v;
        else {
            fprintf(stderr,
                "usage: camflood --camera PATH [--flood-ms MS] [--case NAME]... [--cost NAME]...\n"
                "                [--address-base 127.x.y.] [--camera-arg ARG]... [--logs DIR]\n"
                "cases: %s\ncosts: %s\n",
                qPrintable(camflood::caseNames().join(' ')), qPrintable(camflood::costNames().join(' ')));
            return 2;
        }
        ++i;
    }
    if (o.program.isEmpty()) {
        fprintf(stderr, "camflood: --camera PATH is needed\n");
        return 2;
    }
    if (cases.isEmpty() && costs.isEmpty()) {
        cases = camflood::caseNames();
        costs = camflood::costNames();
    }
    QTextStream out(stdout);
    int failures = 0, n = 0;
    if (!cases.isEmpty()) {
        out << "Hostile clients, " << o.floodMs << " ms each, a good client probing beside them\n"
            << camflood::header() << "\n";
        out.flush();
    }
    for (const QString& name : cases) {
        o.address = base + QString::number(10 + n++);
        camflood::Result r;
        QString why;
        if (!camflood::run(name, o, r, why)) {
            out << name << ": " << why << "\n";
            ++failures;
        } else {
            out << camflood::row(r) << "\n";
            failures += r.alive && !r.probeLost ? 0 : 1;
        }
        out.flush();
    }
    if (!costs.isEmpty())
        out << "\nThe camera's cost with one client reading the video, " << o.floodMs << " ms each\n";
    for (const QString& name : costs) {
        o.address = base + QString::number(10 + n++);
        camflood::Cost c;
        QString why;
        if (!camflood::cost(name, o, c, why)) {
            out << name << ": " << why << "\n";
            ++failures;
        } else {
            out << camflood::costRow(c) << "\n";
        }
        out.flush();
    }
    return failures ? 1 : 0;
}

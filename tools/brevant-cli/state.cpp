// brevant-cli state: the camera's synchronised state, then every change.
#include "commands.h"
#include "session.h"

#include <QTextStream>

#include <climits>

QString stateHelp()
{
    return QStringLiteral("usage: brevant-cli state HOST:PORT [--once]\n"
                          "\n"
                          "Connects to the camera's command port, synchronises the device state, prints the\n"
                          "current state and its properties, then every change the camera reports until\n"
                          "interrupted (Ctrl-C logs out and exits 0).\n"
                          "\n"
                          "  --once        stop after the first state print\n");
}

int runState(const Args& a)
{
    QString address;
    if (int e = checkAddress(a, address); e >= 0)
        return e;
    if (a.positional.size() > 1)
        return usage(QString("state takes one address, not '%1'").arg(a.positional.at(1)), a.command);

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk)
        return e;
    out() << "camera " << address << '\n';
    session.printState();
    if (a.once)
        return ExitOk;
    session.setPrintChanges(true);
    // Watching is what this command does until Ctrl-C: that ends it well.
    session.wait([] { return false; }, INT_MAX);
    if (session.lost())
        return session.failed("the state watch", QString());
    return ExitOk;
}

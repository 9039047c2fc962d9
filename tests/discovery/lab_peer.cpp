// A stand-in for hosts of the lab network: records every UDP datagram that
// reaches its ports (with the destination address it was sent to) and can
// answer searches with configured discovery answers.
//
//   lab_peer --out FILE [--port P]... [--answer KEY,NAME,PORT,COUNT,T:V+T:V]... [--max-seconds N]
//
// Each datagram becomes one line of FILE: "DEST SENDER:PORT LOCALPORT HEX".
#include "IMediaTransport.h"
#include "peloruspdu.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
void onSignal(int)
{
    const char c = 1;
    const ssize_t ignored = ::write(g_pipe[1], &c, 1);
    (void)ignored;
}

QByteArray answerBytes(const QString& fields)
{
    const QStringList f = fields.split(',');
    if (f.size() != 5)
        return QByteArray();
    QList<SuportProtocol> protocols;
    for (const QString& p : f[4].split('+', Qt::SkipEmptyParts)) {
        const QStringList tv = p.split(':');
        protocols.append(SuportProtocol(tv.value(0).toUShort(), tv.value(1).toUShort()));
    }
    const std::string key = f[0].toStdString();
    return CNewSearchPdu(key, key, f[1].toStdString(), f[2].toUShort(), protocols, 99, f[3].toUShort()).EncodeFrame();
}

bool isSearch(const QByteArray& d)
{
    if (d.size() < 12)
        return false;
    const quint32 type = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(d.constData()));
    if (type != 0x7FFA0438u && type != 0x7FFA0439u)
        return false;
    QDataStream s(d);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    CPduBase header;
    CNewSearchPdu pdu;
    if (!header.Decode(s) || !pdu.Decode(s))
        return false;
    for (const SuportProtocol& p : pdu.GetProtocolList()) {
        if (p.m_type == 2)
            return false; // an answer, not a search
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString out;
    QList<quint16> ports;
    QList<QByteArray> answers;
    int maxSeconds = 60;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--out")
            out = args[i + 1];
        else if (args[i] == "--port")
            ports << args[i + 1].toUShort();
        else if (args[i] == "--answer")
            answers << answerBytes(args[i + 1]);
        else if (args[i] == "--max-seconds")
            maxSeconds = qBound(1, args[i + 1].toInt(), 600);
    }
    if (out.isEmpty()) {
        fprintf(stderr, "lab_peer: --out FILE is required\n");
        return 2;
    }
    if (ports.isEmpty())
        ports << 14101;
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        fprintf(stderr, "lab_peer: cannot write %s\n", qPrintable(out));
        return 1;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0)
        return 1;
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    QSocketNotifier notifier(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    QTimer::singleShot(maxSeconds * 1000, &app, &QCoreApplication::quit);

    int answered = 0;
    QList<QUdpSocket*> sockets;
    for (quint16 port : ports) {
        auto* socket = new QUdpSocket(&app);
        if (!socket->bind(QHostAddress::AnyIPv4, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
            fprintf(stderr, "lab_peer: cannot bind port %u\n", unsigned(port));
            return 1;
        }
        QObject::connect(socket, &QUdpSocket::readyRead, socket, [&, socket, port]() {
            while (socket->hasPendingDatagrams()) {
                const QNetworkDatagram d = socket->receiveDatagram(2048);
                file.write(QStringLiteral("%1 %2:%3 %4 %5\n")
                               .arg(d.destinationAddress().toString(), d.senderAddress().toString())
                               .arg(d.senderPort())
                               .arg(port)
                               .arg(QString::fromLatin1(d.data().toHex()))
                               .toLatin1());
                file.flush();
                // Bounded: a fixed number of answers over the peer's whole life.
                if (port == 14101 && isSearch(d.data()) && answered < 1000) {
                    for (const QByteArray& a : qAsConst(answers)) {
                        socket->writeDatagram(a, d.senderAddress(), 14101);
                        ++answered;
                    }
                }
            }
        });
        sockets << socket;
    }
    fprintf(stdout, "lab_peer: listening\n");
    fflush(stdout);
    return app.exec();
}

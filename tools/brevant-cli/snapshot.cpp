// brevant-cli snapshot: the next picture decoded from the live video.
#include "commands.h"
#include "session.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageWriter>
#include <QTextStream>

QString snapshotHelp()
{
    return QStringLiteral("usage: brevant-cli snapshot HOST:PORT -o FILE.png\n"
                          "\n"
                          "Connects, opens the video channel (media port 5544, 5545 without high definition),\n"
                          "decodes the live H.264 video and saves the next picture. The format follows the\n"
                          "file's suffix (png, jpg, bmp, ...; png when there is none). An existing FILE is\n"
                          "replaced only once the new picture is written whole.\n");
}

int runSnapshot(const Args& a)
{
    QString address;
    if (int e = checkOutputCommand(a, address); e >= 0)
        return e;
    QByteArray format = QFileInfo(a.output).suffix().toLower().toLatin1();
    if (format.isEmpty())
        format = "png";
    if (!QImageWriter::supportedImageFormats().contains(format))
        return usage(QString("cannot write images of type '%1'").arg(QString::fromLatin1(format)), a.command);

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk)
        return e;
    if (int e = session.openVideo(); e != ExitOk)
        return e;
    CliClient& client = session.client();
    client.requestFrame();
    QImage picture;
    if (!session.wait([&] { return client.takeFrame(picture); }, a.timeoutMs))
        return session.failed("the snapshot", session.noPicture(a.timeoutMs));
    session.close();

    // Encoded in memory first: an encoder that meets a full disk gives up
    // half-way (libpng's error path leaks Qt's row buffer), a plain write does not.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(picture)) {
        cliError(QString("cannot write %1: %2").arg(a.output, writer.errorString()));
        return ExitLocal;
    }
    const int written
        = writeWhole(a.output, [&](QIODevice& file, QString&) { return file.write(bytes) == bytes.size(); });
    if (written != ExitOk)
        return written;
    out() << "saved " << a.output << " (" << picture.width() << "x" << picture.height() << ")\n";
    out().flush();
    return ExitOk;
}

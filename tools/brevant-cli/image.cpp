// brevant-cli image: the image the camera shows, or one it has stored, as
// the JPEG file it sends.
#include "commands.h"
#include "dedoruzavpdu.h"
#include "session.h"

#include <QTextStream>

QString imageHelp()
{
    return QStringLiteral("usage: brevant-cli image HOST:PORT -o FILE.jpg [--name NAME]\n"
                          "\n"
                          "Asks the camera for the image it shows (switching it to image display first when it\n"
                          "is elsewhere, and back to the state it was in afterwards) or, with --name, for the\n"
                          "stored image NAME, and saves the JPEG file exactly as the camera sent it once the\n"
                          "transfer completes. An existing FILE is replaced only once the new one is written\n"
                          "whole.\n");
}

int runImage(const Args& a)
{
    QString address;
    if (int e = checkOutputCommand(a, address); e >= 0)
        return e;

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk)
        return e;
    CliClient& client = session.client();
    ClientDeviceStateManager& model = *ClientDeviceStateManager::GetInstance();
    const StateType found = model.CurrentStateType();
    const bool switching = a.name.isEmpty() && found != ST_Image;
    auto arrived = [&, before = session.imagesReceived()] { return session.imagesReceived() > before; };

    if (!a.name.isEmpty()) {
        client.ShowaRemImage(a.name);
    } else {
        if (switching) {
            client.SendCommand(CDocCCommandPdu::SwitchImage, 0);
            if (!session.wait([&] { return arrived() || model.CurrentStateType() == ST_Image; }, a.timeoutMs))
                return session.failed("the switch to image display",
                    QString("camera at %1 did not switch to image display within %2 ms").arg(address).arg(a.timeoutMs));
        }
        if (!arrived()) {
            CDocCImageCommandPdu request(CDocCImageCommandPdu::RequestImage, std::string());
            client.SendPdu(request);
        }
    }
    if (!session.wait(arrived, a.timeoutMs))
        return session.failed("the image transfer",
            QString("camera at %1 sent no complete image within %2 ms").arg(address).arg(a.timeoutMs));
    const QByteArray bytes = client.GetImageData();
    const QImage image = client.GetImage();

    // Back to the state the camera was found in.
    bool returned = true;
    if (switching) {
        if (found == ST_Video)
            client.SendCommand(CDocCCommandPdu::SwitchVideo, 0);
        else
            client.SendStateSwithPdu(found);
        returned = session.wait([&] { return model.CurrentStateType() == found; }, a.timeoutMs);
    }
    session.close();

    if (image.isNull()) {
        cliError(
            QString("decode: the image from %1 (%2 bytes) is not a valid JPEG file").arg(address).arg(bytes.size()));
        return ExitProtocol;
    }
    const int written
        = writeWhole(a.output, [&](QIODevice& file, QString&) { return file.write(bytes) == bytes.size(); });
    if (written != ExitOk)
        return written;
    out() << "saved " << a.output << " (" << image.width() << "x" << image.height() << ", " << bytes.size()
          << " bytes)\n";
    out().flush();
    if (!returned)
        return session.failed(QString("the return to %1").arg(stateTypeName(found)),
            QString("camera at %1 did not return to %2 within %3 ms")
                .arg(address, stateTypeName(found))
                .arg(a.timeoutMs),
            ExitProtocol, QString("%1 was saved").arg(a.output));
    return ExitOk;
}

// brevant-cli send: control commands and state switches, with the changes
// the camera reports for each.
#include "commands.h"
#include "dedoruzavpdu.h"
#include "session.h"

#include <QTextStream>

namespace {

struct NamedCommand {
    const char* name;
    unsigned code;
    const char* meaning;
};

const NamedCommand kCommands[] = {
    {"bright-up", CDocCCommandPdu::BrightnessUp, "brightness up one step"},
    {"bright-down", CDocCCommandPdu::BrightnessDown, "brightness down one step"},
    {"zoom-in", CDocCCommandPdu::ZoomIn, "start zooming in"},
    {"zoom-out", CDocCCommandPdu::ZoomOut, "start zooming out"},
    {"stop", CDocCCommandPdu::StopMoving, "stop the running zoom or focus movement"},
    {"focus-auto", CDocCCommandPdu::FocusAuto, "automatic focus, one shot"},
    {"focus-far", CDocCCommandPdu::FocusFar, "start focusing far"},
    {"focus-near", CDocCCommandPdu::FocusNear, "start focusing near"},
    {"mirror", CDocCCommandPdu::Mirror, "mirror"},
    {"freeze", CDocCCommandPdu::Freeze, "freeze, toggle"},
    {"negative", CDocCCommandPdu::Negative, "positive/negative, toggle"},
    {"lamp", CDocCCommandPdu::Lamp, "lamp on/off"},
    {"erase", CDocCCommandPdu::EraseAll, "erase all annotation"},
    {"pen-red", CDocCCommandPdu::PenColorRed, "pen colour red"},
    {"pen-yellow", CDocCCommandPdu::PenColorYellow, "pen colour yellow"},
    {"pen-blue", CDocCCommandPdu::PenColorBlue, "pen colour blue"},
    {"pen-5", CDocCCommandPdu::PenWidth5, "pen width 5"},
    {"pen-10", CDocCCommandPdu::PenWidth10, "pen width 10"},
    {"pen-15", CDocCCommandPdu::PenWidth15, "pen width 15"},
    {"pen", CDocCCommandPdu::Pen, "annotation pen"},
    {"video", CDocCCommandPdu::SwitchVideo, "switch to live video"},
    {"image", CDocCCommandPdu::SwitchImage, "switch to image display"},
    {"split", CDocCCommandPdu::Split, "split view, toggle"},
    {"capture", CDocCCommandPdu::CaptureImage, "capture an image on the camera"},
    {"images", CDocCCommandPdu::OpenImages, "open the images stored on the camera"},
    {"title-lock", CDocCCommandPdu::TitleLock, "title lock"},
    {"pip", CDocCCommandPdu::PictureInPicture, "picture-in-picture"},
    {"rotate", CDocCCommandPdu::Rotate, "rotate the picture"},
};

bool parseState(const QString& text, unsigned& state)
{
    bool ok = false;
    const unsigned n = text.toUInt(&ok);
    if (ok && n < StateTypeCount) {
        state = n;
        return true;
    }
    for (unsigned s = 0; s < StateTypeCount; ++s) {
        if (text.compare(QLatin1String(stateTypeName(s)), Qt::CaseInsensitive) == 0) {
            state = s;
            return true;
        }
    }
    return false;
}

struct Step {
    QString word;
    bool isSwitch = false;
    unsigned value = 0;
};

// -1 when the word is a command, else the usage exit code.
int parseStep(const QString& w, const QString& command, Step& step)
{
    step.word = w;
    bool ok = false;
    const unsigned code = w.toUInt(&ok);
    if (ok) {
        step.value = code;
        return -1;
    }
    if (w == "home") {
        step.isSwitch = true;
        step.value = ST_VideoControl;
        return -1;
    }
    if (w.startsWith("switch:")) {
        step.isSwitch = true;
        return parseState(w.mid(7), step.value) ? -1 : usage(QString("unknown state in '%1'").arg(w), command);
    }
    for (const NamedCommand& c : kCommands) {
        if (w == QLatin1String(c.name)) {
            step.value = c.code;
            return -1;
        }
    }
    return usage(QString("unknown command '%1' (see brevant-cli send --help)").arg(w), command);
}

} // namespace

QString sendHelp()
{
    QString text = QStringLiteral("usage: brevant-cli send HOST:PORT COMMAND...\n"
                                  "\n"
                                  "Sends each command in turn and prints the state changes that come back.\n"
                                  "A command is a name below, a decimal control code, or switch:STATE (a state\n"
                                  "number or name such as 7 or ST_VideoControl; home = switch:7).\n"
                                  "\n"
                                  "  --wait MS     how long to wait for the answer to each command (default 1500)\n"
                                  "\n"
                                  "names:\n");
    for (const NamedCommand& c : kCommands)
        text += QString("  %1 %2 %3\n").arg(QString::fromLatin1(c.name), -12).arg(c.code, -5).arg(c.meaning);
    return text;
}

int runSend(const Args& a)
{
    QString address;
    if (int e = checkAddress(a, address); e >= 0)
        return e;
    const QStringList words = a.positional.mid(1);
    if (words.isEmpty())
        return usage("send needs at least one command", a.command);

    // Every command is checked before anything is sent.
    QList<Step> steps;
    for (const QString& w : words) {
        Step step;
        if (int e = parseStep(w, a.command, step); e >= 0)
            return e;
        steps << step;
    }

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk)
        return e;
    session.setPrintChanges(true);
    for (int i = 0; i < steps.size(); ++i) {
        const Step& step = steps.at(i);
        const int before = session.changeCount();
        bool ok;
        if (step.isSwitch) {
            out() << "> " << step.word << " (state " << stateTypeName(step.value) << ")\n";
            out().flush();
            ok = session.client().SendStateSwithPdu(step.value);
        } else {
            out() << "> " << step.word << " (" << step.value << ")\n";
            out().flush();
            ok = session.client().SendCommand(step.value, 0);
        }
        if (!ok)
            return session.failed(QString("'%1'").arg(step.word),
                QString("could not send '%1' to %2 (command channel)").arg(step.word, address), ExitCamera,
                QString("sent %1 of %2 commands").arg(i).arg(steps.size()));
        // The first change, then a short quiet spell for the ones that belong to it.
        if (session.wait([&] { return session.changeCount() > before; }, a.waitMs)) {
            int seen = session.changeCount();
            while (session.wait([&] { return session.changeCount() > seen; }, 150))
                seen = session.changeCount();
        }
        if (session.lost() || Interrupt::raised())
            return session.failed(QString("'%1'").arg(step.word), QString(), ExitProtocol,
                QString("sent %1 of %2 commands").arg(i + 1).arg(steps.size()));
        if (session.changeCount() == before) {
            out() << "  (no state change within " << a.waitMs << " ms)\n";
            out().flush();
        }
    }
    return ExitOk;
}

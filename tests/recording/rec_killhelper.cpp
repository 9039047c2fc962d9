// Writes a recording and then waits to be killed, so that a test can check
// what a cut-off file holds.
//   rec_killhelper writer CLIP OUT SECONDS  - feeds SECONDS of the clip to the
//       writer at once (25 fps time stamps), prints "fed", waits
//   rec_killhelper recorder CLIP OUT        - records through MediaRecord in
//       real time at 25 fps, prints "recording" once started
// Either mode ends by itself after 60 seconds.
#include "IMediaFileWriter.h"
#include "mediarecord.h"
#include "mediatestutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <cstdio>

static QList<QByteArray> loadClip(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return mediatest::splitAccessUnits(f.readAll());
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    const QList<QByteArray> units = loadClip(args[2]);
    if (units.isEmpty())
        return 3;
    const QByteArray out = args[3].toUtf8();

    if (args[1] == "writer" && args.size() >= 5) {
        IMediaFileWriter* writer = nullptr;
        IMediaFileWriter::CreateInstance(&writer, IMediaFileWriter::MFW_MP4);
        const MFW_VideoInfo video{25, 320, 240, 0x200000};
        const MFW_AudioInfo audio{22050, 2, 0x10000};
        if (!writer || !writer->OpenFile(out.constData(), video, audio))
            return 4;
        writer->SetOption(IMediaFileWriter::MFW_AudioTrack, 0);
        const int frames = int(args[4].toDouble() * 25);
        for (int i = 0; i < frames; ++i)
            writer->WriteVideoAt(units[i % units.size()].constData(), units[i % units.size()].size(), i * 40000LL);
        std::printf("fed %d\n", frames);
        std::fflush(stdout);
        QThread::sleep(60);
        return 0;
    }
    if (args[1] == "recorder") {
        MediaRecord recorder;
        QString device;
        if (!recorder.Start(args[3], device, 25, QSize(320, 240)))
            return 4;
        std::printf("recording\n");
        std::fflush(stdout);
        int next = 0;
        QTimer feed;
        QObject::connect(&feed, &QTimer::timeout, [&]() {
            const QByteArray& au = units[next++ % units.size()];
            recorder.WriteVideo(au.constData(), au.size());
        });
        feed.start(40);
        QTimer::singleShot(60000, &app, &QCoreApplication::quit);
        return app.exec();
    }
    return 2;
}

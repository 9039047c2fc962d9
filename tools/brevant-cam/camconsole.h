#pragma once
// The camera's own buttons as lines on standard input (--console): each
// command is answered with one line on standard output, "console: ok ..." or
// "console: error ...", so that a test can wait for it.
#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class CamDevice;
class CamVideoServer;

class CamConsole : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxLine = 4096;

    CamConsole(CamDevice* device, CamVideoServer* video, QObject* parent = nullptr);
    void Open();
    // Runs one command line and returns its answer (without the line end).
    QString Run(const QString& line);

signals:
    void quitRequested();

private slots:
    void onReadable();

private:
    CamDevice* m_device;
    CamVideoServer* m_video;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_buffer;
    bool m_overlong = false;
};

#pragma once
// One camera session of brevant-cli: a CameraClient that also hands out
// decoded pictures, the waits on what the client reports, the reason a step
// did not complete, and the printing of state changes.
#include "cameraclient.h"
#include "cli.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>

class QTcpSocket;
class QTextStream;

class CliClient : public CameraClient {
    Q_OBJECT
public:
    explicit CliClient(QObject* parent = nullptr)
        : CameraClient(parent)
    {
    }

    // The next decoded picture is copied and kept for takeFrame().
    void requestFrame();
    bool takeFrame(QImage& out);

    IMediaSource* source() const { return CurrentSource(); }
    bool opened() const { return m_opened; }
    int framesReceived() const { return m_received; }
    int framesDecoded() const { return m_decoded.load(); }
    // Command frames that reached the client (the transport's own excepted).
    int commandFrames() const { return m_commands; }

    void OnMediaOpenn(int result) override;
    bool OnCommdReceived(int type, QDataStream& stream) override;
    void OnVideoReceived(const char* data, long size) override;
    void OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height) override;

signals:
    // Each video frame, on the GUI thread once the recorder has had it.
    void videoReceived();
    // From the decode thread: the first picture, and each one asked for.
    void pictureDecoded();

private:
    bool m_opened = false;
    int m_received = 0;
    int m_commands = 0;
    std::atomic<int> m_decoded {0};
    std::atomic<bool> m_wantFrame {false};
    QMutex m_frameLock;
    QImage m_frame;
    bool m_haveFrame = false;
};

// Ctrl-C and SIGTERM: raised once, seen by every wait.
class Interrupt : public QObject {
    Q_OBJECT
public:
    static Interrupt& instance();
    static bool raised();
    // ExitInterrupted plus the signal's number.
    static int exitCode();
    void raise(int signal);

signals:
    void triggered();
};

class Session : public QObject, public ClientDeviceStateDelegate {
    Q_OBJECT
public:
    Session(const QString& address, int timeoutMs, QTextStream& out, QObject* parent = nullptr);
    ~Session() override;

    CliClient& client() { return *m_client; }
    const QString& address() const { return m_address; }
    QString host() const;
    int timeoutMs() const { return m_timeoutMs; }

    // Connects and completes the state synchronisation; on failure prints the
    // reason and returns the exit code.
    int open();
    // Brings the video channel up (connecting it when the camera's state does
    // not) and waits for it.
    int openVideo();
    // Runs events until done() holds, re-checking it whenever the client
    // reports something; false on timeout, loss of the camera or interrupt.
    bool wait(const std::function<bool()>& done, int timeoutMs);
    // Makes the running wait look at its condition again.
    void recheck() { emit changed(); }
    // A wait for step ended without its condition: prints why (the camera
    // lost, an interrupt, or timedOut when the time ran out) and what was
    // kept, if anything, and returns the exit code.
    int failed(
        const QString& step, const QString& timedOut, int timedOutExit = ExitProtocol, const QString& kept = QString());
    // Closes the camera (logging out).
    void close();

    bool lost() const { return m_lost; }
    // Why the session was lost, as the command channel showed it.
    QString lossReason() const;
    // The session ended on data the client refused, not on the connection.
    bool lostToRefusedData() const;
    // Why no picture came within timeoutMs.
    QString noPicture(int timeoutMs) const;
    // " (the camera is in ST_...)" for a state without live video, else empty.
    static QString stateNote();
    // Images that arrived complete so far.
    int imagesReceived() const { return m_images; }
    // The stream's picture size once the client refused to decode it (too
    // large for its frame buffers); empty while it was not refused.
    QSize refusedPicture() const { return m_refusedPicture; }

    void setPrintChanges(bool on) { m_printChanges = on; }
    int changeCount() const { return m_changes; }
    void printState();

    static QString valueText(const ObjectValue& value);

    // ClientDeviceStateDelegate
    void DeviceStateChanged(ClientDeviceStateManager* manager, StateType oldState) override;
    void DevicePropertyChanged(ClientDeviceStateManager* manager, StateType state, PropertyType property,
        const ObjectValue& oldValue) override;
    void DeviceStateSynced(ClientDeviceStateManager* manager) override;
    void DeviceStateNotifyEnabled(ClientDeviceStateManager* manager) override;
    void DeviceStateNotSynced(ClientDeviceStateManager* manager) override;

signals:
    void changed();

private:
    void watchCommandSocket();
    void noteSocketError();
    QString connectFailure() const;

    CliClient* m_client;
    QString m_address;
    int m_timeoutMs;
    QTextStream& m_out;
    QPointer<QTcpSocket> m_commandSocket;
    bool m_commandBytes = false;
    QElapsedTimer m_lastCommandBytes;
    bool m_lost = false;
    // The command socket's first error.
    QAbstractSocket::SocketError m_socketError = QAbstractSocket::UnknownSocketError;
    QString m_socketText;
    bool m_videoUp = false;
    bool m_snapshot = false;
    bool m_synced = false;
    bool m_printChanges = false;
    int m_changes = 0;
    int m_images = 0;
    QSize m_refusedPicture;
    int m_frameBufferBytes = 0;
};

#pragma once
// One camera session of brevant-cli: a CameraClient that also hands out
// decoded pictures, the waits with their failure reasons, and the printing
// of state changes.
#include "cameraclient.h"

#include <QImage>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QTextStream;

// Exit codes of brevant-cli.
enum CliExit {
    ExitOk = 0,
    ExitLocal = 1,      // a local file could not be written
    ExitUsage = 2,
    ExitCamera = 3,     // camera unreachable or lost
    ExitProtocol = 4,   // protocol or decode failure
};

class CliClient : public CameraClient {
    Q_OBJECT
public:
    explicit CliClient(QObject* parent = nullptr) : CameraClient(parent) {}

    // The next decoded picture is copied and kept for takeFrame().
    void requestFrame();
    bool takeFrame(QImage& out);

    IMediaSource* source() const { return CurrentSource(); }
    bool opened() const { return m_opened; }
    bool videoUp() const { return m_videoUp; }
    int framesReceived() const { return m_received; }
    int framesDecoded() const { return m_decoded.load(); }

    void OnMediaOpenn(int result) override;
    void OnVideoConnectSuccess() override;
    void OnVideoReceived(const char* data, long size) override;
    void OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height) override;

private:
    bool m_opened = false;
    bool m_videoUp = false;
    int m_received = 0;
    std::atomic<int> m_decoded{0};
    std::atomic<bool> m_wantFrame{false};
    QMutex m_frameLock;
    QImage m_frame;
    bool m_haveFrame = false;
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
    // Waits until pred holds; false on timeout, loss of the camera or interrupt.
    bool wait(const std::function<bool()>& pred, int timeoutMs);
    // Closes the camera (logging out).
    void close();

    bool lost() const { return m_lost; }
    bool synced() const { return m_synced; }
    // Printed when the camera was lost while the session was open.
    int lostExit(const QString& during);

    void setPrintChanges(bool on) { m_printChanges = on; }
    int changeCount() const { return m_changes; }
    void printState();

    static void setInterrupted();
    static bool interrupted();

    static QString valueText(const ObjectValue& value);

    // ClientDeviceStateDelegate
    void DeviceStateChanged(ClientDeviceStateManager* manager, StateType oldState) override;
    void DevicePropertyChanged(ClientDeviceStateManager* manager, StateType state, PropertyType property,
                               const ObjectValue& oldValue) override;
    void DeviceStateSynced(ClientDeviceStateManager* manager) override;
    void DeviceStateNotifyEnabled(ClientDeviceStateManager* manager) override;
    void DeviceStateNotSynced(ClientDeviceStateManager* manager) override;

private slots:
    void onConnectError(int reason);

private:
    CliClient* m_client;
    QString m_address;
    int m_timeoutMs;
    QTextStream& m_out;
    bool m_lost = false;
    bool m_snapshot = false;
    bool m_synced = false;
    bool m_printChanges = false;
    int m_changes = 0;
};

// Prints "brevant-cli: " and the message on stderr.
void cliError(const QString& message);

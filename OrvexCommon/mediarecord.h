#pragma once
// Recorder: the camera's H.264 frames as they come, plus microphone sound
// encoded to AAC, written to an MP4 file by the outside writer.
#include "IAudioEncoder.h"
#include "IMediaFileWriter.h"
#include "orvexcommon_export.h"

#include <QAtomicInt>
#include <QAudio>
#include <QAudioDeviceInfo>
#include <QFile>
#include <QIODevice>
#include <QObject>
#include <QSize>
#include <QString>

class QAudioInput;
class MediaRecord;

// The recorder as the main window drives it.
class IMediaRecorder {
public:
    // Status values of GetStatus.
    enum { Stopped = 0, Recording = 1, Paused = 2 };

    // audioDevice is in-out: an empty name becomes the default input's name.
    virtual bool Start(const QString& path, QString& audioDevice, int fps, QSize size) = 0;
    virtual bool Pause() = 0;
    virtual bool Continue() = 0;
    virtual void Stops() = 0;
    virtual int GetStatus() const = 0;
    // Seconds recorded in the current (or last) file.
    virtual double GetTime() const = 0;
    virtual ~IMediaRecorder() {}
};

// Where the audio input pushes its samples: hands them to the recorder.
class ORVEXCOMMON_EXPORT SimulateIODevice : public QIODevice {
    Q_OBJECT
public:
    explicit SimulateIODevice(MediaRecord& record);

protected:
    qint64 readData(char* data, qint64 maxlen) override;
    qint64 writeData(const char* data, qint64 len) override;

private:
    MediaRecord& m_record;
};

class ORVEXCOMMON_EXPORT MediaRecord : public QObject, public IMediaRecorder, public IAudioEncoderSink {
    Q_OBJECT
public:
    explicit MediaRecord(QObject* parent = nullptr);
    ~MediaRecord() override;

    bool Start(const QString& path, QString& audioDevice, int fps, QSize size) override;
    bool Pause() override;
    bool Continue() override;
    void Stops() override;
    int GetStatus() const override;
    double GetTime() const override;

    // One encoded video frame (H.264 access unit); written only while recording.
    bool WriteVideo(const char* data, long length);
    // The input device called name, or the default input when none is.
    bool findAudioDevice(const QString& name, QAudioDeviceInfo& out);

    // Side file that receives every encoded audio frame (ADTS) of a recording.
    static const char* const AacFileName;

public slots:
    void OnAudioCapture(const char* data, qint64 length);
    void OnAudioChanged(QAudio::State state);
    bool OnEncodeFrame(const char* data, long length) override;

private:
    bool startAudio(QString& audioDevice);
    void release();

    QAtomicInt m_status;
    IMediaFileWriter* m_writer = nullptr;
    QAudioInput* m_audioInput = nullptr;
    SimulateIODevice* m_device = nullptr;
    IAudioEncoder* m_encoder = nullptr;
    QFile m_aacFile;
};

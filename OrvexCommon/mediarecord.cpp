#include "mediarecord.h"

#include <QAudioFormat>
#include <QAudioInput>
#include <QDebug>
#include <QList>

namespace {

// Stream descriptions of every recording.
constexpr int32_t VideoBitRate = 0x200000;
constexpr int32_t AudioSampleRate = 22050;
constexpr int32_t AudioChannels = 2;
constexpr int32_t AudioBitRate = 0x10000;

IAudioEncoder::SampleType encoderSampleType(QAudioFormat::SampleType type)
{
    switch (type) {
    case QAudioFormat::UnSignedInt:
        return IAudioEncoder::ST_UnsignedInt;
    case QAudioFormat::Float:
        return IAudioEncoder::ST_Float;
    default:
        return IAudioEncoder::ST_SignedInt;
    }
}

} // namespace

const char* const MediaRecord::AacFileName = "./recordaac.aac";

SimulateIODevice::SimulateIODevice(MediaRecord& record)
    : m_record(record)
{
}

qint64 SimulateIODevice::readData(char*, qint64)
{
    return 0;
}

qint64 SimulateIODevice::writeData(const char* data, qint64 len)
{
    m_record.OnAudioCapture(data, len);
    return len;
}

MediaRecord::MediaRecord(QObject* parent)
    : QObject(parent)
    , m_status(Stopped)
    , m_aacFile(QString::fromLatin1(AacFileName))
{
    qDebug() << "MediaRecord::MediaRecord, create. parent=" << parent;
    m_device = new SimulateIODevice(*this);
}

MediaRecord::~MediaRecord()
{
    qDebug() << "MediaRecord::~MediaRecord, delete.";
    // A recording still running is finished properly, encoder included.
    Stops();
    if (m_writer)
        IMediaFileWriter::DeleteInstance(m_writer);
    m_writer = nullptr;
    delete m_device;
    m_device = nullptr;
}

bool MediaRecord::Start(const QString& path, QString& audioDevice, int fps, QSize size)
{
    if (path.isEmpty() || m_status.loadAcquire() != Stopped)
        return false;
    if (!m_writer) {
        IMediaFileWriter::CreateInstance(&m_writer, IMediaFileWriter::MFW_MP4);
        if (!m_writer) {
            qWarning() << "MediaRecord::Start, IMediaFileWriter create failed.";
            return false;
        }
    }
    if (m_writer->IsBusy())
        return false;

    const MFW_VideoInfo video{fps, size.width(), size.height(), VideoBitRate};
    const MFW_AudioInfo audio{AudioSampleRate, AudioChannels, AudioBitRate};
    if (!m_writer->OpenFile(path.toUtf8().constData(), video, audio)) {
        qWarning() << "MediaRecord::Start, OpenFile failed." << path;
        release();
        return false;
    }
    if (!startAudio(audioDevice)) {
        release();
        // The file was created by this start and holds nothing.
        QFile::remove(path);
        return false;
    }

    m_status.storeRelease(Recording);
    m_aacFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    return true;
}

bool MediaRecord::startAudio(QString& audioDevice)
{
    QAudioFormat format;
    format.setSampleRate(AudioSampleRate);
    format.setChannelCount(AudioChannels);
    format.setSampleSize(16);
    format.setCodec(QStringLiteral("audio/pcm"));
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::UnSignedInt);

    if (audioDevice.isEmpty())
        audioDevice = QAudioDeviceInfo::defaultInputDevice().deviceName();
    QAudioDeviceInfo device;
    findAudioDevice(audioDevice, device);
    if (!device.isNull() && !device.isFormatSupported(format)) {
        qWarning() << "MediaRecord::Start, default format not supported try to use nearest";
        format = device.nearestFormat(format);
    }
    // Without a microphone (or one that offers no PCM format at all) the
    // recording is the camera's video alone: the file gets no audio track.
    if (device.isNull() || !format.isValid()) {
        qDebug() << "MediaRecord::Start, no audio input, recording video only. device=" << audioDevice;
        m_writer->SetOption(IMediaFileWriter::MFW_AudioTrack, 0);
        return true;
    }

    m_audioInput = new QAudioInput(device, format, this);
    m_device->open(QIODevice::WriteOnly);
    m_audioInput->start(m_device);
    if (!connect(m_audioInput, SIGNAL(stateChanged(QAudio::State)), this, SLOT(OnAudioChanged(QAudio::State)))) {
        qWarning() << "MediaRecord::Start, connect stateChanged failed.";
        return false;
    }

    const int channels = m_writer->GetAudioChannels(IMediaFileWriter::AudioTrack);
    const int sampleRate = m_writer->GetAudioSampleRate(IMediaFileWriter::AudioTrack);
    IAudioEncoder::CreateInstance(&m_encoder, IAudioEncoder::AC_AAC, this);
    if (!m_encoder || !m_encoder->Open(sampleRate, channels)) {
        qWarning() << "MediaRecord::Start, IAudioEncoder Open failed.";
        return false;
    }
    // The nearest format may differ in rate, channels, size or signedness;
    // the encoder converts it to what the file's audio track expects.
    const QAudioFormat used = m_audioInput->format();
    if (!m_encoder->SetInputFormat(used.sampleRate(), used.channelCount(), used.sampleSize(),
                                   encoderSampleType(used.sampleType()),
                                   used.byteOrder() == QAudioFormat::BigEndian)) {
        qWarning() << "MediaRecord::Start, capture format not usable, recording video only. format=" << used;
        disconnect(m_audioInput, SIGNAL(stateChanged(QAudio::State)), this, SLOT(OnAudioChanged(QAudio::State)));
        m_audioInput->stop();
        m_audioInput->deleteLater();
        m_audioInput = nullptr;
        m_device->close();
        m_encoder->Close();
        IAudioEncoder::DeleteInstance(m_encoder);
        m_encoder = nullptr;
        m_writer->SetOption(IMediaFileWriter::MFW_AudioTrack, 0);
    }
    return true;
}

bool MediaRecord::Pause()
{
    if (!m_status.testAndSetOrdered(Recording, Paused))
        return false;
    if (m_audioInput)
        m_audioInput->suspend();
    if (m_writer)
        m_writer->SetOption(IMediaFileWriter::MFW_Paused, 1);
    return true;
}

bool MediaRecord::Continue()
{
    if (m_status.loadAcquire() != Paused)
        return false;
    if (m_writer)
        m_writer->SetOption(IMediaFileWriter::MFW_Paused, 0);
    if (m_audioInput)
        m_audioInput->resume();
    m_status.storeRelease(Recording);
    return true;
}

void MediaRecord::Stops()
{
    if (m_status.loadAcquire() == Stopped)
        return;
    // Still recording while the capture stops and the encoder drains: its last
    // 50-100 ms of sound go into the file. Then the file is closed, stopped.
    release();
}

void MediaRecord::release()
{
    if (m_audioInput) {
        disconnect(m_audioInput, SIGNAL(stateChanged(QAudio::State)), this, SLOT(OnAudioChanged(QAudio::State)));
        m_audioInput->stop();
        // Not kept until the recorder goes: one input per recording would pile up.
        m_audioInput->deleteLater();
        m_audioInput = nullptr;
    }
    if (m_device->isOpen())
        m_device->close();
    if (m_encoder) {
        m_encoder->Close();
        IAudioEncoder::DeleteInstance(m_encoder);
        m_encoder = nullptr;
    }
    m_status.storeRelease(Stopped);
    if (m_writer)
        m_writer->CloseFile();
    if (m_aacFile.isOpen())
        m_aacFile.close();
}

int MediaRecord::GetStatus() const
{
    return m_status.loadAcquire();
}

double MediaRecord::GetTime() const
{
    return m_writer ? m_writer->GetDuration() : 0.0;
}

bool MediaRecord::WriteVideo(const char* data, long length)
{
    if (m_status.loadAcquire() != Recording || !m_writer)
        return false;
    return m_writer->WriteVideo(data, length);
}

bool MediaRecord::findAudioDevice(const QString& name, QAudioDeviceInfo& out)
{
    const QList<QAudioDeviceInfo> devices = QAudioDeviceInfo::availableDevices(QAudio::AudioInput);
    for (const QAudioDeviceInfo& d : devices) {
        if (d.deviceName() == name) {
            out = d;
            return true;
        }
    }
    out = QAudioDeviceInfo::defaultInputDevice();
    return true;
}

void MediaRecord::OnAudioCapture(const char* data, qint64 length)
{
    if (m_status.loadAcquire() == Recording && m_encoder)
        m_encoder->Encode(data, long(length));
}

void MediaRecord::OnAudioChanged(QAudio::State)
{
}

bool MediaRecord::OnEncodeFrame(const char* data, long length)
{
    if (m_status.loadAcquire() != Recording || !m_writer)
        return true;
    if (m_aacFile.isOpen())
        m_aacFile.write(data, length);
    return m_writer->WriteAudio(data, length);
}

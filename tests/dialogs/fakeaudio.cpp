#include "fakeaudio.h"

namespace {

class FakeDeviceInfo : public QAbstractAudioDeviceInfo {
public:
    explicit FakeDeviceInfo(const QByteArray& name)
        : m_name(QString::fromUtf8(name))
    {
    }
    QAudioFormat preferredFormat() const override { return QAudioFormat(); }
    bool isFormatSupported(const QAudioFormat&) const override { return false; }
    QString deviceName() const override { return m_name; }
    QStringList supportedCodecs() override { return {}; }
    QList<int> supportedSampleRates() override { return {}; }
    QList<int> supportedChannelCounts() override { return {}; }
    QList<int> supportedSampleSizes() override { return {}; }
    QList<QAudioFormat::Endian> supportedByteOrders() override { return {}; }
    QList<QAudioFormat::SampleType> supportedSampleTypes() override { return {}; }

private:
    QString m_name;
};

} // namespace

const QList<QByteArray>& FakeAudioPlugin::inputs()
{
    static const QList<QByteArray> names {"Mic A", "default", "Mic B", "USB Cam"};
    return names;
}

QList<QByteArray> FakeAudioPlugin::availableDevices(QAudio::Mode mode) const
{
    return mode == QAudio::AudioInput ? inputs() : QList<QByteArray>();
}

QAbstractAudioDeviceInfo* FakeAudioPlugin::createDeviceInfo(const QByteArray& device, QAudio::Mode)
{
    return new FakeDeviceInfo(device);
}

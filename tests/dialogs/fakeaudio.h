#pragma once
// An audio system with a fixed list of input devices, linked into the test
// as a static plugin, so the preferences dialog lists known names.
#include <QtMultimedia/qaudiosystem.h>
#include <QtMultimedia/qaudiosystemplugin.h>

#include <QByteArray>
#include <QList>

class FakeAudioPlugin : public QAudioSystemPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.qt.audiosystemfactory/5.0" FILE "fakeaudio.json")
public:
    // The names every instance lists as inputs, "default" among them.
    static const QList<QByteArray>& inputs();

    QList<QByteArray> availableDevices(QAudio::Mode mode) const override;
    QAbstractAudioInput* createInput(const QByteArray&) override { return nullptr; }
    QAbstractAudioOutput* createOutput(const QByteArray&) override { return nullptr; }
    QAbstractAudioDeviceInfo* createDeviceInfo(const QByteArray& device, QAudio::Mode mode) override;
};

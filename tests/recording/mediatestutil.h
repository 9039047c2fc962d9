#pragma once
// Test material for the recorder: H.264 clips made with the ffmpeg tool,
// access-unit splitting and ffprobe checks.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace mediatest {

// Runs a tool, returns its exit code (-1 when it could not run or timed out).
int run(const QString& program, const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr,
        int timeoutMs = 60000);

// An Annex B H.264 clip of lavfi's test picture: no B-frames, parameter sets
// before every IDR picture, access unit delimiters, an IDR picture every
// gop frames.
bool makeClip(const QString& path, int width, int height, int fps, double seconds, int gop);

// The access units of an Annex B stream, each with its start codes.
QList<QByteArray> splitAccessUnits(const QByteArray& annexB);

// True when the access unit holds an IDR picture.
bool isIdr(const QByteArray& accessUnit);

// ffprobe -show_streams -show_format -count_packets as JSON; empty on failure.
QJsonObject probe(const QString& path, QString* error = nullptr);
// The first stream of the given codec type ("video", "audio"), or empty.
QJsonObject stream(const QJsonObject& probed, const QString& type);
int streamCount(const QJsonObject& probed);

// Decodes every frame with ffprobe; true when it reports no error and
// there were frames.
bool decodesCleanly(const QString& path, QString* error = nullptr);

// Interleaved 16-bit signed little-endian stereo sine tone.
QByteArray tone(double frequency, int sampleRate, int channels, double seconds, double amplitude = 0.5);

} // namespace mediatest

#pragma once
// The baseline of the decoding benchmarks: H.264 access units decoded with
// libavcodec and converted to 32-bit RGB with libswscale in one plain loop,
// with the settings libIbbery uses (low delay, slice threads, bilinear
// conversion straight into the caller's buffer).
#include <QByteArray>

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace plainloop {

// The access units of an Annex B stream, each starting with a 4-byte start code.
std::vector<QByteArray> AccessUnits(const QByteArray& stream);

// True for a unit the pipeline treats as a key frame (its first NAL unit is an SPS).
bool IsKeyUnit(const QByteArray& unit);

// Copies of units followed by the zero padding libavcodec reads past the end,
// made before any clock starts. Each copy's first size() - Padding() bytes are the unit.
std::vector<std::vector<uint8_t>> PaddedUnits(const std::vector<QByteArray>& units);
int Padding();

class PlainDecoder {
public:
    explicit PlainDecoder(int threads = 2);
    ~PlainDecoder();
    PlainDecoder(const PlainDecoder&) = delete;
    PlainDecoder& operator=(const PlainDecoder&) = delete;

    bool IsOpen() const { return m_ctx != nullptr; }
    // Decodes one padded unit of size bytes; each picture it gives is converted
    // into out (at least width * height * 4 bytes). Returns the pictures written.
    int Decode(const uint8_t* padded, int size, uint8_t* out);
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_sws = nullptr;
    int m_width = 0;
    int m_height = 0;
};

} // namespace plainloop

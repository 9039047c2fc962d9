#pragma once
// The live test picture (colour bars, a moving gradient and a bouncing box,
// drawn straight into YUV 4:2:0) and its H.264 encoder.
#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// What the camera's controls do to the picture.
struct PictureLook {
    int zoom = 0;       // 0..20, each step 10 % closer
    int brightness = 0; // -8..8, each step 8 levels of luma
    bool mirror = false;
    bool negative = false;
};

class CamPicture {
public:
    static void Render(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
                       int height, int64_t time, const PictureLook& look);
    // The same picture as an RGB image (for stills).
    static QImage RenderImage(const QSize& size, int64_t time, const PictureLook& look);
};

class CamEncoder {
public:
    CamEncoder() = default;
    ~CamEncoder();
    CamEncoder(const CamEncoder&) = delete;
    CamEncoder& operator=(const CamEncoder&) = delete;

    bool Open(const QSize& size, int fps, int bitrate, int gop, QString& error);
    void Close();
    bool IsOpen() const { return m_ctx != nullptr; }
    QString CodecName() const { return m_codecName; }

    // Draws picture `time` and encodes it into one Annex B access unit.
    bool Encode(int64_t time, const PictureLook& look, bool forceKey, std::vector<uint8_t>& au, bool& isKey);

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int64_t m_pts = 0;
    QString m_codecName;
};

#pragma once
// The colour-bar test picture (bars, a moving gradient and a bouncing box,
// drawn straight into YUV 4:2:0) and the camera's H.264 encoder.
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
    bool operator==(const PictureLook& o) const
    {
        return zoom == o.zoom && brightness == o.brightness && mirror == o.mirror && negative == o.negative;
    }
    bool operator!=(const PictureLook& o) const { return !(*this == o); }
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

    // The picture to fill before the next Encode; null when the encoder is closed.
    AVFrame* Picture();
    // Encodes the filled picture into one Annex B access unit.
    bool Encode(bool forceKey, std::vector<uint8_t>& au, bool& isKey);

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int64_t m_pts = 0;
    QString m_codecName;
};

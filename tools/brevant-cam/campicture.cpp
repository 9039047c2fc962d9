#include "campicture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace {

// Eight bars: white, yellow, cyan, green, magenta, red, blue, black (BT.601 limited range).
const uint8_t kBarY[8] = {235, 210, 170, 145, 106, 81, 41, 16};
const uint8_t kBarU[8] = {128, 16, 166, 54, 202, 90, 240, 128};
const uint8_t kBarV[8] = {128, 146, 16, 34, 222, 240, 110, 128};

inline uint8_t clampLuma(int v)
{
    return uint8_t(std::min(235, std::max(16, v)));
}

QString averr(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

} // namespace

void CamPicture::Render(uint8_t* yp, int yStride, uint8_t* up, int uStride, uint8_t* vp, int vStride, int width,
                        int height, int64_t time, const PictureLook& look)
{
    // Picture coordinates are scaled about the centre for the zoom (8.8 fixed
    // point) and looked up per column and per row, so that a 1080p picture
    // takes a few milliseconds.
    const int scale = 256 + look.zoom * 26;
    const int cx = width / 2, cy = height / 2;
    const int barsBottom = height / 3;
    const int box = std::max(8, height / 6);
    const int travel = std::max(1, width - box);
    int boxX = int((time * 8) % (2 * travel));
    if (boxX >= travel)
        boxX = 2 * travel - boxX;
    const int boxY = height / 2 - box / 2;
    const int t = int(time & 0xFFFF);

    // Final luma for a raw value: brightness, clamping and negative applied.
    uint8_t finalY[256];
    for (int v = 0; v < 256; ++v) {
        const int l = clampLuma(v + look.brightness * 8);
        finalY[v] = look.negative ? uint8_t(251 - l) : uint8_t(l);
    }
    uint8_t gradient[256];
    for (int v = 0; v < 256; ++v)
        gradient[v] = uint8_t(16 + v * 219 / 255);

    std::vector<int> colX(static_cast<size_t>(width));
    std::vector<uint8_t> barY(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
        const int mx = look.mirror ? width - 1 - x : x;
        colX[x] = cx + (mx - cx) * 256 / scale;
        barY[x] = finalY[kBarY[std::min(7, std::max(0, colX[x] * 8 / width))]];
    }
    const uint8_t white = finalY[235];
    for (int y = 0; y < height; ++y) {
        uint8_t* row = yp + y * yStride;
        const int py = cy + (y - cy) * 256 / scale;
        if (py < barsBottom) {
            memcpy(row, barY.data(), size_t(width));
            continue;
        }
        const bool boxRow = py >= boxY && py < boxY + box;
        const int rowG = (py >> 2) + t * 3;
        for (int x = 0; x < width; ++x) {
            const int px = colX[x];
            row[x] = (boxRow && px >= boxX && px < boxX + box) ? white : finalY[gradient[((px >> 2) + rowG) & 0xFF]];
        }
    }

    const int cw = width / 2;
    std::vector<uint8_t> barU(static_cast<size_t>(cw)), barV(static_cast<size_t>(cw)), gradU(static_cast<size_t>(cw));
    auto chroma = [&](int c) { return uint8_t(look.negative ? 256 - c : c); };
    for (int x = 0; x < cw; ++x) {
        const int px = colX[size_t(x) * 2];
        const int bar = std::min(7, std::max(0, px * 8 / width));
        barU[x] = chroma(kBarU[bar]);
        barV[x] = chroma(kBarV[bar]);
        gradU[x] = chroma(128 + ((px / 8 + t) & 63) - 32);
    }
    const uint8_t grey = chroma(128);
    for (int y = 0; y < height / 2; ++y) {
        uint8_t* urow = up + y * uStride;
        uint8_t* vrow = vp + y * vStride;
        const int py = cy + (y * 2 - cy) * 256 / scale;
        if (py < barsBottom) {
            memcpy(urow, barU.data(), size_t(cw));
            memcpy(vrow, barV.data(), size_t(cw));
            continue;
        }
        const bool boxRow = py >= boxY && py < boxY + box;
        const uint8_t rowV = chroma(128 + ((py / 8) & 63) - 32);
        for (int x = 0; x < cw; ++x) {
            const int px = colX[size_t(x) * 2];
            const bool inBox = boxRow && px >= boxX && px < boxX + box;
            urow[x] = inBox ? grey : gradU[x];
            vrow[x] = inBox ? grey : rowV;
        }
    }
}

QImage CamPicture::RenderImage(const QSize& size, int64_t time, const PictureLook& look)
{
    const int w = size.width() & ~1, h = size.height() & ~1;
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(size_t(w / 2) * (h / 2));
    Render(y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h, time, look);
    QImage image(w, h, QImage::Format_RGB32);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    if (!sws)
        return QImage();
    const uint8_t* src[3] = {y.data(), u.data(), v.data()};
    const int srcStride[3] = {w, w / 2, w / 2};
    uint8_t* dst[1] = {image.bits()};
    const int dstStride[1] = {int(image.bytesPerLine())};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    return image;
}

CamEncoder::~CamEncoder()
{
    Close();
}

void CamEncoder::Close()
{
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
    m_pts = 0;
}

bool CamEncoder::Open(const QSize& size, int fps, int bitrate, int gop, QString& error)
{
    Close();
    av_log_set_level(AV_LOG_WARNING);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
        error = QStringLiteral("this FFmpeg has no H.264 encoder");
        return false;
    }
    m_codecName = QString::fromLatin1(codec->name);
    m_ctx = avcodec_alloc_context3(codec);
    m_ctx->width = size.width() & ~1;
    m_ctx->height = size.height() & ~1;
    m_ctx->time_base = AVRational{1, fps};
    m_ctx->framerate = AVRational{fps, 1};
    m_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    m_ctx->gop_size = gop;
    m_ctx->max_b_frames = 0;
    m_ctx->bit_rate = bitrate;
    // A bounded rate buffer keeps every access unit well inside the client's
    // 1 MiB video buffer.
    m_ctx->rc_max_rate = bitrate;
    m_ctx->rc_buffer_size = std::min(bitrate, 4000000);
    // Slice threads (zero latency keeps frame threads off).
    m_ctx->thread_count = 4;
    if (m_codecName == QLatin1String("libx264")) {
        av_opt_set(m_ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(m_ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(m_ctx->priv_data, "forced-idr", "1", 0);
        // Parameter sets in front of every key frame, not only the first.
        av_opt_set(m_ctx->priv_data, "x264-params", "repeat-headers=1", 0);
    }
    const int rc = avcodec_open2(m_ctx, codec, nullptr);
    if (rc < 0) {
        error = QStringLiteral("cannot open the %1 encoder: %2").arg(m_codecName, averr(rc));
        Close();
        return false;
    }
    m_frame = av_frame_alloc();
    m_frame->format = AV_PIX_FMT_YUV420P;
    m_frame->width = m_ctx->width;
    m_frame->height = m_ctx->height;
    m_packet = av_packet_alloc();
    if (av_frame_get_buffer(m_frame, 32) < 0 || !m_packet) {
        error = QStringLiteral("out of memory for the encoder");
        Close();
        return false;
    }
    return true;
}

AVFrame* CamEncoder::Picture()
{
    if (!m_ctx || av_frame_make_writable(m_frame) < 0)
        return nullptr;
    return m_frame;
}

bool CamEncoder::Encode(bool forceKey, std::vector<uint8_t>& au, bool& isKey)
{
    au.clear();
    isKey = false;
    if (!m_ctx)
        return false;
    m_frame->pts = m_pts++;
    m_frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(m_ctx, m_frame) < 0)
        return false;
    while (avcodec_receive_packet(m_ctx, m_packet) == 0) {
        au.insert(au.end(), m_packet->data, m_packet->data + m_packet->size);
        isKey = isKey || (m_packet->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(m_packet);
    }
    return !au.empty();
}

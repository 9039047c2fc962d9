#include "plainloop.h"

#include "h264clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace plainloop {

std::vector<QByteArray> AccessUnits(const QByteArray& stream)
{
    const QList<QByteArray> units = clip::accessUnits(stream);
    return std::vector<QByteArray>(units.begin(), units.end());
}

bool IsKeyUnit(const QByteArray& unit)
{
    return unit.size() > 4 && (unit[4] & 0x1F) == 7;
}

int Padding()
{
    return AV_INPUT_BUFFER_PADDING_SIZE;
}

std::vector<std::vector<uint8_t>> PaddedUnits(const std::vector<QByteArray>& units)
{
    std::vector<std::vector<uint8_t>> padded;
    padded.reserve(units.size());
    for (const QByteArray& u : units) {
        std::vector<uint8_t> p(size_t(u.size()) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(p.data(), u.constData(), size_t(u.size()));
        padded.push_back(std::move(p));
    }
    return padded;
}

PlainDecoder::PlainDecoder(int threads)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = threads < 1 ? 1 : threads;
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_frame || !m_packet || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return;
    }
    m_ctx = ctx;
}

PlainDecoder::~PlainDecoder()
{
    sws_freeContext(m_sws);
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
}

int PlainDecoder::Decode(const uint8_t* padded, int size, uint8_t* out)
{
    if (!m_ctx)
        return 0;
    m_packet->data = const_cast<uint8_t*>(padded);
    m_packet->size = size;
    const int sent = avcodec_send_packet(m_ctx, m_packet);
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (sent < 0)
        return 0;
    int pictures = 0;
    while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
        const int w = m_frame->width, h = m_frame->height;
        m_sws = sws_getCachedContext(m_sws, w, h, AVPixelFormat(m_frame->format), w, h, AV_PIX_FMT_RGB32,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (m_sws) {
            uint8_t* dst[4] = { out, nullptr, nullptr, nullptr };
            int stride[4] = { 4 * w, 0, 0, 0 };
            sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, h, dst, stride);
            m_width = w;
            m_height = h;
            ++pictures;
        }
        av_frame_unref(m_frame);
    }
    return pictures;
}

} // namespace plainloop

#include "plainloop.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace plainloop {

std::vector<QByteArray> AccessUnits(const QByteArray& stream)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(stream.constData());
    const int n = stream.size();
    std::vector<QByteArray> units;
    int unitStart = -1;
    bool sawSlice = false;
    for (int i = 0; i + 3 < n; ++i) {
        if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1))
            continue;
        const int start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        const int type = s[i + 3] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // A new unit begins with a delimiter, parameter set or SEI after a
        // slice, or with a slice whose first macroblock is 0.
        const bool begins = sawSlice
            && (type == 9 || type == 7 || type == 8 || type == 6 || (slice && i + 4 < n && (s[i + 4] & 0x80)));
        if (unitStart < 0) {
            unitStart = start;
        } else if (begins) {
            units.push_back(stream.mid(unitStart, start - unitStart));
            unitStart = start;
            sawSlice = false;
        }
        if (slice)
            sawSlice = true;
        i += 2;
    }
    if (unitStart >= 0)
        units.push_back(stream.mid(unitStart));
    for (QByteArray& u : units) {
        if (u.startsWith(QByteArray("\0\0\1", 3)))
            u.prepend('\0');
    }
    return units;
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

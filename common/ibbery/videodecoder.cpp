#include "videodecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "ibberylog.h"

#include <QDebug>

#include <new>

#include <cstring>

bool IVideoDecoder::CreateInstance(IVideoDecoder** decoder, VC_Type type, IVideoDecoderSink* sink)
{
    if (!decoder)
        return false;
    *decoder = nullptr;
    ibberyInstallLog();
    if (type != VC_H264)
        return false;
    *decoder = new CH264Decoder(sink);
    return true;
}

void IVideoDecoder::DeleteInstance(IVideoDecoder* decoder)
{
    delete decoder;
}

CH264Decoder::CH264Decoder(IVideoDecoderSink* sink)
    : m_sink(sink)
{
}

CH264Decoder::~CH264Decoder()
{
    Close();
}

bool CH264Decoder::Open(int threads)
{
    Close();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        qWarning() << "CH264Decoder::Open, no H.264 decoder.";
        return false;
    }
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_ctx || !m_frame || !m_packet) {
        Close();
        return false;
    }
    // Live video: every unit gives its picture at once. Frame threading would
    // hold pictures back by one frame per thread, so only slices run in parallel.
    m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_ctx->thread_type = FF_THREAD_SLICE;
    m_ctx->thread_count = threads < 1 ? 1 : threads;
    m_ctx->max_pixels = MaxPixels;
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
        qWarning() << "CH264Decoder::Open, avcodec_open2 failed.";
        Close();
        return false;
    }
    return ensureInput(256 * 1024);
}

void CH264Decoder::Close()
{
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    sws_freeContext(m_sws);
    m_sws = nullptr;
    m_lastSws = nullptr;
    av_freep(&m_input);
    m_inputCapacity = 0;
    av_freep(&m_scratch);
    m_scratchSize = 0;
}

bool CH264Decoder::ensureInput(long size)
{
    if (size <= m_inputCapacity)
        return true;
    long capacity = m_inputCapacity > 0 ? m_inputCapacity : 256 * 1024;
    while (capacity < size)
        capacity *= 2;
    if (capacity > MaxUnitSize)
        capacity = MaxUnitSize;
    av_freep(&m_input);
    m_inputCapacity = 0;
    m_input = static_cast<unsigned char*>(av_malloc(size_t(capacity) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m_input)
        return false;
    m_inputCapacity = capacity;
    return true;
}

bool CH264Decoder::Decode(const char* in, long inLength, char* out, long outCapacity,
                          long& outLength, long& width, long& height)
{
    if (!m_ctx || !in || inLength <= 0 || inLength > MaxUnitSize || !out || outCapacity <= 0)
        return false;
    // libavcodec reads a little past the end of its input; the caller's bytes
    // carry no such padding.
    if (!ensureInput(inLength))
        return false;
    std::memcpy(m_input, in, size_t(inLength));
    std::memset(m_input + inLength, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    m_packet->data = m_input;
    m_packet->size = int(inLength);
    const int sent = avcodec_send_packet(m_ctx, m_packet);
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (sent < 0 && sent != AVERROR(EAGAIN))
        return false;

    bool got = false;
    // With low delay there is at most one picture per unit; should the decoder
    // still hold more, the newest one wins.
    while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
        long w = 0, h = 0, n = 0;
        if (convert(out, outCapacity, n, w, h)) {
            got = true;
            outLength = n;
            width = w;
            height = h;
        }
        av_frame_unref(m_frame);
    }
    if (got && m_sink)
        m_sink->OnDecodeFrame(out, outLength, width, height);
    return got;
}

bool CH264Decoder::convert(char* out, long outCapacity, long& outLength, long& width, long& height)
{
    const int w = m_frame->width;
    const int h = m_frame->height;
    if (w <= 0 || h <= 0 || !m_frame->data[0])
        return false;
    const long long bytes = 4LL * w * h;
    if (bytes > outCapacity)
        return false;
    m_sws = sws_getCachedContext(m_sws, w, h, AVPixelFormat(m_frame->format), w, h, AV_PIX_FMT_RGB32,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_sws)
        return false;
    // Follow the stream's colour matrix and range (HD cameras signal BT.709).
    const int colorspace = m_frame->colorspace;
    const int fmt = m_frame->format;
    const bool jpegFormat = fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUVJ422P
        || fmt == AV_PIX_FMT_YUVJ444P || fmt == AV_PIX_FMT_YUVJ440P;
    const int fullRange = (m_frame->color_range == AVCOL_RANGE_JPEG || jpegFormat) ? 1 : 0;
    if (m_sws != m_lastSws || colorspace != m_lastColorspace || fullRange != m_lastFullRange) {
        int cs = SWS_CS_DEFAULT;
        switch (colorspace) {
        case AVCOL_SPC_BT709: cs = SWS_CS_ITU709; break;
        case AVCOL_SPC_FCC: cs = SWS_CS_FCC; break;
        case AVCOL_SPC_SMPTE240M: cs = SWS_CS_SMPTE240M; break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: cs = SWS_CS_BT2020; break;
        default: break;
        }
        int* inv = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(m_sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast,
                                     &saturation) >= 0) {
            sws_setColorspaceDetails(m_sws, sws_getCoefficients(cs), fullRange,
                                     sws_getCoefficients(SWS_CS_DEFAULT), 1, brightness, contrast, saturation);
        }
        m_lastSws = m_sws;
        m_lastColorspace = colorspace;
        m_lastFullRange = fullRange;
    }
    // The converter's vector code writes whole blocks of 16 pixels, so a row
    // whose width is not a multiple of 16 spills a little into the next row
    // (which is written afterwards) and, for the last row, past the picture.
    // Straight into the caller's buffer when that cannot leave it; through
    // scratch memory only for a picture that fills the buffer to the byte.
    const bool direct = (w % 16) == 0 || outCapacity - bytes >= ConvertSlack;
    uint8_t* target = reinterpret_cast<uint8_t*>(out);
    if (!direct) {
        if (m_scratchSize < bytes + ConvertSlack) {
            av_freep(&m_scratch);
            m_scratchSize = 0;
            m_scratch = static_cast<uint8_t*>(av_malloc(size_t(bytes + ConvertSlack)));
            if (!m_scratch)
                return false;
            m_scratchSize = bytes + ConvertSlack;
        }
        target = m_scratch;
    }
    // AV_PIX_FMT_RGB32 is a native-endian 0xAARRGGBB word, the layout of
    // QImage::Format_RGB32, with alpha filled as 0xFF.
    uint8_t* dst[4] = { target, nullptr, nullptr, nullptr };
    int dstStride[4] = { 4 * w, 0, 0, 0 };
    if (sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, h, dst, dstStride) != h)
        return false;
    if (!direct)
        std::memcpy(out, m_scratch, size_t(bytes));
    outLength = long(bytes);
    width = w;
    height = h;
    return true;
}

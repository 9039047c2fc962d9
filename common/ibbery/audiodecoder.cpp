/*
 * Cuts a stream of AAC bytes into frames, decodes them and hands interleaved 16-bit PCM blocks to
 * a sink. Decode runs the bytes through the libavcodec parser, decodePacket passes each frame
 * found to the codec, and deliver converts the result into m_pcm. Open has to succeed first, since
 * Decode refuses to work without a codec context. The sink is called from inside Decode and gets a
 * pointer to m_pcm, which the next block overwrites.
 */
#include "audiodecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "ibberylog.h"

#include <QDebug>

#include <new>

#include <cmath>

// Returns an unopened decoder. The out pointer is nulled before the type check, so an unsupported
// type leaves the caller with null. The sink is only borrowed: Close and the destructor never
// delete it.
bool IAudioDecoder::CreateInstance(IAudioDecoder** decoder, AC_Type type, IAudioDecoderSink* sink)
{
    if (!decoder)
        return false;
    *decoder = nullptr;
    ibberyInstallLog();
    if (type != AC_AAC)
        return false;
    *decoder = new CAacDecoder(sink);
    return true;
}

void IAudioDecoder::DeleteInstance(IAudioDecoder* decoder)
{
    delete decoder;
}

CAacDecoder::CAacDecoder(IAudioDecoderSink* sink)
    : m_sink(sink)
{
}

CAacDecoder::~CAacDecoder()
{
    Close();
}

bool CAacDecoder::Open(long bitRate, int channels, int blockSamples)
{
    Close();
    // Only mono and stereo pass because deliver writes no other layout. Close has already run, so
    // a rejected call leaves the decoder closed.
    if (channels < 1 || channels > 2 || blockSamples < 1 || blockSamples > 65536)
        return false;
    m_channels = channels;
    m_blockSamples = blockSamples;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) {
        qWarning() << "CAacDecoder::Open, no AAC decoder.";
        return false;
    }
    m_ctx = avcodec_alloc_context3(codec);
    m_parser = av_parser_init(AV_CODEC_ID_AAC);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    m_pcm = new (std::nothrow) short[size_t(m_blockSamples) * size_t(m_channels)];
    // One test covers all five allocations because Close copes with any mix of null and allocated
    // members.
    if (!m_ctx || !m_parser || !m_frame || !m_packet || !m_pcm) {
        Close();
        return false;
    }
    m_ctx->bit_rate = bitRate;
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
        qWarning() << "CAacDecoder::Open, avcodec_open2 failed.";
        Close();
        return false;
    }
    return true;
}

void CAacDecoder::Close()
{
    avcodec_free_context(&m_ctx);
    // Unlike the libav free functions around it, av_parser_close neither takes the address nor
    // resets the pointer, hence the manual reset.
    if (m_parser)
        av_parser_close(m_parser);
    m_parser = nullptr;
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    delete[] m_pcm;
    m_pcm = nullptr;
}

// True means at least one frame was decoded. False can simply mean that the parser is still
// collecting a frame whose remainder comes with a later call.
bool CAacDecoder::Decode(const char* data, long length)
{
    // The upper limit also keeps the narrowing of length to int lossless.
    if (!m_ctx || !data || length <= 0 || length > MaxPacketSize)
        return false;
    bool any = false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    int left = int(length);
    // The parser copies what it needs into its own padded buffer, so the
    // caller's unpadded bytes are only read within their length.
    while (left > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(m_parser, m_ctx, &out, &outSize, p, left,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0)
            return any;
        p += used;
        left -= used;
        if (outSize > 0) {
            m_packet->data = out;
            m_packet->size = outSize;
            // decodePacket stands on the left of the || so that it still runs once any is true.
            any = decodePacket() || any;
            // The packet only borrowed these bytes, so the pointer is dropped before they go
            // stale.
            m_packet->data = nullptr;
            m_packet->size = 0;
        } else if (used == 0) {
            // Neither input consumed nor a frame produced: another turn would repeat the same call
            // forever.
            break;
        }
    }
    return any;
}

bool CAacDecoder::decodePacket()
{
    if (avcodec_send_packet(m_ctx, m_packet) < 0)
        return false;
    bool any = false;
    // Draining every frame leaves the codec ready to accept the next packet.
    while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
        deliver();
        av_frame_unref(m_frame);
        any = true;
    }
    return any;
}

namespace {

// Scales and clips: 0.5 gives 16384, 1.5 gives 32767 and -1.0 gives -32767.
inline short toS16(float v)
{
    // Only NaN differs from itself; it becomes silence because lrint has no defined result for it.
    if (!(v == v))
        return 0;
    const float s = v * 32767.0f;
    if (s >= 32767.0f)
        return 32767;
    if (s <= -32768.0f)
        return -32768;
    return short(std::lrint(s));
}

// Sample i of channel c of frame f as 16-bit.
inline short sampleAt(const AVFrame* f, int c, int i, int srcChannels)
{
    // Planar formats keep one array per channel, packed ones interleave in plane 0: in stereo,
    // sample 3 of channel 1 is element 3 * 2 + 1 = 7.
    switch (f->format) {
    case AV_SAMPLE_FMT_FLTP:
        return toS16(reinterpret_cast<const float*>(f->extended_data[c])[i]);
    case AV_SAMPLE_FMT_FLT:
        return toS16(reinterpret_cast<const float*>(f->extended_data[0])[i * srcChannels + c]);
    case AV_SAMPLE_FMT_S16P:
        return reinterpret_cast<const short*>(f->extended_data[c])[i];
    case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const short*>(f->extended_data[0])[i * srcChannels + c];
    default:
        return 0;
    }
}

} // namespace

void CAacDecoder::deliver()
{
    const int srcChannels = m_frame->ch_layout.nb_channels;
    const int samples = m_frame->nb_samples;
    if (!m_sink || srcChannels < 1 || samples < 1)
        return;
    const int fmt = m_frame->format;
    if (fmt != AV_SAMPLE_FMT_FLTP && fmt != AV_SAMPLE_FMT_FLT && fmt != AV_SAMPLE_FMT_S16P
        && fmt != AV_SAMPLE_FMT_S16)
        return;
    // Each decoded frame is split by itself, with no remainder carried over: 1024 samples in
    // blocks of 400 go out as 400, 400 and 224.
    for (int start = 0; start < samples; start += m_blockSamples) {
        const int n = qMin(m_blockSamples, samples - start);
        short* o = m_pcm;
        for (int i = start; i < start + n; ++i) {
            const short left = sampleAt(m_frame, 0, i, srcChannels);
            // A mono source feeds both sides; source channels after the second are ignored.
            const short right = srcChannels > 1 ? sampleAt(m_frame, 1, i, srcChannels) : left;
            // The mono mix adds as int, since 30000 + 20000 would not fit in a short.
            if (m_channels == 2) {
                *o++ = left;
                *o++ = right;
            } else {
                *o++ = short((int(left) + int(right)) / 2);
            }
        }
        m_sink->OnDecodeFrame(reinterpret_cast<const char*>(m_pcm), long(n) * m_channels * long(sizeof(short)));
    }
}

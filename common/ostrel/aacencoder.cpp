/*
 * Encodes PCM of a configurable layout into AAC frames, each with its own ADTS header. Data flows
 * from Encode through convert, which normalises and resamples it into m_fifo, then encodeFromFifo
 * cuts fixed-size frames and sendFrame passes them to the codec and the results to the sink. Open
 * comes first, SetInputFormat is accepted only before the first Encode, and Close pushes out the
 * buffered tail. The sink is therefore called during both Encode and Close.
 */
#include "aacencoder.h"

#include <QDebug>
#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace ostrel {

namespace {

// The position in the table is the sampling frequency index that sendFrame writes into the ADTS
// header, so the order must stay: 48000 is 3, 44100 is 4. Open also uses the -1 result to reject
// other rates.
int rateIndex(int rate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == rate)
            return i;
    return -1;
}

// Sample format that swresample reads once the input has been brought to
// little-endian and to the signedness swresample knows.
AVSampleFormat inputFormat(int bits, IAudioEncoder::SampleType type)
{
    // Signed 8-bit maps to U8 and unsigned 16 or 32-bit to the signed formats because convert
    // flips the sign bit beforehand. Other widths, such as 24 bits, are rejected.
    switch (bits) {
    case 8:
        return type == IAudioEncoder::ST_Float ? AV_SAMPLE_FMT_NONE : AV_SAMPLE_FMT_U8;
    case 16:
        return type == IAudioEncoder::ST_Float ? AV_SAMPLE_FMT_NONE : AV_SAMPLE_FMT_S16;
    case 32:
        return type == IAudioEncoder::ST_Float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;
    case 64:
        return type == IAudioEncoder::ST_Float ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_NONE;
    default:
        return AV_SAMPLE_FMT_NONE;
    }
}

} // namespace

CAacEncoder::CAacEncoder(IAudioEncoderSink* sink)
    : m_sink(sink)
{
}

CAacEncoder::~CAacEncoder()
{
    // Close may still deliver the last frames, so the sink has to outlive the encoder unless Close
    // was called earlier.
    Close();
}

// Counted per channel at the encoder's rate, not the input's: with 16000 Hz input and a 48000 Hz
// encoder, 1024 samples correspond to about 341 input samples.
int CAacEncoder::GetFrameSamples() const
{
    return m_frameSamples;
}

bool CAacEncoder::Open(int sampleRate, int channels)
{
    // An open encoder is not reopened implicitly; Close has to come first.
    if (m_codec)
        return false;
    // Up to 6 channels, the ADTS channel configuration equals the channel count, which lets
    // sendFrame write m_channels directly.
    if (rateIndex(sampleRate) < 0 || channels < 1 || channels > 6) {
        qWarning() << "CAacEncoder::Open, unsupported format. rate=" << sampleRate << ",channels=" << channels;
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) {
        qWarning() << "CAacEncoder::Open, no aac encoder.";
        return false;
    }
    m_codec = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_codec || !m_frame || !m_packet) {
        release();
        return false;
    }
    m_codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_codec->sample_rate = sampleRate;
    av_channel_layout_default(&m_codec->ch_layout, channels);
    // The bit rate grows with the channel count: stereo gets 64000 bits per second.
    m_codec->bit_rate = 32000 * channels;
    m_codec->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample, which is why m_pts advances by m_frameSamples per frame.
    m_codec->time_base = AVRational{1, sampleRate};
    const int r = avcodec_open2(m_codec, codec, nullptr);
    if (r < 0) {
        qWarning() << "CAacEncoder::Open, avcodec_open2 failed. error=" << r;
        release();
        return false;
    }
    m_rate = sampleRate;
    m_channels = channels;
    m_frameSamples = m_codec->frame_size > 0 ? m_codec->frame_size : 1024;
    // av_frame_get_buffer sizes the planes from format, sample count and channel layout, so all
    // three are set before it is called.
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->sample_rate = sampleRate;
    m_frame->nb_samples = m_frameSamples;
    if (av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout) < 0
        || av_frame_get_buffer(m_frame, 0) < 0) {
        release();
        return false;
    }
    // Four frames is only the initial room; av_audio_fifo_write enlarges the fifo when more
    // arrives.
    m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, m_frameSamples * 4);
    if (!m_fifo) {
        release();
        return false;
    }
    m_pts = 0;
    m_fed = false;
    // Until SetInputFormat says otherwise, input is signed 16-bit little-endian at the encoder's
    // own rate and channel count.
    m_inRate = sampleRate;
    m_inChannels = channels;
    m_inBits = 16;
    m_inType = ST_SignedInt;
    m_inBigEndian = false;
    if (!setupResampler()) {
        release();
        return false;
    }
    return true;
}

bool CAacEncoder::SetInputFormat(int sampleRate, int channels, int sampleBits, SampleType type, bool bigEndian)
{
    // Once Encode has run, the resampler and m_partial may hold data in the old layout, so the
    // format is fixed until the encoder is closed and reopened.
    if (!m_codec || m_fed)
        return false;
    if (sampleRate < 1000 || sampleRate > 384000 || channels < 1 || channels > 8
        || inputFormat(sampleBits, type) == AV_SAMPLE_FMT_NONE)
        return false;
    // setupResampler reads the format from the members, so the new values must be stored before
    // they can be tried, and the old ones are kept for going back.
    const int oldRate = m_inRate, oldChannels = m_inChannels, oldBits = m_inBits;
    const SampleType oldType = m_inType;
    const bool oldBig = m_inBigEndian;
    m_inRate = sampleRate;
    m_inChannels = channels;
    m_inBits = sampleBits;
    m_inType = type;
    m_inBigEndian = bigEndian;
    if (setupResampler())
        return true;
    // Keep the format that worked.
    m_inRate = oldRate;
    m_inChannels = oldChannels;
    m_inBits = oldBits;
    m_inType = oldType;
    m_inBigEndian = oldBig;
    // The failed attempt has already freed the working resampler, so it is built again. The result
    // stays false because the requested format was refused.
    setupResampler();
    return false;
}

bool CAacEncoder::setupResampler()
{
    swr_free(&m_swr);
    // Leftover bytes were split according to the previous frame size and mean nothing in a new
    // layout.
    m_partial.clear();
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, m_inChannels);
    av_channel_layout_default(&outLayout, m_channels);
    int r = swr_alloc_set_opts2(&m_swr, &outLayout, AV_SAMPLE_FMT_FLTP, m_rate,
                                &inLayout, inputFormat(m_inBits, m_inType), m_inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    // A mono microphone goes to every channel at full level.
    if (r >= 0 && m_inChannels == 1) {
        const double matrix[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        // With one input channel and a stride of 1, matrix[o] is the gain of output channel o. The
        // matrix has to be set before swr_init.
        r = swr_set_matrix(m_swr, matrix, 1);
    }
    if (r >= 0)
        r = swr_init(m_swr);
    if (r < 0) {
        swr_free(&m_swr);
        return false;
    }
    // Bytes of one sample across all input channels: 16-bit stereo gives 2 * 16 / 8 = 4.
    m_inFrameBytes = m_inChannels * m_inBits / 8;
    return true;
}

// Accepts any byte count, even one that cuts through a sample. With 4-byte sample frames, 10 bytes
// convert as two frames and the last 2 bytes wait in m_partial for the next call.
bool CAacEncoder::Encode(const char* data, long length)
{
    if (!m_codec || !m_swr || length < 0 || (length > 0 && !data))
        return false;
    // Set even for an empty call; it locks the input format and tells Close that there may be
    // something to drain.
    m_fed = true;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    size_t left = size_t(length);
    // Complete a sample frame split over two calls.
    if (!m_partial.empty()) {
        const size_t need = std::min(left, size_t(m_inFrameBytes) - m_partial.size());
        m_partial.insert(m_partial.end(), p, p + need);
        p += need;
        left -= need;
        // The call was too short to complete the sample frame; its bytes are kept, which counts as
        // success.
        if (m_partial.size() < size_t(m_inFrameBytes))
            return true;
        if (!convert(m_partial.data(), 1))
            return false;
        m_partial.clear();
    }
    while (left >= size_t(m_inFrameBytes)) {
        // Long input goes through in chunks: 10000 sample frames become 4096, 4096 and 1808.
        const int frames = int(std::min<size_t>(left / size_t(m_inFrameBytes), ChunkFrames));
        if (!convert(p, frames))
            return false;
        p += size_t(frames) * size_t(m_inFrameBytes);
        left -= size_t(frames) * size_t(m_inFrameBytes);
    }
    m_partial.assign(p, p + left);
    return encodeFromFifo(false);
}

// Brings input to the form swresample reads, resamples it and appends it to the fifo. Null data
// with 0 frames drains the resampler instead, as Close does.
bool CAacEncoder::convert(const uint8_t* data, int frames)
{
    const int bytes = m_inBits / 8;
    const bool swap = m_inBigEndian && bytes > 1;
    // swresample knows unsigned only for 8 bits and signed for the others.
    const bool flip = (bytes == 1 && m_inType == ST_SignedInt) || (bytes > 1 && m_inType == ST_UnsignedInt);
    const uint8_t* in = data;
    if (data && (swap || flip)) {
        const size_t n = size_t(frames) * size_t(m_inFrameBytes);
        // The caller's bytes are const, so the changes are made in a copy.
        m_scratch.assign(data, data + n);
        for (size_t i = 0; i + size_t(bytes) <= n; i += size_t(bytes)) {
            uint8_t* s = m_scratch.data() + i;
            if (swap)
                std::reverse(s, s + bytes);
            // Has to follow the swap, because only then is the most significant byte the last one.
            if (flip)
                s[bytes - 1] ^= 0x80;
        }
        in = m_scratch.data();
    }
    // An upper bound that also counts samples the resampler still holds from earlier calls.
    const int capacity = swr_get_out_samples(m_swr, frames);
    if (capacity < 0)
        return false;
    if (capacity == 0)
        return true;
    if (capacity > m_convertedCapacity) {
        if (m_converted) {
            // All planes share one allocation that starts at m_converted[0], so freeing that and
            // the pointer array releases everything.
            av_freep(&m_converted[0]);
            av_freep(&m_converted);
        }
        // Reset before allocating, so that after a failure the next call allocates again instead
        // of trusting the old capacity.
        m_convertedCapacity = 0;
        if (av_samples_alloc_array_and_samples(&m_converted, nullptr, m_channels, capacity,
                                               AV_SAMPLE_FMT_FLTP, 0) < 0)
            return false;
        m_convertedCapacity = capacity;
    }
    // One plane is enough because inputFormat returns only packed formats.
    const uint8_t* inPlanes[1] = {in};
    // No input drains what the resampler still holds.
    const int got = swr_convert(m_swr, m_converted, m_convertedCapacity, in ? inPlanes : nullptr, in ? frames : 0);
    if (got < 0)
        return false;
    if (got > 0 && av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(m_converted), got) < got)
        return false;
    return true;
}

// With 2500 samples queued and frames of 1024, two frames go out and 452 samples stay. With
// flushAll a third frame takes those 452 plus 572 of silence.
bool CAacEncoder::encodeFromFifo(bool flushAll)
{
    while (av_audio_fifo_size(m_fifo) >= m_frameSamples || (flushAll && av_audio_fifo_size(m_fifo) > 0)) {
        // The codec may still hold a reference to the buffer sent last time; writing into it would
        // alter that audio.
        if (av_frame_make_writable(m_frame) < 0)
            return false;
        const int got = av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(m_frame->data), m_frameSamples);
        if (got <= 0)
            return false;
        // The last frame of a recording is padded with silence.
        if (got < m_frameSamples)
            av_samples_set_silence(m_frame->data, got, m_frameSamples - got, m_channels, AV_SAMPLE_FMT_FLTP);
        m_frame->pts = m_pts;
        m_pts += m_frameSamples;
        if (!sendFrame(m_frame))
            return false;
    }
    return true;
}

// A null frame starts the codec's draining. A single call may yield no packet or several, since
// the encoder works with a delay.
bool CAacEncoder::sendFrame(AVFrame* frame)
{
    int r = avcodec_send_frame(m_codec, frame);
    if (r < 0 && r != AVERROR_EOF)
        return false;
    while ((r = avcodec_receive_packet(m_codec, m_packet)) >= 0) {
        // ADTS header (7 bytes, no CRC) so that each frame stands on its own.
        const size_t total = size_t(m_packet->size) + 7;
        // The ADTS length field has 13 bits and includes the header, so 8191 bytes is the largest
        // frame it can describe.
        if (total <= 0x1FFF) {
            const int profile = 1; // AAC-LC, object type 2 minus 1
            const int freq = rateIndex(m_rate);
            const int chan = m_channels;
            m_out.resize(total);
            uint8_t* h = m_out.data();
            h[0] = 0xFF;
            h[1] = 0xF1;
            // For 44100 Hz stereo and a total of 300 bytes, h[2] is 0x50, h[3] is 0x80, h[4] is
            // 0x25 and h[5] is 0x9F; the length is spread over the last three as 2, 8 and 3 bits.
            h[2] = uint8_t((profile << 6) | (freq << 2) | ((chan >> 2) & 1));
            h[3] = uint8_t(((chan & 3) << 6) | ((total >> 11) & 3));
            h[4] = uint8_t((total >> 3) & 0xFF);
            h[5] = uint8_t(((total & 7) << 5) | 0x1F);
            h[6] = 0xFC;
            std::memcpy(h + 7, m_packet->data, size_t(m_packet->size));
            if (m_sink)
                m_sink->OnEncodeFrame(reinterpret_cast<const char*>(m_out.data()), long(total));
        }
        av_packet_unref(m_packet);
    }
    // EAGAIN means the codec wants more input and EOF that it is fully drained; both are normal
    // ends of the loop.
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
}

void CAacEncoder::Close()
{
    if (!m_codec)
        return;
    // What is still inside the resampler and the fifo goes out as the last
    // frames, then the codec's own delay is drained.
    if (m_swr && m_fifo && m_fed) {
        convert(nullptr, 0);
        encodeFromFifo(true);
        // Must come last, because the codec takes no further audio after the null frame.
        sendFrame(nullptr);
    }
    release();
}

// Frees everything without encoding, so Open can call it on a half-built encoder. An incomplete
// sample frame in m_partial is dropped here.
void CAacEncoder::release()
{
    avcodec_free_context(&m_codec);
    swr_free(&m_swr);
    if (m_fifo) {
        av_audio_fifo_free(m_fifo);
        m_fifo = nullptr;
    }
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    if (m_converted) {
        av_freep(&m_converted[0]);
        av_freep(&m_converted);
    }
    m_convertedCapacity = 0;
    m_partial.clear();
    m_fed = false;
}

} // namespace ostrel

bool IAudioEncoder::CreateInstance(IAudioEncoder** out, AC_Type type, IAudioEncoderSink* sink)
{
    if (!out)
        return false;
    *out = nullptr;
    if (type != AC_AAC || !avcodec_find_encoder_by_name("aac"))
        return false;
    *out = new (std::nothrow) ostrel::CAacEncoder(sink);
    return *out != nullptr;
}

void IAudioEncoder::DeleteInstance(IAudioEncoder* encoder)
{
    delete encoder;
}

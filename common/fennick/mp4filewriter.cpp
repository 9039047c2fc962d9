#include "mp4filewriter.h"

#include "h264annexb.h"

#include <QDebug>
#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace fennick {

namespace {

constexpr AVRational MicroBase{1, 1000000};
constexpr int AacFrameSamples = 1024;
// Larger than any picture a camera sends; keeps sizes within the packet's int.
constexpr long MaxFrameBytes = 64L * 1024 * 1024;

// AudioSpecificConfig of AAC-LC for the given rate and channel count.
std::vector<uint8_t> aacConfig(int sampleRate, int channels)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000, 7350};
    int index = 15;
    for (int i = 0; i < 13; ++i)
        if (rates[i] == sampleRate)
            index = i;
    const int channelConfig = channels == 8 ? 7 : channels;
    // 5 bits object type (2, LC), 4 bits rate index [24 bits explicit rate],
    // 4 bits channel configuration, 3 bits zero.
    uint64_t bits = 2;
    int count = 5;
    bits = (bits << 4) | unsigned(index);
    count += 4;
    if (index == 15) {
        bits = (bits << 24) | (unsigned(sampleRate) & 0xFFFFFF);
        count += 24;
    }
    bits = (bits << 4) | unsigned(channelConfig);
    count += 4;
    bits <<= 3;
    count += 3;
    const int pad = (8 - count % 8) % 8;
    bits <<= pad;
    count += pad;
    std::vector<uint8_t> out;
    for (int shift = count - 8; shift >= 0; shift -= 8)
        out.push_back(uint8_t(bits >> shift));
    return out;
}

bool copyExtradata(AVCodecParameters* par, const std::vector<uint8_t>& data)
{
    par->extradata = static_cast<uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return false;
    std::memcpy(par->extradata, data.data(), data.size());
    par->extradata_size = int(data.size());
    return true;
}

// Picture size from the parameter sets and first slice of an access unit.
void probePictureSize(const uint8_t* data, size_t size, int& width, int& height)
{
    width = height = 0;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* avctx = avcodec_alloc_context3(nullptr);
    if (parser && avctx && size < size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), data, size);
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, avctx, &out, &outSize, padded.data(), int(size),
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (parser->width > 0 && parser->height > 0) {
            width = parser->width;
            height = parser->height;
        }
    }
    if (parser)
        av_parser_close(parser);
    avcodec_free_context(&avctx);
}

bool contains(const std::vector<std::vector<uint8_t>>& sets, const NalUnit& nal)
{
    for (const auto& s : sets)
        if (s.size() == nal.size && std::memcmp(s.data(), nal.data, nal.size) == 0)
            return true;
    return false;
}

} // namespace

CMp4FileWriter::CMp4FileWriter()
{
    m_packet = av_packet_alloc();
}

CMp4FileWriter::~CMp4FileWriter()
{
    CloseFile();
    av_packet_free(&m_packet);
}

int64_t CMp4FileWriter::clockUs() const
{
    const Clock::time_point now = m_paused ? m_pauseStart : Clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(now - m_clockStart).count() - m_pausedUs;
}

bool CMp4FileWriter::OpenFile(const char* path, const MFW_VideoInfo& video, const MFW_AudioInfo& audio)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_open || !path || !*path || !m_packet)
        return false;
    if (audio.sampleRate <= 0 || audio.sampleRate > 96000 || audio.channels < 1 || audio.channels > 8
        || audio.channels == 7) {
        qWarning() << "CMp4FileWriter::OpenFile, unsupported audio. rate=" << audio.sampleRate
                   << ",channels=" << audio.channels;
        return false;
    }
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, "mp4", nullptr) < 0 || !ctx)
        return false;
    // Only the local file protocol; the prefix keeps a ':' in the name from
    // being read as a protocol.
    const std::string url = std::string("file:") + path;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const int r = avio_open2(&ctx->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        avformat_free_context(ctx);
        return false;
    }
    m_ctx = ctx;
    m_path = path;
    m_videoInfo = video;
    m_audioInfo = audio;
    m_open = true;
    m_started = false;
    m_failed = false;
    m_audioTrack = true;
    m_video = m_audio = nullptr;
    m_sps.clear();
    m_pps.clear();
    m_clockStart = Clock::now();
    m_pausedUs = 0;
    m_paused = false;
    m_originUs = 0;
    m_lastVideoUs = -1;
    m_lastArrivalUs = 0;
    m_avgIntervalUs = 40000;
    m_lastVideoDurUs = 0;
    m_lastVideoPts = -1;
    m_audioNext = -1;
    m_videoEndUs = 0;
    m_audioEndUs = 0;
    return true;
}

bool CMp4FileWriter::startLocked(const uint8_t* keyframe, size_t length)
{
    const bool withVideo = keyframe != nullptr;
    const bool withAudio = m_audioTrack || !withVideo; // a file needs one track
    if (withVideo) {
        const std::vector<uint8_t> avcc = BuildAvcC(m_sps, m_pps);
        if (avcc.empty())
            return false;
        int width = 0, height = 0;
        probePictureSize(keyframe, length, width, height);
        if (width <= 0 || height <= 0) {
            width = m_videoInfo.width;
            height = m_videoInfo.height;
        }
        m_video = avformat_new_stream(m_ctx, nullptr);
        if (!m_video)
            return false;
        AVCodecParameters* par = m_video->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        par->width = width;
        par->height = height;
        par->profile = m_sps.front()[1];
        par->level = m_sps.front()[3];
        par->bit_rate = std::max<int32_t>(0, m_videoInfo.bitRate);
        if (!copyExtradata(par, avcc))
            return false;
        m_video->time_base = AVRational{1, 90000};
        if (m_videoInfo.fps > 0)
            m_video->avg_frame_rate = AVRational{m_videoInfo.fps, 1};
    }
    if (withAudio) {
        m_audio = avformat_new_stream(m_ctx, nullptr);
        if (!m_audio)
            return false;
        AVCodecParameters* par = m_audio->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->profile = FF_PROFILE_AAC_LOW;
        par->sample_rate = m_audioInfo.sampleRate;
        av_channel_layout_default(&par->ch_layout, m_audioInfo.channels);
        par->frame_size = AacFrameSamples;
        par->bit_rate = std::max<int32_t>(0, m_audioInfo.bitRate);
        if (!copyExtradata(par, aacConfig(m_audioInfo.sampleRate, m_audioInfo.channels)))
            return false;
        m_audio->time_base = AVRational{1, m_audioInfo.sampleRate};
    }
    AVDictionary* opts = nullptr;
    // Fragments at each IDR picture and at least every half second, the empty
    // index up front: everything up to the last fragment written survives
    // a crash.
    av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set_int(&opts, "frag_duration", FragmentUs, 0);
    const int r = avformat_write_header(m_ctx, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        qWarning() << "CMp4FileWriter::startLocked, write header failed. error=" << r;
        return false;
    }
    avio_flush(m_ctx->pb);
    m_started = true;
    return true;
}

bool CMp4FileWriter::writePacketLocked(AVStream* st, AVPacket* pkt)
{
    pkt->stream_index = st->index;
    const int r = av_write_frame(m_ctx, pkt);
    if (r >= 0)
        avio_flush(m_ctx->pb);
    if (r < 0 || m_ctx->pb->error < 0) {
        qWarning() << "CMp4FileWriter::writePacketLocked, write failed. error=" << r;
        m_failed = true;
        return false;
    }
    return true;
}

bool CMp4FileWriter::flushPendingLocked(AVStream* st, Pending& pending, int64_t duration)
{
    pending.has = false;
    av_packet_unref(m_packet);
    m_packet->data = pending.data.data();
    m_packet->size = int(pending.data.size());
    m_packet->pts = m_packet->dts = pending.pts;
    m_packet->duration = std::max<int64_t>(1, duration);
    m_packet->flags = pending.key ? AV_PKT_FLAG_KEY : 0;
    const bool ok = writePacketLocked(st, m_packet);
    m_packet->data = nullptr;
    m_packet->size = 0;
    return ok;
}

bool CMp4FileWriter::WriteVideo(const char* data, long length)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open || length <= 0 || length > MaxFrameBytes || !data)
        return false;
    return writeVideoLocked(reinterpret_cast<const uint8_t*>(data), size_t(length), clockUs());
}

bool CMp4FileWriter::WriteVideoAt(const char* data, long length, int64_t timeUs)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open || length <= 0 || length > MaxFrameBytes || !data)
        return false;
    return writeVideoLocked(reinterpret_cast<const uint8_t*>(data), size_t(length), timeUs);
}

bool CMp4FileWriter::writeVideoLocked(const uint8_t* data, size_t length, int64_t timeUs)
{
    if (m_failed)
        return false;
    const std::vector<NalUnit> nals = SplitAnnexB(data, length);
    bool idr = false;
    bool picture = false;
    std::vector<std::vector<uint8_t>> sps, pps;
    for (const NalUnit& nal : nals) {
        const int type = nal.type();
        if (type == annexb::NalIdr)
            idr = true;
        if (annexb::IsVcl(uint8_t(type)))
            picture = true;
        if (type == annexb::NalSps && nal.size >= 4)
            sps.emplace_back(nal.data, nal.data + nal.size);
        if (type == annexb::NalPps)
            pps.emplace_back(nal.data, nal.data + nal.size);
    }
    if (!m_started) {
        // The parameter sets of the latest access unit that carried them.
        if (!sps.empty())
            m_sps = std::move(sps);
        if (!pps.empty())
            m_pps = std::move(pps);
        if (!idr || m_sps.empty() || m_pps.empty())
            return false;
        if (!startLocked(data, length)) {
            m_failed = true;
            return false;
        }
        m_originUs = timeUs;
    }
    if (!m_video)
        return false;

    // Parameter sets already in avcC and delimiters do not go into samples;
    // a changed parameter set stays in-band before its picture.
    m_sample.clear();
    for (const NalUnit& nal : nals) {
        const int type = nal.type();
        if (type == annexb::NalAud || type == annexb::NalFiller)
            continue;
        if (type == annexb::NalSps && contains(m_sps, nal))
            continue;
        if (type == annexb::NalPps && contains(m_pps, nal))
            continue;
        AppendLengthPrefixed(m_sample, nal);
    }
    if (!picture || m_sample.empty())
        return false;

    const int64_t arrival = timeUs - m_originUs;
    const int64_t nominalUs = m_videoInfo.fps > 0 ? 1000000 / m_videoInfo.fps : 40000;
    int64_t rel = arrival;
    if (m_lastVideoUs < 0) {
        m_avgIntervalUs = nominalUs;
    } else {
        // Frames that the network delivers in a burst are spread to at least
        // half the usual interval; the time line catches up with the arrival
        // times afterwards, so it never drifts.
        const int64_t delta = std::clamp<int64_t>(arrival - m_lastArrivalUs, 0, 1000000);
        m_avgIntervalUs += (delta - m_avgIntervalUs) / 16;
        rel = std::max(rel, m_lastVideoUs + std::max<int64_t>(1000, m_avgIntervalUs / 2));
    }
    m_lastArrivalUs = arrival;
    int64_t durUs = m_lastVideoUs >= 0 ? rel - m_lastVideoUs : nominalUs;
    durUs = std::clamp<int64_t>(durUs, 1000, 1000000);
    int64_t pts = av_rescale_q(rel, MicroBase, m_video->time_base);
    if (pts <= m_lastVideoPts)
        pts = m_lastVideoPts + 1;

    // Each sample waits for the next one, which gives its exact duration:
    // the fragments' time line is built from durations, so one that is too
    // long or too short would shift everything after it.
    if (m_videoPending.has && !flushPendingLocked(m_video, m_videoPending, pts - m_videoPending.pts))
        return false;
    m_videoPending.data.swap(m_sample);
    m_videoPending.pts = pts;
    m_videoPending.key = idr;
    m_videoPending.has = true;
    m_lastVideoUs = rel;
    m_lastVideoPts = pts;
    m_lastVideoDurUs = durUs;
    m_videoEndUs = rel + durUs;
    return true;
}

bool CMp4FileWriter::WriteAudio(const char* data, long length)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open || length <= 0 || length > MaxFrameBytes || !data)
        return false;
    return writeAudioLocked(reinterpret_cast<const uint8_t*>(data), size_t(length), clockUs());
}

bool CMp4FileWriter::WriteAudioAt(const char* data, long length, int64_t timeUs)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open || length <= 0 || length > MaxFrameBytes || !data)
        return false;
    return writeAudioLocked(reinterpret_cast<const uint8_t*>(data), size_t(length), timeUs);
}

bool CMp4FileWriter::writeAudioLocked(const uint8_t* data, size_t length, int64_t timeUs)
{
    if (m_failed || !m_audioTrack)
        return false;
    // MP4 keeps raw frames: take off an ADTS header.
    if (length >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
        if (length < 7)
            return false;
        const size_t header = (data[1] & 1) ? 7 : 9;
        const size_t frameLength = (size_t(data[3] & 3) << 11) | (size_t(data[4]) << 3) | (data[5] >> 5);
        if (frameLength <= header || frameLength > length)
            return false;
        data += header;
        length = frameLength - header;
    }
    // The time line starts with the first picture; sound before it has
    // nothing to go with.
    if (!m_started || !m_audio)
        return false;
    const int rate = m_audioInfo.sampleRate;
    const int64_t nowSamples = av_rescale(timeUs - m_originUs, rate, 1000000);
    int64_t pts;
    if (m_audioNext < 0) {
        pts = std::max<int64_t>(0, nowSamples - AacFrameSamples);
    } else {
        pts = m_audioNext;
        // Audio that fell behind the clock by more than half a second (the
        // input stalled) starts again at the clock's time.
        if (nowSamples - AacFrameSamples - pts > rate / 2)
            pts = nowSamples - AacFrameSamples;
        // Sound cannot have been captured ahead of the clock; a source that
        // delivers faster than real time loses what runs half a second ahead.
        if (pts - nowSamples > rate / 2)
            return false;
    }

    const int64_t stPts = av_rescale_q(pts, AVRational{1, rate}, m_audio->time_base);
    if (m_audioPending.has && !flushPendingLocked(m_audio, m_audioPending, stPts - m_audioPending.pts))
        return false;
    m_audioPending.data.assign(data, data + length);
    m_audioPending.pts = stPts;
    m_audioPending.key = true;
    m_audioPending.has = true;
    m_audioNext = pts + AacFrameSamples;
    m_audioEndUs = av_rescale(m_audioNext, 1000000, rate);
    return true;
}

void CMp4FileWriter::CloseFile()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open)
        return;
    // A file without a picture still gets a valid (empty) track.
    if (!m_started && !m_failed && !startLocked(nullptr, 0))
        m_failed = true;
    if (m_started && !m_failed) {
        if (m_videoPending.has)
            flushPendingLocked(m_video, m_videoPending, av_rescale_q(m_lastVideoDurUs, MicroBase, m_video->time_base));
        if (m_audioPending.has && !m_failed)
            flushPendingLocked(m_audio, m_audioPending,
                               av_rescale_q(AacFrameSamples, AVRational{1, m_audioInfo.sampleRate}, m_audio->time_base));
    }
    if (m_started) {
        const int r = av_write_trailer(m_ctx);
        if (r < 0)
            qWarning() << "CMp4FileWriter::CloseFile, write trailer failed. error=" << r;
    }
    releaseLocked();
}

void CMp4FileWriter::releaseLocked()
{
    if (m_ctx) {
        avio_closep(&m_ctx->pb);
        avformat_free_context(m_ctx);
        m_ctx = nullptr;
    }
    m_video = m_audio = nullptr;
    m_videoPending.has = false;
    m_audioPending.has = false;
    m_open = false;
    m_started = false;
    m_paused = false;
}

double CMp4FileWriter::GetDuration() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return double(std::max(m_videoEndUs, m_audioEndUs)) / 1e6;
}

int CMp4FileWriter::GetAudioChannels(int track) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return track == AudioTrack ? m_audioInfo.channels : 0;
}

int CMp4FileWriter::GetAudioSampleRate(int track) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return track == AudioTrack ? m_audioInfo.sampleRate : 0;
}

bool CMp4FileWriter::SetOption(MFW_Option option, long value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open)
        return false;
    switch (option) {
    case MFW_AudioTrack:
        if (m_started)
            return false;
        m_audioTrack = value != 0;
        return true;
    case MFW_Paused:
        if (value && !m_paused) {
            m_pauseStart = Clock::now();
            m_paused = true;
        } else if (!value && m_paused) {
            m_pausedUs += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_pauseStart).count();
            m_paused = false;
        }
        return true;
    }
    return false;
}

bool CMp4FileWriter::IsBusy() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_open;
}

} // namespace fennick

bool IMediaFileWriter::CreateInstance(IMediaFileWriter** out, MFW_Type type)
{
    if (!out)
        return false;
    *out = nullptr;
    if (type != MFW_MP4)
        return false;
    *out = new (std::nothrow) fennick::CMp4FileWriter();
    return *out != nullptr;
}

void IMediaFileWriter::DeleteInstance(IMediaFileWriter* writer)
{
    delete writer;
}

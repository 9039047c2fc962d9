#pragma once
// Fragmented MP4 writer over libavformat.
#include "IMediaFileWriter.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace fennick {

class CMp4FileWriter : public IMediaFileWriter {
public:
    CMp4FileWriter();
    ~CMp4FileWriter() override;

    bool OpenFile(const char* path, const MFW_VideoInfo& video, const MFW_AudioInfo& audio) override;
    bool WriteVideo(const char* data, long length) override;
    bool WriteAudio(const char* data, long length) override;
    void CloseFile() override;
    double GetDuration() const override;
    int GetAudioChannels(int track) const override;
    int GetAudioSampleRate(int track) const override;
    bool SetOption(MFW_Option option, long value) override;
    bool IsBusy() const override;
    bool WriteVideoAt(const char* data, long length, int64_t timeUs) override;
    bool WriteAudioAt(const char* data, long length, int64_t timeUs) override;

    // A fragment is closed at each IDR picture and at least this often, so
    // a cut-off file loses at most about this much, whatever the camera's
    // IDR interval.
    static constexpr int64_t FragmentUs = 500000;

private:
    using Clock = std::chrono::steady_clock;

    // A sample held until the next one of its track gives its duration.
    struct Pending {
        std::vector<uint8_t> data;
        int64_t pts = 0; // in the stream's time base
        bool key = false;
        bool has = false;
    };

    int64_t clockUs() const;
    bool writeVideoLocked(const uint8_t* data, size_t length, int64_t timeUs);
    bool writeAudioLocked(const uint8_t* data, size_t length, int64_t timeUs);
    bool startLocked(const uint8_t* keyframe, size_t length);
    bool writePacketLocked(AVStream* st, AVPacket* pkt);
    bool flushPendingLocked(AVStream* st, Pending& pending, int64_t duration);
    void releaseLocked();

    mutable std::mutex m_lock;
    AVFormatContext* m_ctx = nullptr;
    AVStream* m_video = nullptr;
    AVStream* m_audio = nullptr;
    AVPacket* m_packet = nullptr;
    std::string m_path;
    MFW_VideoInfo m_videoInfo{};
    MFW_AudioInfo m_audioInfo{};
    bool m_open = false;
    bool m_started = false;    // header written
    bool m_failed = false;     // a write failed; the file takes nothing more
    bool m_audioTrack = true;

    // Parameter sets seen so far; the first IDR picture takes them into avcC.
    std::vector<std::vector<uint8_t>> m_sps;
    std::vector<std::vector<uint8_t>> m_pps;
    std::vector<uint8_t> m_sample;
    Pending m_videoPending;
    Pending m_audioPending;

    // Recording clock: microseconds since OpenFile, not counting pauses.
    Clock::time_point m_clockStart;
    Clock::time_point m_pauseStart;
    int64_t m_pausedUs = 0;
    bool m_paused = false;

    int64_t m_originUs = 0;        // clock time of the first IDR picture
    int64_t m_lastVideoUs = -1;    // relative to the origin
    int64_t m_lastArrivalUs = 0;   // clock time of the last picture, relative to the origin
    int64_t m_avgIntervalUs = 40000; // running mean of the arrival intervals
    int64_t m_lastVideoDurUs = 0;
    int64_t m_lastVideoPts = -1;   // in the video stream's time base
    int64_t m_audioNext = -1;      // next audio pts in samples, -1 before the first frame
    int64_t m_videoEndUs = 0;
    int64_t m_audioEndUs = 0;
};

} // namespace fennick

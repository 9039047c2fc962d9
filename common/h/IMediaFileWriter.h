#pragma once
// Media-file writer of libFennick: the camera's H.264 (Annex B, one access
// unit per call, not re-encoded) and AAC frames into a fragmented MP4 file,
// so that a file cut off by a crash still plays up to its last fragment
// (fragments close at each IDR picture and at least every half second).
#include "fennick_export.h"

#include <cstdint>

// Stream descriptions given when a file is opened.
struct MFW_VideoInfo {
    int32_t fps;     // expected frame rate; used for the duration of the last frame
    int32_t width;   // used when the stream's own parameter sets give no size
    int32_t height;
    int32_t bitRate; // nominal bit rate, bits per second (informational)
};

struct MFW_AudioInfo {
    int32_t sampleRate;
    int32_t channels;
    int32_t bitRate; // nominal bit rate, bits per second (informational)
};

class IMediaFileWriter {
public:
    enum MFW_Type {
        MFW_MP4 = 0, // fragmented MP4
    };

    // Settings for SetOption.
    enum MFW_Option {
        // 0: the file gets no audio track (no audio source); default 1.
        // Only before the first frame of a file.
        MFW_AudioTrack = 1,
        // 1: recording is paused; the recording clock stops, so the time
        // spent paused leaves no gap in the file. 0 resumes.
        MFW_Paused = 2,
    };

    // The audio track number that GetAudioChannels / GetAudioSampleRate take.
    static constexpr int AudioTrack = 1;

    // Sets *out to a new writer, or null for an unknown type.
    static FENNICK_EXPORT bool CreateInstance(IMediaFileWriter** out, MFW_Type type);
    static FENNICK_EXPORT void DeleteInstance(IMediaFileWriter* writer);

    // Creates the file (UTF-8 path). The tracks are laid out when the first
    // H.264 access unit with an IDR picture and its SPS/PPS arrives; frames
    // before it are dropped. False when the file cannot be created or a file
    // is already open.
    virtual bool OpenFile(const char* path, const MFW_VideoInfo& video, const MFW_AudioInfo& audio) = 0;
    // One Annex B access unit, timed by the recording clock. False when it
    // was not written (no file, waiting for the first IDR picture, no NAL
    // unit, write error).
    virtual bool WriteVideo(const char* data, long length) = 0;
    // One AAC frame (raw or with an ADTS header) of 1024 samples, timed by
    // the samples written so far: a frame that falls more than half a second
    // behind the recording clock starts again at the clock's time (the input
    // stalled), one that runs more than half a second ahead is dropped. Sound
    // before the first picture is dropped. False when it was not written.
    virtual bool WriteAudio(const char* data, long length) = 0;
    // Writes the last fragment and the index and closes the file.
    virtual void CloseFile() = 0;
    // Seconds of media in the current (or last closed) file.
    virtual double GetDuration() const = 0;
    // Channels / sample rate that the audio track expects of the encoder;
    // 0 for any other track or before the first file.
    virtual int GetAudioChannels(int track) const = 0;
    virtual int GetAudioSampleRate(int track) const = 0;
    virtual bool SetOption(MFW_Option option, long value) = 0;
    // True while a file is open.
    virtual bool IsBusy() const = 0;

    virtual ~IMediaFileWriter() {}

    // As WriteVideo / WriteAudio, with the time on the recording clock given
    // in microseconds instead of read from the clock (tools and tests that
    // replay material faster than real time). Times must not go backwards.
    virtual bool WriteVideoAt(const char* data, long length, int64_t timeUs) = 0;
    virtual bool WriteAudioAt(const char* data, long length, int64_t timeUs) = 0;
};

#pragma once
// AAC-LC encoder over libavcodec's native "aac" encoder. Not thread-safe:
// one thread drives an instance (the sink is called on that thread).
#include "IAudioEncoder.h"

#include <cstdint>
#include <vector>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace ostrel {

class CAacEncoder : public IAudioEncoder {
public:
    explicit CAacEncoder(IAudioEncoderSink* sink);
    ~CAacEncoder() override;

    int GetFrameSamples() const override;
    bool Open(int sampleRate, int channels) override;
    void Close() override;
    bool Encode(const char* data, long length) override;
    bool SetInputFormat(int sampleRate, int channels, int sampleBits, SampleType type, bool bigEndian) override;

    // Largest number of sample frames converted in one step, which bounds
    // the working buffers whatever length Encode is given.
    static constexpr int ChunkFrames = 4096;

private:
    bool setupResampler();
    bool convert(const uint8_t* data, int frames);
    bool encodeFromFifo(bool flushAll);
    bool sendFrame(AVFrame* frame);
    void release();

    IAudioEncoderSink* m_sink;
    AVCodecContext* m_codec = nullptr;
    SwrContext* m_swr = nullptr;
    AVAudioFifo* m_fifo = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint8_t** m_converted = nullptr; // planar output of one chunk
    int m_convertedCapacity = 0;
    int m_rate = 0;
    int m_channels = 0;
    int m_frameSamples = 1024;
    int64_t m_pts = 0;
    bool m_fed = false;

    // Input PCM layout.
    int m_inRate = 0;
    int m_inChannels = 0;
    int m_inBits = 16;
    SampleType m_inType = ST_SignedInt;
    bool m_inBigEndian = false;
    int m_inFrameBytes = 0;
    std::vector<uint8_t> m_partial;  // bytes of an incomplete sample frame
    std::vector<uint8_t> m_scratch;  // byte-swapped / re-signed input
    std::vector<uint8_t> m_out;      // ADTS frame handed to the sink
};

} // namespace ostrel

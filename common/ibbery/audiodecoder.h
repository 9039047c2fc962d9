#pragma once
// AAC decoder over libavcodec: ADTS packets in, interleaved 16-bit PCM out.
#include "IAudioDecoder.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

class CAacDecoder : public IAudioDecoder {
public:
    explicit CAacDecoder(IAudioDecoderSink* sink);
    ~CAacDecoder() override;

    bool Open(long bitRate, int channels, int blockSamples) override;
    bool Decode(const char* data, long length) override;
    void Close() override;

    static const long MaxPacketSize = 1024 * 1024;

private:
    bool decodePacket();
    void deliver();

    IAudioDecoderSink* m_sink;
    AVCodecContext* m_ctx = nullptr;
    AVCodecParserContext* m_parser = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_channels = 2;
    int m_blockSamples = 1024;
    short* m_pcm = nullptr; // one block of output, allocated by Open
};

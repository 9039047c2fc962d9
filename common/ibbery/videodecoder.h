#pragma once
// H.264 decoder over libavcodec; pictures converted with libswscale directly
// into the caller's buffer.
#include "IVideoDecoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class CH264Decoder : public IVideoDecoder {
public:
    explicit CH264Decoder(IVideoDecoderSink* sink);
    ~CH264Decoder() override;

    bool Open(int threads) override;
    bool Decode(const char* in, long inLength, char* out, long outCapacity,
                long& outLength, long& width, long& height) override;
    void Close() override;

    // Largest access unit accepted; bigger ones are dropped unread.
    static const long MaxUnitSize = 8 * 1024 * 1024;
    // Largest picture the decoder will allocate for (4096 x 2304).
    static const long MaxPixels = 4096L * 2304L;
    // Room the converter may write past the last pixel of a picture.
    static const long ConvertSlack = 256;

private:
    bool ensureInput(long size);
    bool convert(char* out, long outCapacity, long& outLength, long& width, long& height);

    IVideoDecoderSink* m_sink;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_sws = nullptr;
    // Colour settings last applied to m_sws.
    SwsContext* m_lastSws = nullptr;
    int m_lastColorspace = -1;
    int m_lastFullRange = -1;
    unsigned char* m_input = nullptr; // padded copy of the unit, grown only
    long m_inputCapacity = 0;
    unsigned char* m_scratch = nullptr; // for pictures that fill the buffer exactly
    long long m_scratchSize = 0;
};

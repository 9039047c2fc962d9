#pragma once
// Audio decoder of libIbbery: AAC (ADTS) packets in, interleaved signed 16-bit
// PCM out through IAudioDecoderSink.
#include "ibbery_export.h"

#include <QtGlobal>

class IAudioDecoderSink {
public:
    // One block of interleaved 16-bit PCM; length in bytes. The data is valid
    // only during the call.
    virtual void OnDecodeFrame(const char* data, long length) = 0;
    virtual ~IAudioDecoderSink() {}
};

class IAudioDecoder {
public:
    enum AC_Type {
        AC_AAC = 0,
    };

    static IBBERY_EXPORT bool CreateInstance(IAudioDecoder** decoder, AC_Type type, IAudioDecoderSink* sink);
    static IBBERY_EXPORT void DeleteInstance(IAudioDecoder* decoder);

    // bitRate: the sender's nominal bit rate (informational; the stream's own
    // headers give rate and layout). channels: channel count of the PCM handed
    // to the sink (1 or 2). blockSamples: most samples per channel in one sink
    // call; longer decoded frames are split.
    virtual bool Open(long bitRate, int channels, int blockSamples) = 0;
    // Decodes a packet holding one or more ADTS frames (a frame may also be
    // split across packets). Returns false when nothing could be decoded.
    virtual bool Decode(const char* data, long length) = 0;
    virtual void Close() = 0;
    virtual ~IAudioDecoder() {}
};

#pragma once
// Video decoder of libIbbery: one H.264 access unit (Annex B) per call, decoded
// straight into the caller's buffer as 32-bit RGB in QImage::Format_RGB32 order.
#include "ibbery_export.h"

#include <QtGlobal>

// Optional observer of decoded pictures; told after each picture is written.
class IVideoDecoderSink {
public:
    virtual void OnDecodeFrame(const char* data, long length, long width, long height) = 0;
    virtual ~IVideoDecoderSink() {}
};

class IVideoDecoder {
public:
    enum VC_Type {
        VC_H264 = 0,
    };

    // Stores a new decoder for codec type in *decoder (null when the type is
    // unknown or no decoder can be made); sink may be null.
    static IBBERY_EXPORT bool CreateInstance(IVideoDecoder** decoder, VC_Type type, IVideoDecoderSink* sink);
    // Destroys a decoder (any IVideoDecoder); null is ignored.
    static IBBERY_EXPORT void DeleteInstance(IVideoDecoder* decoder);

    // threads: how many slice threads the decoder may use (at least 1). Pictures
    // come out in decoding order with no reordering delay.
    virtual bool Open(int threads) = 0;
    // Decodes one access unit. On true a complete picture of width x height
    // pixels, outLength (= width * height * 4) bytes, was written to out. False
    // when the unit gave no picture, was damaged, or the picture does not fit
    // outCapacity; out is then left untouched.
    virtual bool Decode(const char* in, long inLength, char* out, long outCapacity,
                        long& outLength, long& width, long& height) = 0;
    virtual void Close() = 0;
    virtual ~IVideoDecoder() {}
};

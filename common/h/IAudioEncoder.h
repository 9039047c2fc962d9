#pragma once
// Audio encoder of libOstrel: captured PCM in, AAC frames out through a sink.
#include "ostrel_export.h"

// Receives every encoded frame, one call per frame, on the thread that calls
// IAudioEncoder::Encode (or Close, which drains what is still buffered).
class IAudioEncoderSink {
public:
    // One AAC frame with its ADTS header; the result is the sink's own
    // (the encoder goes on either way).
    virtual bool OnEncodeFrame(const char* data, long length) = 0;
    virtual ~IAudioEncoderSink() {}
};

class IAudioEncoder {
public:
    enum AC_Type {
        AC_AAC = 0, // AAC-LC through libavcodec's native encoder
    };

    // PCM sample types accepted by SetInputFormat.
    enum SampleType {
        ST_SignedInt = 1,
        ST_UnsignedInt = 2,
        ST_Float = 3,
    };

    // Sets *out to a new encoder, or to null when the type is unknown or the
    // codec is missing. The sink is not owned and must outlive the encoder.
    static OSTREL_EXPORT bool CreateInstance(IAudioEncoder** out, AC_Type type, IAudioEncoderSink* sink);
    static OSTREL_EXPORT void DeleteInstance(IAudioEncoder* encoder);

    // Samples per channel in one encoded frame (1024 for AAC).
    virtual int GetFrameSamples() const = 0;
    // Opens the codec for the output rate and channel count; the input is
    // taken to be 16-bit signed little-endian PCM of the same rate and
    // channels until SetInputFormat says otherwise.
    virtual bool Open(int sampleRate, int channels) = 0;
    // Drains buffered samples (the last frame padded with silence) and
    // releases the codec. Harmless when not open.
    virtual void Close() = 0;
    // Interleaved PCM bytes in the input format; any length, partial samples
    // are kept for the next call.
    virtual bool Encode(const char* data, long length) = 0;
    // Describes the PCM that Encode is given, when the capture device
    // delivers something else than the output format; little-endian unless
    // bigEndian. Only while open, before the first Encode.
    virtual bool SetInputFormat(int sampleRate, int channels, int sampleBits, SampleType type, bool bigEndian) = 0;

    virtual ~IAudioEncoder() {}
};

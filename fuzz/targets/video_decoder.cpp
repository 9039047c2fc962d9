// fuzz-libs: Ibbery
// Arbitrary bytes into the H.264 decoder of libIbbery. The input is cut into
// access units at each access unit delimiter or SPS start code (as a camera
// stream arrives) and decoded in order by one decoder. Every decode must either
// fail or report a picture that fits the buffer, and nothing may be written
// past the buffer's capacity (the converter is not instrumented, so guard
// bytes watch for that).
#include "IVideoDecoder.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

const long BigCapacity = 4 * 1024 * 1024;
const long Guard = 4096;
const unsigned char GuardByte = 0xC5;

bool startsUnit(const uint8_t* p, size_t left)
{
    if (left < 5 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1)
        return false;
    const int type = p[4] & 0x1F;
    return type == 9 || type == 7;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<unsigned char> out(size_t(BigCapacity + Guard));
    IVideoDecoder* decoder = nullptr;
    IVideoDecoder::CreateInstance(&decoder, IVideoDecoder::VC_Type(0), nullptr);
    if (!decoder)
        abort();
    // The pipeline opens with 2 slice threads; starting threads costs more than
    // the decoding itself here, so only every eighth input uses them.
    if (!decoder->Open((size % 8) == 0 ? 2 : 1))
        abort();

    // Odd sizes give each picture a buffer exactly as large as the previous
    // picture, so that pictures that fill their buffer to the byte are tried.
    const bool exactFit = (size & 1) != 0;
    long capacity = BigCapacity;

    size_t start = 0;
    while (start < size) {
        size_t end = start + 1;
        while (end < size && !startsUnit(data + end, size - end))
            ++end;
        std::memset(out.data() + capacity, GuardByte, size_t(Guard));
        long length = 0, width = 0, height = 0;
        const bool ok = decoder->Decode(reinterpret_cast<const char*>(data + start), long(end - start),
                                        reinterpret_cast<char*>(out.data()), capacity, length, width, height);
        for (long i = 0; i < Guard; ++i) {
            if (out[size_t(capacity + i)] != GuardByte)
                abort(); // written past the capacity
        }
        if (ok) {
            if (width <= 0 || height <= 0 || length != width * height * 4 || length > capacity)
                abort();
            if (exactFit)
                capacity = length;
        }
        start = end;
    }

    decoder->Close();
    IVideoDecoder::DeleteInstance(decoder);
    return 0;
}

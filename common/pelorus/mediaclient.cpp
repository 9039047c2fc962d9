#include "mediaclient.h"

#include "FrameBufferManager.h"
#include "IMediaTransport.h"
#include "annexb.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QMetaType>

#include <chrono>
#include <cstring>

namespace {

using annexb::NalIdr;
using annexb::NalSlice;
using annexb::NalSps;

// Calls f(type, unit, length) for each NAL unit of an Annex B access unit (unit
// points at the NAL header) until f returns false.
template <typename F> void forEachNal(const char* data, long size, F f)
{
    const uchar* p = reinterpret_cast<const uchar*>(data);
    annexb::ForEachNal(p, size > 0 ? size_t(size) : 0,
        [&](const annexb::Nal& nal) { return f(int(nal.type), p + nal.payload, long(nal.end - nal.payload)); });
}

// Whether a decoder can start at this access unit: it holds an IDR slice or
// a sequence parameter set, wherever in the unit.
bool holdsKeyPicture(const char* data, long size)
{
    bool key = false;
    forEachNal(data, size, [&](int type, const uchar*, long) {
        key = type == NalIdr || type == NalSps;
        return !key;
    });
    return key;
}

// Reads the bits of a NAL unit's payload, skipping emulation prevention bytes.
class BitReader {
public:
    BitReader(const uchar* data, long size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool failed() const { return m_failed; }
    quint32 bit()
    {
        if (m_bit == 0) {
            // A 3 after two zero bytes was inserted by the encoder: not payload.
            if (m_pos < m_size && m_zeros >= 2 && m_data[m_pos] == 3) {
                ++m_pos;
                m_zeros = 0;
            }
            if (m_pos >= m_size) {
                m_failed = true;
                return 0;
            }
            m_byte = m_data[m_pos++];
            m_zeros = m_byte == 0 ? m_zeros + 1 : 0;
            m_bit = 8;
        }
        --m_bit;
        return (m_byte >> m_bit) & 1u;
    }
    quint32 bits(int n)
    {
        quint32 v = 0;
        while (n-- > 0)
            v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb, unsigned; values past 32 bits fail.
    quint32 ue()
    {
        int zeros = 0;
        while (!m_failed && bit() == 0) {
            if (++zeros > 31) {
                m_failed = true;
                return 0;
            }
        }
        return zeros ? ((1u << zeros) - 1u + bits(zeros)) : 0u;
    }
    qint32 se()
    {
        const quint32 v = ue();
        return (v & 1u) ? qint32((v + 1) / 2) : -qint32(v / 2);
    }

private:
    const uchar* m_data;
    long m_size;
    long m_pos = 1; // past the NAL header
    int m_bit = 0;
    int m_zeros = 0;
    quint32 m_byte = 0;
    bool m_failed = false;
};

// The picture size a sequence parameter set describes (cropping applied).
bool spsPictureSize(const uchar* unit, long length, long& width, long& height)
{
    BitReader r(unit, length);
    const quint32 profile = r.bits(8);
    r.bits(16); // constraint flags, level
    r.ue(); // seq_parameter_set_id
    quint32 chromaFormat = 1;
    bool separatePlanes = false;
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
        chromaFormat = r.ue();
        if (chromaFormat > 3)
            return false;
        if (chromaFormat == 3)
            separatePlanes = r.bit();
        r.ue(); // bit depths
        r.ue();
        r.bit(); // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12) && !r.failed(); ++i) {
                if (!r.bit())
                    continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && !r.failed(); ++j) {
                    if (next != 0)
                        next = (last + r.se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
        break;
    }
    default:
        break;
    }
    r.ue(); // log2_max_frame_num_minus4
    const quint32 pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const quint32 cycle = r.ue();
        if (cycle > 255)
            return false;
        for (quint32 i = 0; i < cycle && !r.failed(); ++i)
            r.se();
    }
    r.ue(); // max_num_ref_frames
    r.bit();
    const qint64 widthMbs = qint64(r.ue()) + 1;
    const qint64 heightUnits = qint64(r.ue()) + 1;
    const int frameMbsOnly = int(r.bit());
    if (!frameMbsOnly)
        r.bit();
    r.bit(); // direct_8x8_inference_flag
    qint64 cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    if (r.failed())
        return false;
    const quint32 chroma = separatePlanes ? 0 : chromaFormat;
    const qint64 cropX = chroma == 0 || chroma == 3 ? 1 : 2;
    const qint64 cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const qint64 w = widthMbs * 16 - cropX * (cropLeft + cropRight);
    const qint64 h = heightUnits * 16 * (2 - frameMbsOnly) - cropY * (cropTop + cropBottom);
    if (w <= 0 || h <= 0 || w > 65536 || h > 65536)
        return false;
    width = long(w);
    height = long(h);
    return true;
}

} // namespace

// ---- CVideoHelper ----

qint64 CVideoHelper::NowMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

CVideoHelper::CVideoHelper()
    : m_startedMs(NowMs())
{
}

CVideoHelper::CVideoHelper(qint64 startMs)
    : m_startedMs(startMs)
{
}

void CVideoHelper::AddaFrame()
{
    AddaFrameAt(NowMs());
}

void CVideoHelper::AddaFrameAt(qint64 nowMs)
{
    if (++m_counted > 200) {
        const qint64 seconds = (nowMs - m_startedMs) / 1000;
        if (seconds > 0) {
            const int fps = int(m_counted / seconds);
            if (fps != m_fps.loadAcquire()) {
                m_fps.storeRelease(fps);
                qDebug() << "AddaFrame, fps changed. fps=" << fps;
            }
        }
        m_startedMs = nowMs;
        m_counted = 0;
    }
    m_pending.fetchAndAddOrdered(1);
}

// ---- CRunInThread, CAudioDecoderSink ----

void CRunInThread::OnVideo4Decode(CRefBuff* buff)
{
    m_client.OnVideo4Decode(buff);
}

void CAudioDecoderSink::OnDecodeFrame(const char* data, long length)
{
    m_client.OnAudioDecodeed(data, length);
}

// ---- CMediaClient ----

CMediaClient::CMediaClient(QObject* parent, IMediaClientSink* sink)
    : QThread(parent)
    , m_clientSink(sink)
    , m_mediaBuffer(this)
{
    qRegisterMetaType<CRefBuff*>("CRefBuff*");
    qRegisterMetaType<FrameBuffer*>("FrameBuffer*");
    qDebug().nospace() << "CMediaClient::CMediaClient, create. parent=" << parent;
}

CMediaClient::~CMediaClient()
{
    // Owners close first; a thread still running here would outlive the
    // members it works on.
    if (isRunning()) {
        qWarning() << "CMediaClient::~CMediaClient, still open, closing.";
        CMediaClient::Close();
    }
    qDebug() << "CMediaClient::~CMediaClient, delete.";
}

bool CMediaClient::Openn(IMediaSourceSink* sink, const QString& aaddress, int mediaflag, short port)
{
    Q_UNUSED(port);
    qDebug().nospace().noquote() << "CMediaClient::Openn, aaddress=" << aaddress << ",mediaflag=" << mediaflag
                       << ",main tid=" << QThread::currentThreadId();
    m_sourceSink = sink;
    m_openThread.storeRelease(QThread::currentThreadId());
    m_mediaBuffer.CheckBuffer();

    if (mediaflag & MediaFlagVideo) {
        // The pool must exist before the decode thread asks it for buffers.
        FrameBufferManager::getInstance();
        {
            std::unique_lock<std::mutex> decodeLock(m_decodeLock);
            std::unique_lock<std::mutex> stepLock(m_stepLock);
            releaseVideo();
            m_videoHelper = new CVideoHelper();
            // Steps already owed will each count one frame down.
            m_videoHelper->SetPending(m_steps);
            // A new stream: its pictures are judged afresh.
            m_streamWidth = m_streamHeight = 0;
            m_pictureRefused = false;
        }
        IVideoDecoder* decoder = CreateVideoDecoder();
        if (!decoder || !decoder->Open(2)) {
            qWarning() << "CMediaClient::Openn, IVideoDecoder Open failed.";
            if (decoder) {
                decoder->Close();
                IVideoDecoder::DeleteInstance(decoder);
            }
            Close();
            return false;
        }
        std::unique_lock<std::mutex> decodeLock(m_decodeLock);
        m_videoDecoder = decoder;
    }

    if (mediaflag & MediaFlagAudio) {
        releaseAudio();
        m_audioSink = new CAudioDecoderSink(*this);
        IAudioDecoder::CreateInstance(&m_audioDecoder, IAudioDecoder::AC_AAC, m_audioSink);
        if (!m_audioDecoder || !m_audioDecoder->Open(441000, 2, 2048)) {
            qWarning() << "CMediaClient::Openn, IAudioDecoder Open failed.";
            Close();
            return false;
        }
    }

    if (!isRunning()) {
        {
            std::unique_lock<std::mutex> stepLock(m_stepLock);
            m_stop = false;
            m_steps = 0;
            m_runActive = true;
        }
        start(QThread::LowPriority);
        if (!isRunning()) {
            std::unique_lock<std::mutex> stepLock(m_stepLock);
            m_runActive = false;
        }
    }
    m_running = true;
    m_waitKey = false;
    return true;
}

void CMediaClient::Close()
{
    if (isRunning()) {
        if (QThread::currentThread() == this) {
            // Waiting for ourselves would never end, and the decoder is in use.
            qWarning() << "CMediaClient::Close, called on the decode thread; ignored.";
            return;
        }
        std::unique_lock<std::mutex> stepLock(m_stepLock);
        m_stop = true;
        m_stepWake.notify_all();
        // run() says when it is out of its loop, under the same mutex, so the
        // decoder's last use is ordered before its release below.
        const auto out = [this] { return !m_runActive; };
        if (!m_runExit.wait_for(stepLock, std::chrono::milliseconds(300), out)) {
            // The decoder must outlive the step that is using it.
            qWarning() << "CMediaClient::Close, decode thread busy for more than 300 ms, waiting.";
            m_runExit.wait(stepLock, out);
        }
        stepLock.unlock();
        wait();
    }
    m_running = false;
    // Nothing decodes these any more.
    m_mediaBuffer.ClearVideoData();
    m_mediaBuffer.CheckBuffer();

    std::unique_lock<std::mutex> decodeLock(m_decodeLock);
    std::unique_lock<std::mutex> stepLock(m_stepLock);
    m_steps = 0;
    releaseVideo();
    releaseAudio();
}

void CMediaClient::releaseVideo()
{
    if (m_videoDecoder) {
        m_videoDecoder->Close();
        IVideoDecoder::DeleteInstance(m_videoDecoder);
        m_videoDecoder = nullptr;
    }
    delete m_videoHelper;
    m_videoHelper = nullptr;
}

void CMediaClient::releaseAudio()
{
    if (m_audioDecoder) {
        m_audioDecoder->Close();
        IAudioDecoder::DeleteInstance(m_audioDecoder);
        m_audioDecoder = nullptr;
    }
    delete m_audioSink;
    m_audioSink = nullptr;
}

IVideoDecoder* CMediaClient::CreateVideoDecoder()
{
    IVideoDecoder* decoder = nullptr;
    IVideoDecoder::CreateInstance(&decoder, IVideoDecoder::VC_H264, nullptr);
    return decoder;
}

int CMediaClient::GetFps() const
{
    return m_videoHelper ? m_videoHelper->GetFps() : 20;
}

bool CMediaClient::SendAudioData(const char*, long)
{
    return false;
}

bool CMediaClient::SendVideoData(const char*, long, signed char)
{
    return false;
}

void CMediaClient::run()
{
    qDebug().nospace() << "CMediaClient::run, tid=" << QThread::currentThreadId() << " in";
    CRunInThread runner(*this);
    // One wake-up per accepted frame. A counter under a mutex instead of a
    // queued signal per frame: posting an event allocates, and a steady
    // stream must not.
    for (;;) {
        {
            std::unique_lock<std::mutex> stepLock(m_stepLock);
            while (m_steps == 0 && !m_stop)
                m_stepWake.wait(stepLock);
            if (m_stop) {
                // Steps still owed only do their bookkeeping.
                if (m_videoHelper)
                    m_videoHelper->SetPending(m_videoHelper->Pending() - m_steps);
                m_steps = 0;
                break;
            }
            --m_steps;
            if (m_videoHelper)
                m_videoHelper->DelaFrame();
        }
        runner.OnVideo4Decode(nullptr);
    }
    qDebug().nospace() << "CMediaClient::run, tid=" << QThread::currentThreadId() << " out";
    // Told under the mutex: Close may destroy everything once it sees this.
    std::unique_lock<std::mutex> stepLock(m_stepLock);
    m_runActive = false;
    m_runExit.notify_all();
}

void CMediaClient::OnVideoReceived(const char* data, long size)
{
    if (m_clientSink)
        m_clientSink->OnVideoReceived(data, size);
    if (!data || size <= 0 || !m_running)
        return;

    // Byte 4 follows the 4-byte start code.
    const int nalType = size > 4 ? (static_cast<unsigned char>(data[4]) & 0x1F) : 0;
    if (nalType == NalSps) {
        m_waitKey = false;
    } else if (m_waitKey) {
        // Many encoders begin a key frame with an access unit delimiter or an
        // SEI: decoding resumes at any unit a decoder can start from.
        if (!holdsKeyPicture(data, size))
            return;
        m_waitKey = false;
    } else if (m_mediaBuffer.VideoQueueCount() >= MaxQueuedFrames) {
        qWarning().nospace() << "CMediaClient::OnVideoReceived, queue full, dropped until the next key frame. queued="
                             << MaxQueuedFrames;
        std::unique_lock<std::mutex> stepLock(m_stepLock);
        dropQueued();
        m_waitKey = true;
        return;
    }

    CRefBuff* buff = m_mediaBuffer.GetFreeBuff(size, true);
    if (!buff) {
        qWarning().nospace() << "CMediaClient::OnVideoReceived, buff is null."
                             << ",tick=" << QDateTime::currentMSecsSinceEpoch() << ",dSize=" << size;
        return;
    }
    std::memcpy(buff->data, data, size_t(size));
    buff->length = int(size);
    buff->kind = nalType == NalSps ? 'I' : 'P';
    buff->time = QDateTime::currentMSecsSinceEpoch();

    {
        std::unique_lock<std::mutex> stepLock(m_stepLock);
        // A key frame makes everything still waiting worthless.
        if (buff->kind == 'I')
            dropQueued();
        m_mediaBuffer.AddVideoData(buff);
        ++m_steps;
        if (m_videoHelper)
            m_videoHelper->AddaFrame();
    }
    emit onVideoReceived(buff);
    m_stepWake.notify_one();
}

void CMediaClient::dropQueued()
{
    // The dropped frames are owed no decode step and no longer count as
    // pending: otherwise a decoder slower than the camera would stay "behind"
    // for good once the first frames were dropped, and show nothing at all.
    m_mediaBuffer.ClearVideoData();
    if (m_videoHelper)
        m_videoHelper->SetPending(m_videoHelper->Pending() - m_steps);
    m_steps = 0;
}

void CMediaClient::OnVideo4Decode(CRefBuff* buff)
{
    Q_UNUSED(buff);
    std::unique_lock<std::mutex> decodeLock(m_decodeLock);
    CRefBuff* frame = m_mediaBuffer.NextVideoData();
    if (!frame)
        return;
    // The frame's arrival time: it is ours alone now that it left the queue.
    const qint64 arrived = frame->time;

    if (m_clientSink && m_clientSink->IsNeedDecode() && m_videoDecoder) {
        FrameBufferManager* pool = FrameBufferManager::getInstance();
        FrameBuffer* picture = pool->getFreeBuffer();
        long outLength = 0, width = 0, height = 0;
        const bool ok = m_videoDecoder->Decode(frame->data, frame->length, picture->GetBuffer(),
                                               long(picture->GetCapacity()), outLength, width, height);
        if (!ok)
            noteUndecoded(*frame, long(picture->GetCapacity()));
        m_mediaBuffer.DoFreeBuffer(frame, true);
        if (ok) {
            picture->width = width;
            picture->height = height;
            picture->format = QImage::Format_RGB32;
            picture->SetValidSize(unsigned(outLength));
            OnVideoDecodeed(picture, outLength, width, height);
        } else {
            pool->freeBuffer(picture);
        }
    } else {
        m_mediaBuffer.DoFreeBuffer(frame, true);
    }

    const qint64 span = QDateTime::currentMSecsSinceEpoch() - arrived;
    if (span > 200)
        qWarning() << "CMediaClient::OnVideo4Decode, show image span long time. timspan=" << span;
}

void CMediaClient::noteUndecoded(const CRefBuff& frame, long capacity)
{
    if (m_pictureRefused)
        return;
    bool slice = false;
    forEachNal(frame.data, frame.length, [&](int type, const uchar* unit, long length) {
        if (type == NalSps)
            spsPictureSize(unit, length, m_streamWidth, m_streamHeight);
        else
            slice = slice || (type >= NalSlice && type <= NalIdr);
        return true;
    });
    const qint64 needs = 4LL * m_streamWidth * m_streamHeight;
    if (!slice || needs <= capacity)
        return;
    m_pictureRefused = true;
    qWarning().nospace() << "CMediaClient::OnVideo4Decode, picture does not fit the frame buffer, not shown. width="
                         << m_streamWidth << ",height=" << m_streamHeight << ",needs=" << needs
                         << ",buffer=" << capacity;
    if (m_clientSink)
        m_clientSink->OnPictureRefused(m_streamWidth, m_streamHeight, capacity);
}

void CMediaClient::OnVideoDecodeed(FrameBuffer* pData, long dSize, long width, long height)
{
    if (!pData)
        return;
    if (!m_clientSink) {
        FrameBufferManager::getInstance()->freeBuffer(pData);
        return;
    }
    if (QThread::currentThreadId() == m_openThread.loadAcquire()) {
        m_clientSink->OnVideoDecodeed(pData, dSize, width, height);
        return;
    }
    // Decoding has fallen behind: show nothing until it catches up.
    if (m_videoHelper && m_videoHelper->IsMoreVideo()) {
        FrameBufferManager::getInstance()->freeBuffer(pData);
        return;
    }
    m_clientSink->OnVideoDecodeed(pData, dSize, width, height);
}

void CMediaClient::OnAudioReceived(const char* data, long size)
{
    if (m_clientSink && !m_clientSink->IsNeedDecode())
        return;
    if (m_audioDecoder)
        m_audioDecoder->Decode(data, size);
}

void CMediaClient::OnAudioDecodeed(const char* pData, long dSize)
{
    if (m_clientSink)
        m_clientSink->OnAudioDecodeed(pData, dSize);
}

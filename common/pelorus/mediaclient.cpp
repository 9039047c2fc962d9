#include "mediaclient.h"

#include "FrameBufferManager.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QMetaType>

#include <chrono>
#include <cstring>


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

    if (mediaflag & 2) {
        // The pool must exist before the decode thread asks it for buffers.
        FrameBufferManager::getInstance();
        {
            std::unique_lock<std::mutex> decodeLock(m_decodeLock);
            std::unique_lock<std::mutex> stepLock(m_stepLock);
            releaseVideo();
            m_videoHelper = new CVideoHelper();
            // Steps already owed will each count one frame down.
            m_videoHelper->SetPending(m_steps);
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

    if (mediaflag & 1) {
        releaseAudio();
        m_audioSink = new CAudioDecoderSink(*this);
        IAudioDecoder::CreateInstance(&m_audioDecoder, IAudioDecoder::AC_Type(0), m_audioSink);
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
    IVideoDecoder::CreateInstance(&decoder, IVideoDecoder::VC_Type(0), nullptr);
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
    if (nalType == 7) {
        m_waitKey = false;
    } else if (m_waitKey) {
        return;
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
    buff->kind = nalType == 7 ? 'I' : 'P';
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
        m_mediaBuffer.DoFreeBuffer(frame, true);
        if (ok) {
            picture->width = width;
            picture->height = height;
            picture->format = 4; // QImage::Format_RGB32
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

#pragma once
// Client side of a media source: compressed video in, decoded on a thread of
// its own, pictures out in pooled frame buffers to an IMediaClientSink.
#include "IAudioDecoder.h"
#include "IVideoDecoder.h"
#include "mediabuffer.h"
#include "pelorus_export.h"

#include <QAtomicInt>
#include <QAtomicPointer>
#include <QDataStream>
#include <QObject>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <mutex>

class CPduBase;
class FrameBuffer;

// Receiver of a source's command PDUs.
class IMediaSourceSink {
public:
    virtual bool OnCommdReceived(int type, QDataStream& stream) = 0;
    virtual ~IMediaSourceSink() {}
};

// Receiver of everything a source produces.
class IMediaClientSink {
public:
    virtual void OnMediaOpenn(int code) = 0;
    virtual void OnMediaClose(int reason) = 0;
    virtual bool OnCommdReceived(int type, QDataStream& stream) = 0;
    // Asked on the decode thread before each picture and on the owner's thread
    // before each audio packet.
    virtual bool IsNeedDecode() const = 0;
    virtual void OnAudioReceived(const char* pData, long dSize) = 0;
    virtual void OnAudioDecodeed(const char* pData, long dSize) = 0;
    // Every encoded video frame as received, on the owner's thread, before it
    // is queued for decoding (the recorder writes these).
    virtual void OnVideoReceived(const char* pData, long dSize) = 0;
    // A decoded picture, usually on the decode thread, with its width,
    // height, format and valid size set; the receiver owns pData and gives
    // it back to FrameBufferManager when done.
    virtual void OnVideoDecodeed(FrameBuffer* pData, long dSize, long width, long height) = 0;
    virtual void OnDeviceStateNotSynced() = 0;
    virtual void OnVideoConnectSuccess() = 0;
    // The stream's pictures (width x height) are larger than a frame buffer
    // of bufferBytes: none of them can be shown. Told once per stream, on the
    // decode thread; optional.
    virtual void OnPictureRefused(long width, long height, long bufferBytes)
    {
        Q_UNUSED(width);
        Q_UNUSED(height);
        Q_UNUSED(bufferBytes);
    }
    virtual ~IMediaClientSink() {}
};

// A media source as the camera client drives it.
class IMediaSource {
public:
    virtual bool Openn(IMediaSourceSink* sink, const QString& aaddress, int mediaflag, short port) = 0;
    virtual void Close() = 0;
    virtual void CloseMedia() = 0;
    // True when the media channels are being connected.
    virtual bool MediaConnect(bool on) = 0;
    virtual bool SendCommand(CPduBase& pdu) = 0;
    virtual bool SendAudioData(const char* data, long size) = 0;
    virtual bool SendVideoData(const char* data, long size, signed char kind) = 0;
    virtual ~IMediaSource() {}
};

// Incoming frame count and rate of one open video pipeline.
class PELORUS_EXPORT CVideoHelper {
public:
    CVideoHelper();
    // startMs: start of the first measurement on the monotonic clock of NowMs().
    explicit CVideoHelper(qint64 startMs);

    void AddaFrame();
    void AddaFrameAt(qint64 nowMs);
    void DelaFrame() { m_pending.fetchAndAddOrdered(-1); }
    int GetFps() const { return m_fps.loadAcquire(); }
    bool IsMoreVideo() const { return m_pending.loadAcquire() >= 3; }

    int Pending() const { return m_pending.loadAcquire(); }
    void SetPending(int n) { m_pending.storeRelease(n); }

    // Milliseconds on a monotonic clock.
    static qint64 NowMs();

private:
    QAtomicInt m_pending {0};
    QAtomicInt m_fps {20};
    qint64 m_counted = 0;
    qint64 m_startedMs;
};

class CMediaClient;

// Lives on the decode thread while it runs; each step goes through it.
class PELORUS_EXPORT CRunInThread : public QObject {
    Q_OBJECT
public:
    explicit CRunInThread(CMediaClient& client)
        : m_client(client)
    {
    }

public slots:
    void OnVideo4Decode(CRefBuff* buff);

private:
    CMediaClient& m_client;
};

class PELORUS_EXPORT CAudioDecoderSink : public IAudioDecoderSink {
public:
    explicit CAudioDecoderSink(CMediaClient& client)
        : m_client(client)
    {
    }
    void OnDecodeFrame(const char* data, long length) override;

private:
    CMediaClient& m_client;
};

class PELORUS_EXPORT CMediaClient : public QThread, public IMediaSource {
    Q_OBJECT
public:
    // Frames queued for decoding at most. A stream whose key frames never
    // come (or come too rarely for a slow decoder) would otherwise fill the
    // queue without bound; past this the queue is dropped and frames are
    // skipped up to the next key frame.
    static constexpr int MaxQueuedFrames = 64;

    CMediaClient(QObject* parent, IMediaClientSink* sink);
    ~CMediaClient() override;

    bool Openn(IMediaSourceSink* sink, const QString& aaddress, int mediaflag, short port) override;
    void Close() override;
    bool SendCommand(CPduBase& pdu) override = 0;
    bool SendAudioData(const char* data, long size) override;
    bool SendVideoData(const char* data, long size, signed char kind) override;
    virtual int GetFps() const;
    virtual bool IsConnected() const = 0;
    virtual void OnAudioReceived(const char* data, long size);
    virtual void OnVideoReceived(const char* data, long size);

    // The pool and queue of received frames (also for diagnostics).
    CMediaBuffer& MediaBuffer() { return m_mediaBuffer; }

signals:
    // Once per frame accepted into the decode queue, on the owner's thread.
    // The decode thread may already be working on the buffer: treat it as a
    // notice and connect directly.
    void onVideoReceived(CRefBuff* buff);

public slots:
    // One decode step: decodes the oldest queued frame (buff, the frame that
    // caused the step, is not needed for that and may be null).
    void OnVideo4Decode(CRefBuff* buff);
    void OnAudioDecodeed(const char* pData, long dSize);
    void OnVideoDecodeed(FrameBuffer* pData, long dSize, long width, long height);

protected:
    void run() override;

    // Makes the (not yet opened) video decoder for Openn; sources that bring a
    // decoder of their own override it. It is released with
    // IVideoDecoder::DeleteInstance like any other.
    virtual IVideoDecoder* CreateVideoDecoder();

    IMediaClientSink* m_clientSink;
    IMediaSourceSink* m_sourceSink = nullptr;
    QAtomicPointer<void> m_openThread;
    CMediaBuffer m_mediaBuffer;
    CVideoHelper* m_videoHelper = nullptr;
    IVideoDecoder* m_videoDecoder = nullptr;
    IAudioDecoder* m_audioDecoder = nullptr;
    CAudioDecoderSink* m_audioSink = nullptr;

private:
    // A frame that gave no picture: when its stream's pictures (from the
    // last sequence parameter set) do not fit a frame buffer of capacity
    // bytes, says so once per stream. Decode thread, m_decodeLock held.
    void noteUndecoded(const CRefBuff& frame, long capacity);
    void releaseVideo();
    void releaseAudio();
    // Empties the decode queue and forgets the steps owed for it; m_stepLock held.
    void dropQueued();

    // Lock order of the video path (every lock is a std::mutex, which
    // ThreadSanitizer follows); a lock is only ever taken after those left of it:
    //   m_decodeLock -> m_stepLock -> CMediaBuffer's lock
    //   m_decodeLock -> FrameBufferManager's lock
    //   m_decodeLock -> CameraClient's view lock -> FrameBufferManager's lock
    // The two pool locks are held alone: nothing else is locked under them.

    // Steps owed to the decode thread, one per accepted frame; guarded by
    // m_stepLock.
    std::mutex m_stepLock;
    std::condition_variable m_stepWake;
    int m_steps = 0;
    bool m_stop = false;
    bool m_runActive = false; // from start until run() leaves its loop
    std::condition_variable m_runExit;
    // Held by a decode step, and by whoever replaces or releases the decoder
    // or the frame counter.
    std::mutex m_decodeLock;
    // Owner's thread only: frames are queued only while the decode thread runs.
    bool m_running = false;
    // Owner's thread only: the queue overflowed; frames wait for a key frame.
    bool m_waitKey = false;
    // Guarded by m_decodeLock: the picture size of the stream's sequence
    // parameter set, and whether its refusal was told.
    long m_streamWidth = 0;
    long m_streamHeight = 0;
    bool m_pictureRefused = false;
};

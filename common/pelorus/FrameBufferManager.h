#pragma once
// Decoded pictures in large recycled buffers, handed out and taken back by one
// process-wide pool.
#include "ByteBuffer.h"
#include "CLoopList.h"
#include "pelorus_export.h"

#include <QImage>
#include <QSize>

#include <mutex>

class PELORUS_EXPORT FrameBuffer : public ByteBuffer {
public:
    static const unsigned DefaultCapacity = 10485760;

    explicit FrameBuffer(unsigned capacity = DefaultCapacity);

    QSize imageSize() const { return QSize(int(width), int(height)); }
    // A view on the buffer's bytes, valid while the buffer is held.
    QImage tmpImage() const;

    long width = 0;
    long height = 0;
    qint32 format = 0; // a QImage::Format value
    quint64 bufferId = 0;
};

typedef CLoopListNode<FrameBuffer> FrameBufferNode;

class PELORUS_EXPORT FrameBufferManager {
public:
    static FrameBufferManager* getInstance();
    static void freeInstance();

    FrameBuffer* getFreeBuffer();
    void freeBuffer(FrameBuffer* buffer);
    void InitBuffers(unsigned count);

    // Diagnostics: buffers waiting in the pool, and all buffers this pool made
    // that still exist (pooled or handed out).
    int FreeCount();
    int BufferCount();

    ~FrameBufferManager();

private:
    FrameBufferManager();
    FrameBufferManager(const FrameBufferManager&) = delete;
    FrameBufferManager& operator=(const FrameBufferManager&) = delete;

    CLoopList<FrameBuffer>* m_pool;
    // Guards the pool, m_made and muBufferId. Taken last: the decode step
    // holds CMediaClient's decode lock, a hand-over CameraClient's view lock
    // around it (lock order: mediaclient.h); nothing is locked under it.
    std::mutex m_lock;
    int m_made = 0;
};

extern PELORUS_EXPORT FrameBufferManager* mpMediaBuffer;
extern PELORUS_EXPORT quint64 muBufferId;

#pragma once
// Reference-counted byte buffers and the locked pool / video queue that the
// receiving thread and the decode thread share.
#include "CLoopList.h"
#include "quillon_export.h"

#include <QAtomicInt>
#include <QObject>
#include <QtGlobal>

#include <mutex>

class QUILLON_EXPORT CRefBuff {
public:
    CRefBuff() = default;
    explicit CRefBuff(int size);
    // Wraps memory that stays owned by the caller.
    CRefBuff(char* data, int size);
    // Virtual so that RelReference's delete is sound for pool nodes
    // (CLoopListNode<CRefBuff>) as well as for plain buffers.
    virtual ~CRefBuff();

    CRefBuff(const CRefBuff&) = delete;
    CRefBuff& operator=(const CRefBuff&) = delete;

    // Both return the new count; RelReference deletes the buffer when it
    // brings the count to 0 or below (the pointer is then dangling).
    int AddReference();
    int RelReference();
    int GetReference() const;

    // Drops the current bytes and allocates size fresh ones; length becomes 0.
    bool ResizeBufferLen(int size);

    bool IsUsed() const { return m_used; }
    void SetUsed(bool used) { m_used = used; }
    bool IsExternal() const { return m_external; }
    int GetCapacity() const { return capacity; }

    char* data = nullptr;
    int length = 0;

private:
    int capacity = 0;

public:
    // Frame kind: 'I' (73) key frame, 'P' (80) other; 0 when not set.
    int kind = 0;
    // Milliseconds since the epoch, set by the user (arrival time).
    qint64 time = 0;

private:
    QAtomicInt m_ref {0};
    bool m_external = false;
    bool m_used = false;
};

typedef CLoopListNode<CRefBuff> CRefBuffNode;

class CRefBufferList : public CLoopList<CRefBuff> {
};

class QUILLON_EXPORT CMediaBuffer : public QObject {
    Q_OBJECT
public:
    static constexpr long SmallBufferSize = 204800;
    static constexpr long LargeBufferMinSize = 1048576;

    explicit CMediaBuffer(QObject* parent = nullptr);
    ~CMediaBuffer() override;

    // A used buffer with capacity >= size, carrying the pool's reference. With
    // detached it is in no list until returned; otherwise it stays at the back
    // of its pool. Null only when memory cannot be had.
    CRefBuff* GetFreeBuff(long size, bool detached);
    // Returns a buffer of this pool; detached tells how it was taken. A buffer
    // that is free already is left as it is.
    bool DoFreeBuffer(CRefBuff* buffer, bool detached);
    // As DoFreeBuffer, for callers that already hold the mutex.
    bool InternalDoFreeBuffer(CRefBuff* buffer, bool detached);

    // Video queue: buffer must have been taken detached.
    bool AddVideoData(CRefBuff* buffer);
    CRefBuff* NextVideoData();
    void ClearVideoData();

    bool CheckBuffer();

    // Fixed arrays of plain (non-pool) buffers; no lock taken.
    static bool malcBuffer(CRefBuff** buffers, int n, unsigned int size);
    static void freeBuffer(CRefBuff** buffers, int n);
    static bool checkBuffer(CRefBuff** buffers, int n, bool release);

    // For tests and diagnostics: current list sizes (locked).
    int SmallPoolCount();
    int LargePoolCount();
    int VideoQueueCount();
    // Buffers this pool made that still exist (in a list or handed out), and
    // those of them waiting unused in the pools (locked).
    int BufferCount();
    int FreeCount();

private:
    CRefBufferList* poolFor(long capacity) { return capacity <= SmallBufferSize ? m_smallPool : m_largePool; }

    // Guards the three lists and m_made. Held alone, never while asking
    // for another lock; callers may hold CMediaClient's decode or step lock
    // (taken before this one).
    std::mutex m_mutex;
    CRefBufferList* m_largePool;
    CRefBufferList* m_smallPool;
    CRefBufferList* m_videoQueue;
    int m_made = 0;
};

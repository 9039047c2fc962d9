#include "mediabuffer.h"

#include <QDebug>

#include <climits>
#include <new>

CRefBuff::CRefBuff(int size)
{
    if (size < 0)
        size = 0;
    data = new (std::nothrow) char[size];
    if (data) {
        length = size;
        capacity = size;
    }
}

CRefBuff::CRefBuff(char* data_, int size)
    : data(data_)
    , length(size)
    , capacity(size)
    , m_external(true)
{
}

CRefBuff::~CRefBuff()
{
    if (!m_external)
        delete[] data;
}

int CRefBuff::AddReference()
{
    return m_ref.fetchAndAddOrdered(1) + 1;
}

int CRefBuff::RelReference()
{
    const int now = m_ref.fetchAndAddOrdered(-1) - 1;
    if (now <= 0)
        delete this;
    return now;
}

int CRefBuff::GetReference() const
{
    return m_ref.loadAcquire();
}

bool CRefBuff::ResizeBufferLen(int size)
{
    if (!m_external)
        delete[] data;
    // Foreign memory is let go, not freed; what we allocate now is our own.
    m_external = false;
    data = nullptr;
    length = 0;
    capacity = 0;
    if (size < 0)
        return false;
    data = new (std::nothrow) char[size];
    if (!data)
        return false;
    capacity = size;
    return true;
}

CMediaBuffer::CMediaBuffer(QObject* parent)
    : QObject(parent)
    , m_largePool(new CRefBufferList)
    , m_smallPool(new CRefBufferList)
    , m_videoQueue(new CRefBufferList)
{
    qDebug().nospace() << "CMediaBuffer::CMediaBuffer, create. parent=" << parent;
}

CMediaBuffer::~CMediaBuffer()
{
    qDebug() << "CMediaBuffer::~CMediaBuffer, delete.";
    delete m_largePool;
    delete m_smallPool;
    delete m_videoQueue;
}

CRefBuff* CMediaBuffer::GetFreeBuff(long size, bool detached)
{
    // Capacity is an int; such a request can never be satisfied.
    if (size > INT_MAX)
        return nullptr;

    std::lock_guard<std::mutex> lock(m_mutex);
    CRefBufferList* pool = size <= SmallBufferSize ? m_smallPool : m_largePool;

    CRefBuffNode* taken = nullptr;
    // Free buffers stand before used ones, so the first used one ends the search.
    for (CRefBuffNode* n = pool->Begin(); n != pool->Head() && !n->IsUsed(); n = n->Next()) {
        if (n->GetCapacity() >= size) {
            taken = pool->DetachNode(n);
            break;
        }
    }

    if (!taken) {
        const long capacity = size <= SmallBufferSize ? SmallBufferSize : qMax(size, LargeBufferMinSize);
        taken = new (std::nothrow) CRefBuffNode();
        if (!taken)
            return nullptr;
        if (!taken->ResizeBufferLen(int(capacity))) {
            delete taken;
            return nullptr;
        }
        taken->AddReference(); // the pool's own reference
        ++m_made;
    }

    if (!detached)
        pool->AppendNode(taken);
    taken->SetUsed(true);
    return taken;
}

bool CMediaBuffer::DoFreeBuffer(CRefBuff* buffer, bool detached)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return InternalDoFreeBuffer(buffer, detached);
}

bool CMediaBuffer::InternalDoFreeBuffer(CRefBuff* buffer, bool detached)
{
    if (!buffer)
        return true;
    // Every buffer this pool hands out is a list node.
    CRefBuffNode* node = static_cast<CRefBuffNode*>(buffer);
    // Free already (returned twice): linking it again would corrupt the pool.
    if (!node->IsUsed())
        return true;
    CRefBufferList* pool = poolFor(node->GetCapacity());
    node->SetUsed(false);
    if (!detached)
        pool->DetachNode(node);
    pool->PreAppendNode(node);
    return true;
}

bool CMediaBuffer::AddVideoData(CRefBuff* buffer)
{
    if (!buffer)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_videoQueue->AppendNode(static_cast<CRefBuffNode*>(buffer));
    return true;
}

CRefBuff* CMediaBuffer::NextVideoData()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_videoQueue->DetachNode(m_videoQueue->Begin());
}

void CMediaBuffer::ClearVideoData()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    while (CRefBuffNode* n = m_videoQueue->DetachNode(m_videoQueue->Begin()))
        InternalDoFreeBuffer(n, true);
}

bool CMediaBuffer::CheckBuffer()
{
    return true;
}

bool CMediaBuffer::malcBuffer(CRefBuff** buffers, int n, unsigned int size)
{
    if (size > unsigned(INT_MAX)) {
        for (int i = 0; i < n; ++i)
            buffers[i] = nullptr;
        return false;
    }
    const int bytes = int(size);
    bool ok = true;
    for (int i = 0; ok && i < n; ++i) {
        CRefBuff* b = new (std::nothrow) CRefBuff(bytes);
        if (!b || !b->data) {
            delete b;
            for (int j = i; j < n; ++j)
                buffers[j] = nullptr;
            ok = false;
            break;
        }
        b->AddReference();
        buffers[i] = b;
    }
    return ok;
}

void CMediaBuffer::freeBuffer(CRefBuff** buffers, int n)
{
    for (int i = 0; i < n; ++i) {
        if (buffers[i]) {
            buffers[i]->RelReference();
            buffers[i] = nullptr;
        }
    }
}

bool CMediaBuffer::checkBuffer(CRefBuff** buffers, int n, bool release)
{
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        CRefBuff* b = buffers[i];
        if (!b) {
            qDebug().nospace() << "CMediaBuffer::checkBuffer, buffs[" << i << "] is null";
            ok = false;
            continue;
        }
        const int ref = b->GetReference();
        if (ref == 1)
            continue;
        qDebug().nospace() << "CMediaBuffer::checkBuffer, buffs[" << i << "] ref need be 1. cur ref=" << ref;
        ok = false;
        // Don't leave a pointer to a buffer that the release deleted.
        if (release && b->RelReference() <= 0)
            buffers[i] = nullptr;
    }
    return ok;
}

int CMediaBuffer::SmallPoolCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_smallPool->ListCount();
}

int CMediaBuffer::LargePoolCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_largePool->ListCount();
}

int CMediaBuffer::VideoQueueCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_videoQueue->ListCount();
}

int CMediaBuffer::BufferCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_made;
}

int CMediaBuffer::FreeCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (CRefBufferList* pool : {m_smallPool, m_largePool}) {
        for (CRefBuffNode* b = pool->Begin(); b && b != pool->Head(); b = b->Next()) {
            if (!b->IsUsed())
                ++n;
        }
    }
    return n;
}

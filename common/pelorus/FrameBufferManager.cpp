#include "FrameBufferManager.h"


FrameBufferManager* mpMediaBuffer = nullptr;
quint64 muBufferId = 0;

FrameBuffer::FrameBuffer(unsigned capacity)
    : ByteBuffer(capacity)
{
}

QImage FrameBuffer::tmpImage() const
{
    if (!GetBuffer() || width <= 0 || height <= 0 || 4ULL * quint64(width) * quint64(height) > GetCapacity())
        return QImage();
    return QImage(reinterpret_cast<const uchar*>(GetBuffer()), int(width), int(height), int(width) * 4,
                  QImage::Format_RGB32);
}

FrameBufferManager* FrameBufferManager::getInstance()
{
    if (!mpMediaBuffer)
        mpMediaBuffer = new FrameBufferManager();
    return mpMediaBuffer;
}

void FrameBufferManager::freeInstance()
{
    FrameBufferManager* m = mpMediaBuffer;
    mpMediaBuffer = nullptr;
    delete m;
}

FrameBufferManager::FrameBufferManager()
    : m_pool(new CLoopList<FrameBuffer>())
{
    InitBuffers(3);
}

FrameBufferManager::~FrameBufferManager()
{
    if (mpMediaBuffer == this)
        mpMediaBuffer = nullptr;
    delete m_pool;
}

void FrameBufferManager::InitBuffers(unsigned count)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_made -= m_pool->ListCount();
    m_pool->ClearList();
    for (unsigned i = 0; i < count; ++i)
        m_pool->AppendNode(new FrameBufferNode());
    m_made += int(count);
}

FrameBuffer* FrameBufferManager::getFreeBuffer()
{
    std::lock_guard<std::mutex> lock(m_lock);
    FrameBufferNode* node = m_pool->DetachNode(m_pool->Begin());
    if (!node) {
        node = new FrameBufferNode();
        ++m_made;
    }
    node->bufferId = ++muBufferId;
    return node;
}

void FrameBufferManager::freeBuffer(FrameBuffer* buffer)
{
    if (!buffer)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    // Every buffer this pool hands out is a list node.
    FrameBufferNode* node = static_cast<FrameBufferNode*>(buffer);
    if (node->IsLinked())
        return; // already back in the pool
    m_pool->AppendNode(node);
}

int FrameBufferManager::FreeCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pool->ListCount();
}

int FrameBufferManager::BufferCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_made;
}

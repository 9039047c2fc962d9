/*
 * Owns a heap block together with its capacity, a valid size and a read cursor. InitBuffer is the
 * one place that allocates; it frees the old block first, so earlier pointers into the buffer
 * become invalid. OutputWithPos reads sequentially by moving the cursor, while the comparisons
 * work on the block itself.
 */
#include "ByteBuffer.h"

#include <cstring>

ByteBuffer::ByteBuffer(unsigned size)
{
    if (size != 0)
        InitBuffer(size);
}

ByteBuffer::ByteBuffer(ByteBuffer& other)
{
    *this = other;
}

ByteBuffer::ByteBuffer(void* src, unsigned size)
{
    ReadMemory(src, size);
}

ByteBuffer::~ByteBuffer()
{
    ReleaseBuffer();
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other)
{
    // Without this check InitBuffer would free the source before it is copied.
    if (this == &other)
        return *this;
    if (other.m_data) {
        InitBuffer(other.m_capacity);
        std::memcpy(m_data, other.m_data, other.m_capacity);
    } else {
        ReleaseBuffer();
    }
    return *this;
}

bool ByteBuffer::InitBuffer(unsigned size)
{
    ReleaseBuffer();
    // Two spare zero bytes keep the content usable as a NUL-terminated string.
    m_data = new char[size_t(size) + 2];
    std::memset(m_data, 0, size_t(size) + 2);
    m_capacity = size;
    m_validSize = size;
    m_readPos = m_data;
    return true;
}

bool ByteBuffer::ReadMemory(const void* src, unsigned size)
{
    if (!src)
        return false;
    if (size != 0) {
        // A block of matching capacity is reused rather than reallocated.
        if (!m_data || size != m_capacity)
            InitBuffer(size);
        std::memcpy(m_data, src, size);
    } else if (m_data) {
        // Size 0 with an existing block means filling all of it, so src must provide m_capacity
        // bytes.
        std::memcpy(m_data, src, m_capacity);
    } else {
        InitBuffer(0);
    }
    return true;
}

bool ByteBuffer::ReleaseBuffer()
{
    delete[] m_data;
    m_data = nullptr;
    m_capacity = 0;
    m_validSize = 0;
    m_readPos = nullptr;
    return true;
}

unsigned ByteBuffer::OutputWithPos(void* dst, unsigned n, const unsigned* pos)
{
    if (!m_data || m_capacity == 0 || !dst)
        return 0;
    // Zero asks for everything up to the end.
    if (n == 0)
        n = m_capacity;
    if (pos) {
        // A position beyond the end reads nothing rather than pointing outside.
        m_readPos = m_data + (*pos < m_capacity ? *pos : m_capacity);
    }
    char* const end = m_data + m_capacity;
    if (m_readPos >= end)
        return 0;
    const size_t left = size_t(end - m_readPos);
    // Short reads are cut: with capacity 10, position 8 and n of 5, 2 bytes are copied and the
    // next sequential read returns 0.
    if (n >= left) {
        std::memcpy(dst, m_readPos, left);
        m_readPos = end;
        return unsigned(left);
    }
    std::memcpy(dst, m_readPos, n);
    m_readPos += n;
    return n;
}

bool ByteBuffer::operator==(const ByteBuffer& other) const
{
    if (this == &other)
        return true;
    if (m_capacity != other.m_capacity)
        return false;
    // Both capacities can be 0 here while only one side has a block; those two count as different.
    if (!m_data || !other.m_data)
        return !m_data && !other.m_data;
    return std::memcmp(m_data, other.m_data, m_capacity) == 0;
}

bool ByteBuffer::operator==(const char* text) const
{
    if (!m_data || !text)
        return false;
    // Compares up to the first NUL, which the spare zero bytes guarantee to exist.
    return std::strcmp(m_data, text) == 0;
}

unsigned ByteBuffer::SetValidString(unsigned n)
{
    if (n < m_capacity)
        m_validSize = n;
    return m_validSize;
}

unsigned ByteBuffer::SetValidSize(unsigned n)
{
    // Too large a value is clamped here, whereas SetValidString ignores it and keeps the previous
    // size.
    m_validSize = n < m_capacity ? n : m_capacity;
    return m_validSize;
}

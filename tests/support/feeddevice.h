#pragma once
// A sequential QIODevice fed by hand: bytes appended with feed() are read by
// whoever reads the device, in as many chunks as the feeder likes. Its store
// is reserved up front so that feeding and reading allocate nothing.
#include <QIODevice>

#include <cstring>
#include <vector>

class FeedDevice : public QIODevice {
public:
    explicit FeedDevice(size_t capacity = 4u << 20) : m_store(capacity) {}

    // Opened outside the constructor, where isSequential() is already ours.
    bool start() { return open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return qint64(m_end - m_begin) + QIODevice::bytesAvailable(); }

    // Appends what fits; returns the number of bytes taken.
    size_t feed(const char* data, size_t size)
    {
        if (m_begin == m_end)
            m_begin = m_end = 0;
        if (m_end + size > m_store.size() && m_begin > 0) {
            std::memmove(m_store.data(), m_store.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        const size_t n = std::min(size, m_store.size() - m_end);
        if (n)
            std::memcpy(m_store.data() + m_end, data, n);
        m_end += n;
        return n;
    }
    void clear() { m_begin = m_end = 0; }
    size_t feed(const QByteArray& bytes) { return feed(bytes.constData(), size_t(bytes.size())); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const size_t n = std::min(size_t(maxSize), m_end - m_begin);
        if (n)
            std::memcpy(data, m_store.data() + m_begin, n);
        m_begin += n;
        return qint64(n);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::vector<char> m_store;
    size_t m_begin = 0;
    size_t m_end = 0;
};

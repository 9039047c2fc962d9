#pragma once
// Plain byte buffer with a capacity, a valid size and a read cursor.
#include "pelorus_export.h"

#include <QtGlobal>

class PELORUS_EXPORT ByteBuffer {
public:
    explicit ByteBuffer(unsigned size = 0);
    ByteBuffer(ByteBuffer& other);
    ByteBuffer(void* src, unsigned size);
    ~ByteBuffer();

    ByteBuffer& operator=(const ByteBuffer& other);

    bool InitBuffer(unsigned size);
    bool ReadMemory(const void* src, unsigned size);
    bool ReleaseBuffer();
    // Copies up to n bytes (0: the capacity) from the read position, which
    // *pos resets first when given; returns the count copied.
    unsigned OutputWithPos(void* dst, unsigned n = 0, const unsigned* pos = nullptr);

    bool operator==(const ByteBuffer& other) const;
    bool operator==(const char* text) const;

    unsigned SetValidString(unsigned n);
    unsigned SetValidSize(unsigned n);
    unsigned GetValidSize() const { return m_validSize; }
    unsigned GetCapacity() const { return m_capacity; }
    char* GetBuffer() const { return m_data; }
    operator char*() const { return m_data; }

private:
    char* m_data = nullptr;
    quint32 m_capacity = 0;
    quint32 m_validSize = 0;
    char* m_readPos = nullptr;
};

#pragma once
// A small typed variant for device-state properties. Each value type has one
// constant descriptor (DestructorFn<T>) that creates, copies, compares and
// destroys values of that type; values of one type share it.
#include "orvexcommon_export.h"

#include <cstring>
#include <type_traits>
#include <typeinfo>

class DestructorBase {
public:
    virtual ~DestructorBase() = default;
    // Allocates a copy of *source and stores its address in slot.
    virtual void createWithValue(void*& slot, void* source) const = 0;
    virtual void doDestroy(void* value) const = 0;
    virtual const char* getTypeName() const = 0;
    virtual bool isTypeOf(const char* name) const = 0;
    virtual bool compare(void* a, void* b) const = 0;
    // Assigns *source to the value at slot, in place.
    virtual void setValue(void*& slot, void* source) const = 0;
};

template <typename T>
class DestructorFn : public DestructorBase {
public:
    static T* convert(void* p) { return static_cast<T*>(p); }
    static const T* convertData(void* p) { return static_cast<const T*>(p); }

    void createWithValue(void*& slot, void* source) const override { slot = new T(*convertData(source)); }
    void doDestroy(void* value) const override { delete convert(value); }
    const char* getTypeName() const override { return typeid(T).name(); }
    // By name, so descriptors instantiated in different libraries still match.
    bool isTypeOf(const char* name) const override
    {
        const char* own = getTypeName();
        return name && (name == own || std::strcmp(name, own) == 0);
    }
    bool compare(void* a, void* b) const override { return *convertData(a) == *convertData(b); }
    void setValue(void*& slot, void* source) const override { *convert(slot) = *convertData(source); }
};

template <typename T>
const DestructorBase* getDestructorFnInstance()
{
    static const DestructorFn<T> instance;
    return &instance;
}

class ORVEXCOMMON_EXPORT ObjectValue {
    template <typename T>
    using NotObjectValue = std::enable_if_t<!std::is_same<std::decay_t<T>, ObjectValue>::value, int>;

public:
    ObjectValue() = default;
    ObjectValue(const ObjectValue& o);
    template <typename T, NotObjectValue<T> = 0>
    ObjectValue(const T& v)
        : m_value(new T(v))
        , m_type(getDestructorFnInstance<T>())
    {
    }
    ~ObjectValue() { setNull(); }

    bool isNull() const { return m_value == nullptr; }
    void setNull();

    template <typename T, NotObjectValue<T> = 0>
    ObjectValue& operator=(const T& v)
    {
        const DestructorBase* type = getDestructorFnInstance<T>();
        if (m_type && m_type->isTypeOf(type->getTypeName())) {
            *static_cast<T*>(m_value) = v;
            return *this;
        }
        // Copy first: v may live inside the value being replaced.
        void* copy = new T(v);
        setNull();
        m_value = copy;
        m_type = type;
        return *this;
    }

    ObjectValue& operator=(const ObjectValue& o);

    // Same type (by name) and equal values; a null value equals only another null value.
    bool operator==(const ObjectValue& o) const;
    bool operator!=(const ObjectValue& o) const { return !(*this == o); }

    // True when type and the own descriptor carry the same type name.
    bool isTypeOf(const DestructorBase* type) const;
    template <typename T>
    bool isType() const
    {
        return isTypeOf(getDestructorFnInstance<T>());
    }

    template <typename T, NotObjectValue<T> = 0>
    bool operator==(const T& v) const
    {
        return isType<T>() && *static_cast<const T*>(m_value) == v;
    }
    template <typename T, NotObjectValue<T> = 0>
    bool operator!=(const T& v) const
    {
        return !(*this == v);
    }

    // The held value as T, unchecked: callers know the type from the property table.
    template <typename T>
    T& data() const
    {
        return *static_cast<T*>(m_value);
    }
    template <typename T>
    T* ptr() const
    {
        return static_cast<T*>(m_value);
    }

    const DestructorBase* typeDescriptor() const { return m_type; }

private:
    void* m_value = nullptr;
    const DestructorBase* m_type = nullptr;
};

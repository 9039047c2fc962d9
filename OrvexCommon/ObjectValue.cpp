#include "ObjectValue.h"

ObjectValue::ObjectValue(const ObjectValue& o)
{
    if (o.m_type) {
        o.m_type->createWithValue(m_value, o.m_value);
        m_type = o.m_type;
    }
}

void ObjectValue::setNull()
{
    if (m_type && m_value)
        m_type->doDestroy(m_value);
    m_value = nullptr;
    m_type = nullptr;
}

ObjectValue& ObjectValue::operator=(const ObjectValue& o)
{
    if (this == &o)
        return *this;
    if (!o.m_type) {
        setNull();
        return *this;
    }
    if (isTypeOf(o.m_type)) {
        m_type->setValue(m_value, o.m_value);
        return *this;
    }
    void* copy = nullptr;
    o.m_type->createWithValue(copy, o.m_value);
    setNull();
    m_value = copy;
    m_type = o.m_type;
    return *this;
}

bool ObjectValue::operator==(const ObjectValue& o) const
{
    if (!m_type || !o.m_type)
        return !m_type && !o.m_type;
    return isTypeOf(o.m_type) && m_type->compare(m_value, o.m_value);
}

bool ObjectValue::isTypeOf(const DestructorBase* type) const
{
    if (!m_type || !type)
        return false;
    return type == m_type || type->isTypeOf(m_type->getTypeName());
}

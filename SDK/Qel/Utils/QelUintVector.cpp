/*
 * Instantiates the two unsigned vectors and gives them set-like add and remove, plus a membership
 * test for QelUint, with one linear search behind them.
 */
#include "QelUintVector.h"

#include "QelVectorT.h"

QEL_VECTOR_DEFINE(QelUint)
QEL_VECTOR_DEFINE(QelUint16)

namespace
{
// Returns a pointer to the first match, or null rather than the end position, so callers can test
// it directly. The const on v covers the begin pointer, not the elements behind it, which is why
// the Remove functions can hand the result on to Erase.
template <class V, class T> T* FindValue(const V* v, T value)
{
    for (T* p = v->begin; p != v->end; ++p)
        if (*p == value)
            return p;
    return nullptr;
}
} // namespace

bool QelUintVectorAdd(QelVector_QelUint* v, QelUint value, bool unique)
{
    QEL_ASSERT(v);
    if (unique && FindValue(v, value))
        return true;
    return QelVector_QelUintPushBack(v, &value);
}

bool QelUintVectorRemove(QelVector_QelUint* v, QelUint value)
{
    QEL_ASSERT(v);
    QelUint* p = FindValue(v, value);
    if (!p)
        return false;
    QelVector_QelUintErase(v, p);
    return true;
}

bool QelUintVectorIsAMember(const QelVector_QelUint* v, QelUint value)
{
    return FindValue(v, value) != nullptr;
}

bool QelUint16VectorAdd(QelVector_QelUint16* v, QelUint16 value, bool unique)
{
    QEL_ASSERT(v);
    if (unique && FindValue(v, value))
        return true;
    return QelVector_QelUint16PushBack(v, &value);
}

bool QelUint16VectorRemove(QelVector_QelUint16* v, QelUint16 value)
{
    QEL_ASSERT(v);
    QelUint16* p = FindValue(v, value);
    if (!p)
        return false;
    QelVector_QelUint16Erase(v, p);
    return true;
}

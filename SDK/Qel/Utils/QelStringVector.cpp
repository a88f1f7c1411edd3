/*
 * Instantiates the string vector and its algorithms, then adds set-like operations that scan from
 * begin to end, so their cost grows with the element count. Adding by C string goes through a
 * temporary QelString to the QelString form, while removing by QelString goes through the C string
 * form.
 */
#include "QelStringVector.h"

#include "QelAlgorithmT.h"
#include "QelVectorT.h"

QEL_VECTOR_DEFINE(QelString)
QEL_VECTOR_DEFINE_LESS(QelString)

QEL_ALGORITHM_SORT_DEFINE(QelVector, QelString, QelStringLess)
QEL_ALGORITHM_UNIQUE_DEFINE(QelVector, QelString, QelStringEqual)
QEL_ALGORITHM_REMOVE_IF_DEFINE(QelVector, QelString)
QEL_ALGORITHM_FIND_DEFINE(QelVector, QelString)

bool QelStringVectorAdd(QelVector_QelString* v, const QelString* s, bool unique)
{
    QEL_ASSERT(v);
    if (unique && QelStringVectorIsAMember(v, s))
        return true;
    return QelVector_QelStringPushBack(v, s);
}

bool QelStringVectorAddCStr(QelVector_QelString* v, const char* s, bool unique)
{
    QEL_ASSERT(v);
    QelString temporary;
    // The temporary draws on the vector's own allocator; if it cannot be built, the vector has not
    // been touched yet.
    if (!QelStringConstructCStr(&temporary, s, v->allocator))
        return false;
    bool added = QelStringVectorAdd(v, &temporary, unique);
    QelStringDestruct(&temporary);
    return added;
}

bool QelStringVectorRemove(QelVector_QelString* v, const QelString* s)
{
    return QelStringVectorRemoveCStr(v, QelStringGetCStr(s));
}

bool QelStringVectorRemoveCStr(QelVector_QelString* v, const char* s)
{
    QEL_CONTAINER_ASSERT_("v && s", v && s);
    for (QelString* p = v->begin; p != v->end; ++p)
    {
        if (QelStringEqualCStr(p, s))
        {
            // Erasing changes the range being walked, so the loop ends here rather than go on with
            // p.
            QelVector_QelStringErase(v, p);
            return true;
        }
    }
    return false;
}

bool QelStringVectorIsAMember(const QelVector_QelString* v, const QelString* s)
{
    for (const QelString* p = v->begin; p != v->end; ++p)
        if (QelStringEqual(p, s))
            return true;
    return false;
}

bool QelStringVectorIsAMemberCStr(const QelVector_QelString* v, const char* s)
{
    for (const QelString* p = v->begin; p != v->end; ++p)
        if (QelStringEqualCStr(p, s))
            return true;
    return false;
}

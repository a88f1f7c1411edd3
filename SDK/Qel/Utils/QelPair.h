#pragma once
// QelPair_<A>__<B>: two members stored inline, first then second (see
// QelContainer.h for the pattern). QEL_PAIR_DECLARE(A, B) in a header,
// QEL_PAIR_DEFINE(A, B) (from QelPairT.h) in one .cpp. A pair is itself an
// element type, so its functions follow the element contract.
#include "QelContainer.h"

#define QEL_PAIR_DECLARE(A, B)                                                                     \
    struct QelPair_##A##__##B                                                                      \
    {                                                                                              \
        A first;                                                                                   \
        B second;                                                                                  \
    };                                                                                             \
    QelPair_##A##__##B* QelPair_##A##__##B##Construct(QelPair_##A##__##B* p, const A* first,       \
                                                      const B* second);                            \
    QelPair_##A##__##B* QelPair_##A##__##B##ConstructCopy(QelPair_##A##__##B* p,                   \
                                                          const QelPair_##A##__##B* other);        \
    void QelPair_##A##__##B##Destruct(QelPair_##A##__##B* p);                                      \
    QelPair_##A##__##B* QelPair_##A##__##B##Assign(QelPair_##A##__##B* p,                          \
                                                   const QelPair_##A##__##B* other);               \
    bool QelPair_##A##__##B##Swap(QelPair_##A##__##B* p, QelPair_##A##__##B* q);                   \
    bool QelPair_##A##__##B##Equal(const QelPair_##A##__##B* p, const QelPair_##A##__##B* q);      \
    bool QelPair_##A##__##B##Less(const QelPair_##A##__##B* p, const QelPair_##A##__##B* q);       \
    inline void QelPair_##A##__##B##Dump(const QelPair_##A##__##B*) {}

/*
 * Builds the functions of one pair type out of the element functions of its two members.
 * QEL_PAIR_DEFINE wraps those of A and B in two ops structs, instantiates QelPairT with them and
 * defines the free functions of the pair as forwards to it. Construction is all or nothing, and
 * comparison looks at first before second. The engine keeps no state of its own, so the pairs
 * passed in are all it touches.
 */
#pragma once
// The pair engine. Include only in the .cpp that generates instances with
// QEL_PAIR_DEFINE(A, B).
#include "QelPair.h"

// P is the pair struct; OpsA and OpsB supply Type, ConstructCopy, Destruct, Assign, Equal and Less
// for first and second. The engine handles the members only through these ops and uses no C++
// operators of the element types itself.
template <class P, class OpsA, class OpsB> struct QelPairT
{
    typedef typename OpsA::Type A;
    typedef typename OpsB::Type B;

    static P* Construct(P* p, const A* first, const B* second)
    {
        // A null result signals failure. Nothing has been built yet, so there is nothing to undo.
        if (!OpsA::ConstructCopy(&p->first, first))
            return nullptr;
        if (!OpsB::ConstructCopy(&p->second, second))
        {
            // first is already built, but the caller gets null and so has no pair to destruct.
            // Without this call, whatever first owns would leak.
            OpsA::Destruct(&p->first);
            return nullptr;
        }
        return p;
    }
    static P* ConstructCopy(P* p, const P* other)
    {
        // Goes through Construct so that a failing copy of second also takes back first.
        return Construct(p, &other->first, &other->second);
    }
    static void Destruct(P* p)
    {
        // Both members must be alive: a pair whose construction returned null must not come here,
        // as its first is already destructed or was never built.
        OpsA::Destruct(&p->first);
        OpsB::Destruct(&p->second);
    }
    // A failed member assignment is not reported (the member keeps a valid
    // value of its own).
    static P* Assign(P* p, const P* other)
    {
        // Works on live members, so p must have been constructed before; raw memory needs
        // ConstructCopy instead.
        OpsA::Assign(&p->first, &other->first);
        OpsB::Assign(&p->second, &other->second);
        return p;
    }
    // Through a temporary copy of p; when that copy cannot be made nothing
    // changes and the result is false.
    static bool Swap(P* p, P* q)
    {
        // A self-swap succeeds at once, without a copy that could fail.
        if (p == q)
            return true;
        // Raw storage with the alignment of P, because ConstructCopy builds the pair in place and
        // Destruct ends it by hand.
        alignas(P) unsigned char raw[sizeof(P)];
        P* t = reinterpret_cast<P*>(raw);
        if (!ConstructCopy(t, p))
            return false;
        // p may be overwritten first only because t holds its old value. With p = (1, 2) and q =
        // (3, 4), t is (1, 2), p becomes (3, 4) and then q becomes (1, 2).
        Assign(p, q);
        Assign(q, t);
        // The compiler sees only a byte array and runs no destructor for t, so its members are
        // released here.
        Destruct(t);
        return true;
    }
    static bool Equal(const P* p, const P* q)
    {
        return OpsA::Equal(&p->first, &q->first) && OpsB::Equal(&p->second, &q->second);
    }
    static bool Less(const P* p, const P* q)
    {
        // first decides alone when it is smaller: (1, 9) is less than (2, 0).
        if (OpsA::Less(&p->first, &q->first))
            return true;
        // On a tie second decides, so (1, 2) is less than (1, 5). For (2, 0) against (1, 9) both
        // tests on first fail and second is not looked at. This needs an Equal that agrees with
        // Less.
        return OpsA::Equal(&p->first, &q->first) && OpsB::Less(&p->second, &q->second);
    }
};

#define QEL_PAIR_DEFINE(A, B)                                                                      \
    namespace                                                                                      \
    {                                                                                              \
    QEL_ELEMENT_OPS_(QelPairOpsA_##A##__##B, A)                                                    \
    QEL_ELEMENT_OPS_(QelPairOpsB_##A##__##B, B)                                                    \
    typedef QelPairT<QelPair_##A##__##B, QelPairOpsA_##A##__##B, QelPairOpsB_##A##__##B>           \
        QelPairEngine_##A##__##B;                                                                  \
    }                                                                                              \
    QelPair_##A##__##B* QelPair_##A##__##B##Construct(QelPair_##A##__##B* p, const A* first,       \
                                                      const B* second)                             \
    {                                                                                              \
        return QelPairEngine_##A##__##B::Construct(p, first, second);                              \
    }                                                                                              \
    QelPair_##A##__##B* QelPair_##A##__##B##ConstructCopy(QelPair_##A##__##B* p,                   \
                                                          const QelPair_##A##__##B* other)         \
    {                                                                                              \
        return QelPairEngine_##A##__##B::ConstructCopy(p, other);                                  \
    }                                                                                              \
    void QelPair_##A##__##B##Destruct(QelPair_##A##__##B* p)                                       \
    {                                                                                              \
        QelPairEngine_##A##__##B::Destruct(p);                                                     \
    }                                                                                              \
    QelPair_##A##__##B* QelPair_##A##__##B##Assign(QelPair_##A##__##B* p,                          \
                                                   const QelPair_##A##__##B* other)                \
    {                                                                                              \
        return QelPairEngine_##A##__##B::Assign(p, other);                                         \
    }                                                                                              \
    bool QelPair_##A##__##B##Swap(QelPair_##A##__##B* p, QelPair_##A##__##B* q)                    \
    {                                                                                              \
        return QelPairEngine_##A##__##B::Swap(p, q);                                               \
    }                                                                                              \
    bool QelPair_##A##__##B##Equal(const QelPair_##A##__##B* p, const QelPair_##A##__##B* q)       \
    {                                                                                              \
        return QelPairEngine_##A##__##B::Equal(p, q);                                              \
    }                                                                                              \
    bool QelPair_##A##__##B##Less(const QelPair_##A##__##B* p, const QelPair_##A##__##B* q)        \
    {                                                                                              \
        return QelPairEngine_##A##__##B::Less(p, q);                                               \
    }

/*
 * Implements the vector operations once, as static functions over a record of pointers, and stamps
 * out the named functions of each element type from them. Growing operations fill a new block
 * through AllocateBlock and CopyRange, then drop the old one with Release and take over the new
 * one with Install, so a failure before Release leaves the vector intact. Operations with enough
 * room work in place by shifting elements and constructing into raw slots. Throughout, slots below
 * end hold live elements and slots from end to limit are raw, and an element function must only
 * meet the kind of slot it expects.
 */
#pragma once
// The vector engine. Include only in the .cpp that generates instances with
// QEL_VECTOR_DEFINE(T). V is any record with the fields allocator, begin,
// end and limit (the heap reuses it); Ops binds the element functions.
#include <cstdint>
#include <cstring>

#include "QelVector.h"

// There is no engine object: all state lives in the V that is passed in. V must be default
// constructible and copyable as a plain record, because InsertRange declares a local one and Swap
// exchanges two by assignment.
template <class V, class Ops> struct QelVectorT
{
    typedef typename Ops::Type T;

    // A vector without a block gives 0 here, since the difference of two null pointers is 0 in
    // C++; the same holds for Capacity.
    static QelSizeT Size(const V* v) { return static_cast<QelSizeT>(v->end - v->begin); }
    static QelSizeT Capacity(const V* v) { return static_cast<QelSizeT>(v->limit - v->begin); }

    // n > 0; null when the byte count overflows or the allocator refuses.
    static T* AllocateBlock(QelAllocator* a, QelSizeT n)
    {
        // Dividing the limit instead of multiplying n keeps the test itself from overflowing. With
        // a 32-bit size_t and 8-byte elements the largest n accepted is 536870911.
        if (n > SIZE_MAX / sizeof(T))
            return nullptr;
        // The byte count passed here has to be repeated when the block is freed, which is why
        // FreeBlock takes an element count and callers hand it the capacity, not the size.
        return static_cast<T*>(QelAllocatorAllocate(a, n * sizeof(T)));
    }
    // Expects raw slots: the elements must have been destroyed before. A null block is accepted,
    // which covers vectors that never allocated and the failure path of Swap.
    static void FreeBlock(QelAllocator* a, T* block, QelSizeT n)
    {
        if (block)
            QelAllocatorDeallocate(a, block, n * sizeof(T));
    }
    // Destroys [first, last) from the last element down, the reverse of the order in which
    // CopyRange and CopyN construct. An empty range, including a pair of null pointers, does
    // nothing.
    static void DestroyBackward(T* first, T* last)
    {
        while (last != first)
            Ops::Destruct(--last);
    }
    // Copies [first, last) into raw slots at dst; on failure the copies made
    // so far are destroyed again.
    static bool CopyRange(T* dst, const T* first, const T* last)
    {
        // Decided at compile time: element types that Ops marks as bitwise are copied as one run
        // of bytes, and the element loop with its failure path is not generated for them.
        if constexpr (Ops::Bitwise())
        {
            // An empty vector has null pointers, and memcpy must not be given null even for zero
            // bytes.
            if (first != last)
                memcpy(static_cast<void*>(dst), first,
                       static_cast<size_t>(last - first) * sizeof(T));
            return true;
        }
        // d marks the end of the copies made so far, so [dst, d) is exactly what has to be undone
        // on failure.
        T* d = dst;
        for (; first != last; ++first, ++d)
        {
            if (!Ops::ConstructCopy(d, first))
            {
                // The slot at d itself was not constructed and is left out of the cleanup. The
                // block stays with the caller, who has to free it.
                DestroyBackward(dst, d);
                return false;
            }
        }
        return true;
    }
    // Fills n raw slots with copies of one value. The value is read again for each slot, so it
    // must stay alive and in place during the whole loop.
    static bool CopyN(T* dst, QelSizeT n, const T* value)
    {
        for (QelSizeT i = 0; i < n; ++i)
        {
            if (!Ops::ConstructCopy(dst + i, value))
            {
                // Only the i slots before the failed one hold elements, so the target is entirely
                // raw again when false is returned.
                DestroyBackward(dst, dst + i);
                return false;
            }
        }
        return true;
    }
    // Moving an element inside its own block; the operations that shift
    // elements take these copies to succeed.
    static void Relocate(T* target, T* source)
    {
        // The target must be a raw slot, since nothing is destroyed there first. Afterwards the
        // roles are exchanged: target holds the element and source is raw, ready to be the target
        // of the next move.
        T* copied = Ops::ConstructCopy(target, source);
        // The result is asserted, not returned: halfway through a shift the elements are spread
        // over two positions and the callers have no path for reporting a failed move.
        QEL_CONTAINER_ASSERT_("ConstructCopy(target, source) != NULL", copied != nullptr);
        Ops::Destruct(source);
    }
    static bool Inside(const V* v, const T* p)
    {
        // The addresses are compared as integers because ordering pointers into different arrays
        // with < is unspecified. The upper bound is limit, not end, so spare slots count as inside
        // too. A vector without a block contains nothing, as both bounds are null.
        return reinterpret_cast<uintptr_t>(p) >= reinterpret_cast<uintptr_t>(v->begin) &&
               reinterpret_cast<uintptr_t>(p) < reinterpret_cast<uintptr_t>(v->limit);
    }
    // Returns the vector to the state without a block but keeps its allocator, so a new block can
    // be installed or the vector used again.
    static void Release(V* v)
    {
        DestroyBackward(v->begin, v->end);
        // Capacity is derived from limit and begin, so the block has to be freed before the
        // pointers are cleared on the next line.
        FreeBlock(v->allocator, v->begin, Capacity(v));
        v->begin = v->end = v->limit = nullptr;
    }
    // Takes ownership of a block whose first size slots are already constructed. It neither
    // destroys nor frees what the vector held, so the caller must have emptied the fields with
    // Release or ConstructDefault first.
    static void Install(V* v, T* block, QelSizeT size, QelSizeT capacity)
    {
        v->begin = block;
        v->end = block + size;
        v->limit = block + capacity;
    }

    // Constructors.
    static V* ConstructDefault(V* v, QelAllocator* allocator)
    {
        v->allocator = allocator;
        v->begin = v->end = v->limit = nullptr;
        return v;
    }
    // Builds n copies of value in a block of exactly n slots, so the next append has to grow.
    // Returns v, or null on failure.
    static V* ConstructN(V* v, QelSizeT n, const T* value, QelAllocator* allocator)
    {
        // Setting the fields first means that a failure below leaves a valid empty vector behind,
        // not undefined pointers.
        ConstructDefault(v, allocator);
        // AllocateBlock requires n > 0, so an empty result keeps the null pointers and does not
        // call the allocator.
        if (n == 0)
            return v;
        T* block = AllocateBlock(allocator, n);
        if (!block)
            return nullptr;
        // CopyN has already destroyed its partial copies when it fails, so only the block remains
        // to be freed.
        if (!CopyN(block, n, value))
        {
            FreeBlock(allocator, block, n);
            return nullptr;
        }
        Install(v, block, n, n);
        return v;
    }
    static V* ConstructRange(V* v, const T* first, const T* last, QelAllocator* allocator)
    {
        // The order has to hold before the distance is cast to a count; a reversed range would not
        // give a usable n.
        QEL_CONTAINER_ASSERT_("first <= last", first <= last);
        ConstructDefault(v, allocator);
        QelSizeT n = static_cast<QelSizeT>(last - first);
        if (n == 0)
            return v;
        // The capacity is exactly the length of the range, with no spare slots.
        T* block = AllocateBlock(allocator, n);
        if (!block)
            return nullptr;
        if (!CopyRange(block, first, last))
        {
            FreeBlock(allocator, block, n);
            return nullptr;
        }
        Install(v, block, n, n);
        return v;
    }
    // The copy shares the allocator of other. It is sized by the elements of other and not by its
    // capacity: copying a vector with 3 elements in 8 slots gives one with 3 slots.
    static V* ConstructCopy(V* v, const V* other)
    {
        return ConstructRange(v, other->begin, other->end, other->allocator);
    }
    // The vector is left empty with its allocator still set, so destructing it a second time finds
    // nothing to destroy or free.
    static void Destruct(V* v) { Release(v); }

    // Capacity.
    static bool Reallocate(V* v, QelSizeT capacity)
    {
        // The capacity must be at least the current size, because all elements are copied over.
        // The old block is left alone until the copies succeed, so a false result means that
        // nothing changed; after success, pointers into the old block are dead.
        T* block = AllocateBlock(v->allocator, capacity);
        if (!block)
            return false;
        if (!CopyRange(block, v->begin, v->end))
        {
            FreeBlock(v->allocator, block, capacity);
            return false;
        }
        // The size has to be taken before Release, which sets begin and end to null.
        QelSizeT size = Size(v);
        Release(v);
        Install(v, block, size, capacity);
        return true;
    }
    // Asks for a total number of slots, not for additional ones. It grows to exactly n without
    // doubling, and a smaller n never shrinks the block.
    static bool Reserve(V* v, QelSizeT n)
    {
        if (n <= Capacity(v))
            return true;
        return Reallocate(v, n);
    }

    // Builds a new block of the given capacity holding [begin, pos), k new
    // elements from source(i), then [pos, end). Everything is copied before
    // the old elements are destroyed, so new values may lie inside the old
    // block and a failed copy leaves the vector as it was. Returns the first
    // new element, or null.
    template <class Source>
    static T* GrowInsert(V* v, T* pos, QelSizeT k, QelSizeT capacity, Source source)
    {
        T* block = AllocateBlock(v->allocator, capacity);
        if (!block)
            return nullptr;
        // pos points into the old block, which Release will free, so the place is kept as an index
        // and turned into an address in the new block at the end.
        QelSizeT before = static_cast<QelSizeT>(pos - v->begin);
        QelSizeT size = Size(v);
        // Inserting 2 elements into [a, b, c] before b gives before = 1: a is copied to slot 0,
        // the new values go to slots 1 and 2, and b and c go to slots 3 and 4. The size becomes 5
        // and the result points at slot 1.
        if (!CopyRange(block, v->begin, pos))
        {
            FreeBlock(v->allocator, block, capacity);
            return nullptr;
        }
        // made counts the new elements that exist, so the failure path below knows how far the
        // constructed part of the block reaches.
        QelSizeT made = 0;
        for (; made < k; ++made)
            if (!Ops::ConstructCopy(block + before + made, source(made)))
                break;
        // If a new element failed, made < k stops the copy of the tail from running. If the tail
        // failed, CopyRange has already removed its own copies. In both cases the live part of the
        // block is [0, before + made).
        if (made < k || !CopyRange(block + before + k, pos, v->end))
        {
            DestroyBackward(block, block + before + made);
            FreeBlock(v->allocator, block, capacity);
            return nullptr;
        }
        // From here on nothing can fail. The sources of the new values may have been in the old
        // block, so this must come after all copies.
        Release(v);
        Install(v, block, size + k, capacity);
        return block + before;
    }

    // Inserts k new elements before pos without growing: the elements from
    // pos on move k slots up, starting with the last one, then the new ones
    // are constructed. When a new value cannot be copied the shift is undone.
    template <class Source> static bool ShiftInsert(V* v, T* pos, QelSizeT k, Source source)
    {
        // The order matters because source and target ranges may overlap. With [a, b, c], pos at b
        // and k = 2, c moves from slot 2 to 4 and then b from slot 1 to 3. Going down from the
        // end, each target is either spare room or a slot vacated by an earlier move. The caller
        // must have checked that k spare slots exist.
        for (T* p = v->end; p != pos;)
        {
            --p;
            Relocate(p + k, p);
        }
        // source(i) is read after the shift, so a caller whose value was at or behind pos must
        // pass the address it has now.
        for (QelSizeT i = 0; i < k; ++i)
        {
            if (!Ops::ConstructCopy(pos + i, source(i)))
            {
                // Clears the new elements made so far, so that all k slots of the gap are raw and
                // can receive the tail again.
                DestroyBackward(pos, pos + i);
                // The way back runs upwards, the mirror of the shift, so each element again lands
                // in a slot that is already raw. v->end still has its old value here, which makes
                // v->end + k the end of the shifted tail.
                for (T* p = pos + k; p != v->end + k; ++p)
                    Relocate(p - k, p);
                return false;
            }
        }
        // The size is changed only once the gap is completely filled; until then end describes the
        // vector before the insertion.
        v->end += k;
        return true;
    }

    // Copies [begin, end) into block; then destroys them and releases their
    // block. On a failed copy the copies are destroyed and nothing else
    // changes.
    static bool MoveInto(QelAllocator* allocator, T* begin, T* end, T* limit, T* block)
    {
        // PushBack has already placed its new value behind the area filled here. That value is not
        // touched on failure, and the caller has to destroy it and free the block.
        if (!CopyRange(block, begin, end))
            return false;
        // Only the old elements and their block are handled; the vector's own pointers still refer
        // to them and the caller must replace them afterwards. On the first growth begin is null
        // and both steps do nothing.
        DestroyBackward(begin, end);
        FreeBlock(allocator, begin, static_cast<QelSizeT>(limit - begin));
        return true;
    }
    // Appends by way of GrowInsert when the vector is full: the first block has 2 slots and each
    // later one twice the current size, which equals the capacity at that point.
    static bool PushBackGrow(V* v, const T* value)
    {
        QelSizeT size = Size(v);
        QelSizeT capacity = v->begin ? 2 * size : 2;
        // With spare room left no new block is needed, and the element goes straight to end.
        if (size < Capacity(v))
        {
            if (!Ops::ConstructCopy(v->end, value))
                return false;
            ++v->end;
            return true;
        }
        // Inserting at end makes the tail empty. value may point into the vector, because
        // GrowInsert reads it before the old block is released.
        return GrowInsert(v, v->end, 1, capacity, [value](QelSizeT) { return value; }) != nullptr;
    }
    static bool PushBack(V* v, const T* value)
    {
        // Two null pointers compare equal, so a vector without a block also takes the growing
        // path.
        if (v->end != v->limit)
        {
            if (!Ops::ConstructCopy(v->end, value))
                return false;
            // end advances only after the copy succeeded; a failed append leaves the size
            // unchanged.
            ++v->end;
            return true;
        }
        return PushBackGrow(v, value);
    }

    // end is a legal position and means appending. For a vector without a block only the null
    // position passes.
    static void AssertPosition(const V* x, const T* pos)
    {
        QEL_CONTAINER_ASSERT_("(pos >= x->begin) && (pos <= x->end)",
                              (pos >= x->begin) && (pos <= x->end));
    }

    // Returns the address of the new element, or null on failure. After growth this address lies
    // in a new block, so callers must continue with the result and not with the pos they passed
    // in.
    static T* Insert(V* v, T* pos, const T* value)
    {
        AssertPosition(v, pos);
        // A full vector is rebuilt in a larger block, where GrowInsert copies the value before the
        // old elements go, so no correction of its address is needed on this path.
        if (v->end == v->limit)
        {
            QelSizeT capacity = v->begin ? 2 * Size(v) : 2;
            return GrowInsert(v, pos, 1, capacity, [value](QelSizeT) { return value; });
        }
        // A value inside the moved part is one slot further on afterwards.
        const T* source = (value >= pos && value < v->end) ? value + 1 : value;
        // If the copy fails, ShiftInsert has moved the tail back, so null means that the old
        // elements are in their old places.
        if (!ShiftInsert(v, pos, 1, [source](QelSizeT) { return source; }))
            return nullptr;
        return pos;
    }
    // Capacity for inserting n more elements: the larger of twice the present capacity and what is
    // needed exactly. With 4 of 4 slots used, n = 1 gives 8 and n = 10 gives 14. Without a block,
    // n = 3 gives 6, which leaves room for as many again.
    static QelSizeT GrowCapacity(const V* v, QelSizeT n)
    {
        QelSizeT doubled = v->begin ? 2 * Capacity(v) : 2 * n;
        QelSizeT needed = Size(v) + n;
        return doubled > needed ? doubled : needed;
    }
    static bool InsertN(V* v, T* pos, QelSizeT n, const T* value)
    {
        AssertPosition(v, pos);
        // Inserting nothing succeeds at once, without reading value or touching the block.
        if (n == 0)
            return true;
        // The two paths treat the address of value differently. Growing reads it from the old
        // block, where it has not moved; shifting needs the corrected address from the next line.
        if (Size(v) + n > Capacity(v))
            return GrowInsert(v, pos, n, GrowCapacity(v, n), [value](QelSizeT) { return value; }) !=
                   nullptr;
        // If value is an element at or behind pos, it sits n slots higher after the shift. For
        // example, with pos at slot 1, n = 2 and value in slot 2, it is read from slot 4, which
        // the new elements in slots 1 and 2 do not overwrite.
        const T* source = (value >= pos && value < v->end) ? value + n : value;
        return ShiftInsert(v, pos, n, [source](QelSizeT) { return source; });
    }
    static bool InsertRange(V* v, T* pos, const T* first, const T* last)
    {
        QEL_CONTAINER_ASSERT_("first <= last", first <= last);
        AssertPosition(v, pos);
        // Once n is known to be above zero, last - 1 is a real element and can be used in the
        // overlap test below.
        QelSizeT n = static_cast<QelSizeT>(last - first);
        if (n == 0)
            return true;
        // When growing, the range may overlap the vector without a detour, since the old block
        // stays intact until everything is copied.
        if (Size(v) + n > Capacity(v))
            return GrowInsert(v, pos, n, GrowCapacity(v, n),
                              [first](QelSizeT i) { return first + i; }) != nullptr;
        // Unlike a single value, a range can straddle pos, with one part that moves and one that
        // stays, so a fixed offset would not do. Testing the first and the last element is enough
        // to find a range that starts or ends in this block.
        if (Inside(v, first) || Inside(v, last - 1))
        {
            // The shift would move the source: insert from a copy of it.
            V copy;
            // The temporary uses the vector's own allocator. Nothing has been shifted yet, so a
            // failure here leaves the vector unchanged.
            if (!ConstructRange(&copy, first, last, v->allocator))
                return false;
            const T* from = copy.begin;
            bool inserted = ShiftInsert(v, pos, n, [from](QelSizeT i) { return from + i; });
            // The temporary has no destructor that would run by itself, so it is released by hand
            // whether or not the insertion worked.
            Release(&copy);
            return inserted;
        }
        return ShiftInsert(v, pos, n, [first](QelSizeT i) { return first + i; });
    }

    static T* Erase(V* x, T* pos)
    {
        // Unlike for an insertion, end is not allowed here, because it holds no element to remove.
        QEL_CONTAINER_ASSERT_("(pos >= x->begin) && (pos < x->end)",
                              (pos >= x->begin) && (pos < x->end));
        // Closes the gap by replacing each slot with its right neighbour. Erasing b from [a, b, c,
        // d] puts c in slot 1 and d in slot 2, then destroys the leftover d in slot 3.
        for (T* p = pos + 1; p != x->end; ++p)
        {
            // The slot must be destroyed first because ConstructCopy expects raw memory. The
            // source p stays alive until the next round or the final destruction.
            Ops::Destruct(p - 1);
            T* copied = Ops::ConstructCopy(p - 1, p);
            QEL_CONTAINER_ASSERT_("ConstructCopy(target, source) != NULL", copied != nullptr);
        }
        Ops::Destruct(--x->end);
        // The block does not move, so pos now designates the element that followed the erased one,
        // or end if the last one was removed.
        return pos;
    }
    static T* EraseRange(V* x, T* first, T* last)
    {
        QEL_CONTAINER_ASSERT_("first <= last", first <= last);
        QEL_CONTAINER_ASSERT_(
            "(first >= x->begin) && (first <= x->end) && (last >= x->begin) && (last <= x->end)",
            (first >= x->begin) && (first <= x->end) && (last >= x->begin) && (last <= x->end));
        // Without this return the loop below would have target equal to p and would destroy each
        // element before copying it from itself.
        if (first == last)
            return first;
        // Erasing slots 1 and 2 of [a, b, c, d, e] copies d to slot 1 and e to slot 2. The two
        // slots at the end still hold the old d and e and are destroyed afterwards, leaving [a, d,
        // e].
        T* target = first;
        for (T* p = last; p != x->end; ++p, ++target)
        {
            Ops::Destruct(target);
            T* copied = Ops::ConstructCopy(target, p);
            QEL_CONTAINER_ASSERT_("ConstructCopy(target, source) != NULL", copied != nullptr);
        }
        // The number of surplus elements equals the number erased, and all of them are still alive
        // because copying does not consume the source. The capacity stays the same.
        for (QelSizeT n = static_cast<QelSizeT>(last - first); n != 0; --n)
            Ops::Destruct(--x->end);
        return first;
    }

    // The vector must not be empty, as end is lowered without a test.
    static void PopBack(V* v) { Ops::Destruct(--v->end); }
    // Destroys the elements but keeps the block, so refilling up to the old capacity needs no
    // allocation. Release is the variant that gives the block back.
    static void Clear(V* v)
    {
        while (v->end != v->begin)
            Ops::Destruct(--v->end);
    }
    static bool Resize(V* v, QelSizeT n, const T* fill)
    {
        QelSizeT size = Size(v);
        // Shrinking removes elements from the end and keeps the block. fill is not read on this
        // path.
        if (n <= size)
        {
            while (Size(v) > n)
                Ops::Destruct(--v->end);
            return true;
        }
        // The size part of the test matches the reservation below, so the extra copy is made only
        // when the block is really going to be replaced.
        if (size + n > Capacity(v) && Inside(v, fill))
        {
            // The reservation moves the block that holds the fill value.
            alignas(T) unsigned char raw[sizeof(T)];
            // Raw aligned storage is used because T is built through its element functions and not
            // by a C++ constructor; the matching Destruct below is therefore explicit.
            T* copy = reinterpret_cast<T*>(raw);
            if (!Ops::ConstructCopy(copy, fill))
                return false;
            // The copy lies outside the block, so the nested call fails the Inside test and goes
            // on to the reservation: the recursion is one level deep.
            bool resized = Resize(v, n, copy);
            Ops::Destruct(copy);
            return resized;
        }
        // Must come before the loop, which constructs at end without checking for room.
        if (!Reserve(v, size + n))
            return false;
        // end advances with each element, so if a copy fails the vector stays valid and keeps the
        // elements added so far.
        while (Size(v) < n)
        {
            if (!Ops::ConstructCopy(v->end, fill))
                return false;
            ++v->end;
        }
        return true;
    }

    static V* Assign(V* v, const V* other)
    {
        // Self assignment ends here; otherwise the element loop would assign each element to
        // itself.
        if (v == other)
            return v;
        // The allocator of v stays in use; only the elements are taken from other.
        QelSizeT n = Size(other);
        // When the block is too small, the old contents are released before the new block is
        // requested. A failure therefore leaves v empty or partly filled, not with its former
        // elements.
        if (Capacity(v) < n)
        {
            Release(v);
            T* block = AllocateBlock(v->allocator, n);
            if (!block)
                return nullptr;
            // Installed with size 0, so that end counts the copies as they are made. After a
            // failed copy the vector owns exactly the elements that exist.
            Install(v, block, 0, n);
            for (const T* p = other->begin; p != other->end; ++p, ++v->end)
                if (!Ops::ConstructCopy(v->end, p))
                    return nullptr;
            return v;
        }
        // Slots that are live in both vectors are assigned; the rest are either destroyed or
        // constructed. Going from 5 elements to 3 assigns 3 and destroys 2; going from 2 to 3
        // assigns 2 and constructs 1.
        QelSizeT common = Size(v) < n ? Size(v) : n;
        for (QelSizeT i = 0; i < common; ++i)
            if (!Ops::Assign(v->begin + i, other->begin + i))
                return nullptr;
        while (Size(v) > n)
            Ops::Destruct(--v->end);
        // At this point either v had surplus elements, and this range is empty, or v ends exactly
        // at common, so end is the right slot for the first missing element.
        for (const T* p = other->begin + common; p != other->end; ++p, ++v->end)
            if (!Ops::ConstructCopy(v->end, p))
                return nullptr;
        return v;
    }

    // Exchanging vectors with different allocators copies both ways. Both new
    // blocks are filled before anything is destroyed, so a failed allocation
    // or copy leaves both vectors exactly as they were.
    static bool Swap(V* a, V* b)
    {
        // Two empty vectors count as already exchanged, and each keeps whatever spare block it
        // has. It also guarantees that the larger vector below has at least one element.
        if (a->begin == a->end && b->begin == b->end)
            return true;
        // With a common allocator each block can be freed by either vector, so exchanging the
        // records is enough: no element is copied, and iterators stay with their elements.
        if (a->allocator == b->allocator)
        {
            V t = *a;
            *a = *b;
            *b = t;
            return true;
        }
        // s is the vector with fewer elements and l the one with more; on equal sizes s is b. The
        // allocators are not exchanged, so each new block comes from the vector that will own it.
        V* s = Size(a) < Size(b) ? a : b;
        V* l = s == a ? b : a;
        QelSizeT sizeS = Size(s), sizeL = Size(l);
        // Holds the elements of l for s. sizeL is above zero here, as AllocateBlock requires.
        T* blockS = AllocateBlock(s->allocator, sizeL);
        if (!blockS)
            return false;
        if (!CopyRange(blockS, l->begin, l->end))
        {
            FreeBlock(s->allocator, blockS, sizeL);
            return false;
        }
        // A block of zero slots cannot be requested, so an empty s is handled without a second
        // allocation.
        if (sizeS == 0)
        {
            // l keeps its block, emptied.
            Clear(l);
            // s has no elements but may still own a spare block, which has to go before the new
            // one is installed.
            Release(s);
            Install(s, blockS, sizeL, sizeL);
            return true;
        }
        T* blockL = AllocateBlock(l->allocator, sizeS);
        // blockL may be null at this point; FreeBlock accepts that, so one failure path serves
        // both a refused allocation and a failed copy.
        if (!blockL || !CopyRange(blockL, s->begin, s->end))
        {
            FreeBlock(l->allocator, blockL, sizeS);
            // CopyRange has already cleaned up blockL, but blockS is completely filled and its
            // copies have to be destroyed before it is freed.
            DestroyBackward(blockS, blockS + sizeL);
            FreeBlock(s->allocator, blockS, sizeL);
            return false;
        }
        // Both new blocks are complete, so nothing below can fail. The sizes were saved earlier
        // because Release clears the pointers they are computed from.
        Release(l);
        Install(l, blockL, sizeS, sizeS);
        Release(s);
        Install(s, blockS, sizeL, sizeL);
        return true;
    }

    static bool Equal(const V* a, const V* b)
    {
        // Comparing the sizes first rejects unequal lengths cheaply and lets the loop test only p,
        // as q then reaches its end at the same time.
        if (Size(a) != Size(b))
            return false;
        for (const T *p = a->begin, *q = b->begin; p != a->end; ++p, ++q)
            if (!Ops::Equal(p, q))
                return false;
        return true;
    }
    // Needs only a strict less: two elements for which neither order holds count as equal and the
    // comparison moves on.
    template <class Less> static bool Lexicographic(const V* a, const V* b, Less less)
    {
        const T *p = a->begin, *q = b->begin;
        for (; p != a->end && q != b->end; ++p, ++q)
        {
            // The first differing pair decides. For [1, 3] and [1, 2, 9] the second pair gives
            // less(2, 3), so the result is false although the first vector is shorter.
            if (less(p, q))
                return true;
            if (less(q, p))
                return false;
        }
        // Without a differing pair a proper prefix is the smaller one: [1, 2] comes before [1, 2,
        // 0]. Equal vectors give false, as a strict order requires.
        return p == a->end && q != b->end;
    }
};

// Binds the element functions of T that vectors use.
#define QEL_VECTOR_OPS_(Name, T)                                                                   \
    struct Name                                                                                    \
    {                                                                                              \
        typedef T Type;                                                                            \
        static constexpr bool Bitwise() { return QEL_ELEMENT_BITWISE_(T); }                        \
        static T* ConstructCopy(T* e, const T* other) { return T##ConstructCopy(e, other); }       \
        static void Destruct(T* e) { T##Destruct(e); }                                             \
        static T* Assign(T* e, const T* other) { return T##Assign(e, other); }                     \
        static bool Equal(const T* a, const T* b) { return T##Equal(a, b); }                       \
    };

// Emits the out-of-line functions that QEL_VECTOR_DECLARE(T) promised, each a plain forward to the
// engine. They have external linkage and are not inline, so a second expansion for the same T in
// another .cpp would clash at link time. The Ops struct and the engine typedef sit in an unnamed
// namespace and stay private to the .cpp. T needs ConstructCopy, Destruct, Assign and Equal
// functions under its name.
#define QEL_VECTOR_DEFINE(T)                                                                       \
    namespace                                                                                      \
    {                                                                                              \
    QEL_VECTOR_OPS_(QelVectorOps_##T, T)                                                           \
    typedef QelVectorT<QelVector_##T, QelVectorOps_##T> QelVectorEngine_##T;                       \
    }                                                                                              \
    QelVector_##T* QelVector_##T##ConstructN(QelVector_##T* v, QelSizeT n, const T* value,         \
                                             QelAllocator* allocator)                              \
    {                                                                                              \
        return QelVectorEngine_##T::ConstructN(v, n, value, allocator);                            \
    }                                                                                              \
    QelVector_##T* QelVector_##T##ConstructRange(QelVector_##T* v, const T* first, const T* last,  \
                                                 QelAllocator* allocator)                          \
    {                                                                                              \
        return QelVectorEngine_##T::ConstructRange(v, first, last, allocator);                     \
    }                                                                                              \
    QelVector_##T* QelVector_##T##ConstructCopy(QelVector_##T* v, const QelVector_##T* other)      \
    {                                                                                              \
        return QelVectorEngine_##T::ConstructCopy(v, other);                                       \
    }                                                                                              \
    QelVector_##T* QelVector_##T##Assign(QelVector_##T* v, const QelVector_##T* other)             \
    {                                                                                              \
        return QelVectorEngine_##T::Assign(v, other);                                              \
    }                                                                                              \
    bool QelVector_##T##Swap(QelVector_##T* a, QelVector_##T* b)                                   \
    {                                                                                              \
        return QelVectorEngine_##T::Swap(a, b);                                                    \
    }                                                                                              \
    bool QelVector_##T##Equal(const QelVector_##T* a, const QelVector_##T* b)                      \
    {                                                                                              \
        return QelVectorEngine_##T::Equal(a, b);                                                   \
    }                                                                                              \
    T* QelVector_##T##Insert(QelVector_##T* v, T* pos, const T* value)                             \
    {                                                                                              \
        return QelVectorEngine_##T::Insert(v, pos, value);                                         \
    }                                                                                              \
    bool QelVector_##T##InsertN(QelVector_##T* v, T* pos, QelSizeT n, const T* value)              \
    {                                                                                              \
        return QelVectorEngine_##T::InsertN(v, pos, n, value);                                     \
    }                                                                                              \
    bool QelVector_##T##InsertRange(QelVector_##T* v, T* pos, const T* first, const T* last)       \
    {                                                                                              \
        return QelVectorEngine_##T::InsertRange(v, pos, first, last);                              \
    }                                                                                              \
    T* QelVector_##T##Erase(QelVector_##T* v, T* pos)                                              \
    {                                                                                              \
        return QelVectorEngine_##T::Erase(v, pos);                                                 \
    }                                                                                              \
    T* QelVector_##T##EraseRange(QelVector_##T* v, T* first, T* last)                              \
    {                                                                                              \
        return QelVectorEngine_##T::EraseRange(v, first, last);                                    \
    }                                                                                              \
    bool QelVector_##T##Resize(QelVector_##T* v, QelSizeT n, const T* fill)                        \
    {                                                                                              \
        return QelVectorEngine_##T::Resize(v, n, fill);                                            \
    }                                                                                              \
    bool QelVector_##T##Reserve(QelVector_##T* v, QelSizeT n)                                      \
    {                                                                                              \
        return QelVectorEngine_##T::Reserve(v, n);                                                 \
    }                                                                                              \
    bool QelVector_##T##MoveInto_(QelAllocator* allocator, T* begin, T* end, T* limit, T* block)   \
    {                                                                                              \
        return QelVectorEngine_##T::MoveInto(allocator, begin, end, limit, block);                 \
    }                                                                                              \
    void QelVector_##T##PopBack(QelVector_##T* v)                                                  \
    {                                                                                              \
        QelVectorEngine_##T::PopBack(v);                                                           \
    }                                                                                              \
    void QelVector_##T##Clear(QelVector_##T* v)                                                    \
    {                                                                                              \
        QelVectorEngine_##T::Clear(v);                                                             \
    }

// Must follow QEL_VECTOR_DEFINE(T) in the same .cpp, because it uses the engine typedef from the
// unnamed namespace there. It is separate because it calls the Less function of T, which element
// types without an order need not provide.
#define QEL_VECTOR_DEFINE_LESS(T)                                                                  \
    bool QelVector_##T##Less(const QelVector_##T* a, const QelVector_##T* b)                       \
    {                                                                                              \
        return QelVectorEngine_##T::Lexicographic(                                                 \
            a, b, [](const T* x, const T* y) { return T##Less(x, y); });                           \
    }

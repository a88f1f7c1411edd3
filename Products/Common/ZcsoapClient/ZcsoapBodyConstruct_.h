#pragma once
// Shared by the request and reply bodies that can be built directly around
// one alternative's value.
#include "Zcsoap.h"

// Constructs `obj` empty with `allocator`, then holds a copy of `value`
// through `set`. A failed copy leaves nothing held: `obj` is destroyed and
// NULL returned.
template <typename Body, typename Value>
Body* ZcsoapBodyConstructHolding_(Body* obj, const Value* value, QelAllocator* allocator,
                                  Body* (*constructDefault)(Body*, QelAllocator*),
                                  Value* (*set)(Body*, const Value*), void (*destruct)(Body*))
{
    constructDefault(obj, allocator);
    if (set(obj, value) == nullptr)
    {
        destruct(obj);
        return nullptr;
    }
    return obj;
}

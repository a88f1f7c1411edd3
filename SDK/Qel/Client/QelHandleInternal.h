#pragma once
// The value semantics shared by the handles of reference-counted objects
// (local sources, remote participants, remote sources): a handle is one
// pointer, copying takes a reference, destructing drops one, and assigning
// takes the new reference before dropping the old, so that assigning a
// handle to itself is harmless.
#include <utility>

template <typename Handle, typename Impl, void (*AddReference)(Impl*),
          void (*RemoveReference)(Impl*)>
struct QelHandleOps_
{
    static Handle* ConstructCopy(Handle* handle, const Handle* other)
    {
        handle->impl = other->impl;
        AddReference(handle->impl);
        return handle;
    }
    static void Destruct(Handle* handle)
    {
        if (handle->impl != nullptr)
            RemoveReference(handle->impl);
        handle->impl = nullptr;
    }
    static Handle* Assign(Handle* handle, const Handle* other)
    {
        Impl* old = handle->impl;
        AddReference(other->impl);
        handle->impl = other->impl;
        if (old != nullptr)
            RemoveReference(old);
        return handle;
    }
    static bool Swap(Handle* a, Handle* b)
    {
        std::swap(a->impl, b->impl);
        return true;
    }
};

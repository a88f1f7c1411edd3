#pragma once
// Kernel pointers of the codec core are relaxed atomics: free to read, and a
// kernel that runs while the init functions install forms sees one valid form
// or the other.
#include <atomic>

namespace qel_codec
{
template <typename Fn> inline Fn Get(const std::atomic<Fn>& pointer)
{
    return pointer.load(std::memory_order_relaxed);
}
template <typename Fn> inline void Install(std::atomic<Fn>& pointer, Fn form)
{
    pointer.store(form, std::memory_order_relaxed);
}
} // namespace qel_codec

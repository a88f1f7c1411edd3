#pragma once
// What the encoder and decoder instance bases share: the media copy, the
// recursive mutex and the reference count whose last release destroys the
// instance through its table.
//
// The count is atomic and takes no lock: a sender checks its encoder out
// under its own encoder lock, while the codec's thread holds the codec's
// mutex and calls into that sender; counting under the codec's mutex would
// order the two locks both ways.
#include <atomic>

#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelMedia.h"

template <typename Base, typename PlugIn, typename Owner>
Base* QelCodecConstructBase_(Base* base, const PlugIn* plugIn, const QelMedia* media, Owner* owner)
{
    if (QelMediaConstructCopy(&base->media, media) == NULL)
        return NULL;
    if (QelMutexConstruct(&base->mutex) == NULL)
    {
        QelMediaDestruct(&base->media);
        return NULL;
    }
    base->referenceCount = 1;
    base->plugIn = plugIn;
    base->owner = owner;
    return base;
}

template <typename Base> void QelCodecDestruct_(Base* base)
{
    QelMutexDestruct(&base->mutex);
    QelMediaDestruct(&base->media);
}

template <typename Base> void QelCodecAddReference_(Base* base)
{
    std::atomic_ref<int32_t>(base->referenceCount).fetch_add(1, std::memory_order_relaxed);
}

template <typename Base> void QelCodecRemoveReference_(Base* base)
{
    const int32_t left =
        std::atomic_ref<int32_t>(base->referenceCount).fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Destroy takes the mutex down with the instance; no lock of ours is held.
    if (left == 0 && base->plugIn->destroy != NULL)
        base->plugIn->destroy(base);
}

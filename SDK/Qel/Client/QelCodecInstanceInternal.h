#pragma once
// What the encoder and decoder instance bases share: the media copy, the
// recursive mutex and the reference count whose last release destroys the
// instance through its table, after the mutex was unlocked.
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
    QelMutexLocker lock(&base->mutex);
    ++base->referenceCount;
}

template <typename Base> void QelCodecRemoveReference_(Base* base)
{
    int32_t left;
    {
        QelMutexLocker lock(&base->mutex);
        left = --base->referenceCount;
    }
    // Destroy takes the mutex down with the instance: only after unlocking.
    if (left == 0 && base->plugIn->destroy != NULL)
        base->plugIn->destroy(base);
}

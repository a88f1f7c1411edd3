#pragma once
// What the receiver's sources share: relaxed access to the fields written
// without the lock, the media connection of the receiver's media type and
// the session notifications it raises.
#include <atomic>

#include "QelClientMediaSession.h"
#include "QelClientReceiver.h"

template <typename T> inline T QelClientReceiverLoad_(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T> inline void QelClientReceiverStore_(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T> inline void QelClientReceiverAdd_(T& field, T value)
{
    std::atomic_ref<T>(field).fetch_add(value, std::memory_order_relaxed);
}

inline QelMediaConnection* QelClientReceiverGetConnection_(QelClientReceiver* receiver)
{
    return receiver->session != NULL
               ? QelClientMediaSessionFindMediaConnection(receiver->session, receiver->source.type)
               : NULL;
}

#pragma once
// Shared by the plug-in's own files only.
#include <cstddef>

#include "QelRavu.h"
#include "QelRavuDialog.h"
#include "SDK/Qel/Os/QelLog.h"

QelLogCategory QelRavuSignalingGetLogCategory_();
QelLogCategory QelRavuSessionDialogGetLogCategory_();

// The name of a command body kind in log lines ("sessionInitiate"): its
// selector text without the enumeration prefix.
const char* QelRavuCommandBodyName_(QelInt kind);

// The object that embeds member at offset.
template <class T, class M> T* QelRavuOwnerOf_(M* member, size_t offset)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(member) - offset);
}

// Sends one command body built from value (which is destroyed either way)
// on the dialog; true when it went out.
template <class T>
bool QelRavuDialogSendBody_(QelRavuDialog* dialog, T* value,
                            QelRavuCommandBody* (*construct)(QelRavuCommandBody*, const T*,
                                                             QelAllocator*),
                            void (*destruct)(T*), QelRavuDialogResponseCallback callback,
                            void* userData)
{
    QelRavuCommandBody body;
    bool sent = false;
    if (construct(&body, value, dialog->stack->messageAllocator) != nullptr)
    {
        sent = QelRavuDialogSendCommand(dialog, &body, callback, userData) != nullptr;
        QelRavuCommandBodyDestruct(&body);
    }
    destruct(value);
    return sent;
}

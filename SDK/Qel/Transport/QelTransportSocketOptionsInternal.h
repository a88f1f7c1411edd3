#pragma once
// The socket-option slots the TCP and UDP transports share: each reads or
// sets an option of the QelSocket behind a transport object. Instantiated
// with the function that finds that socket.
#include <cstddef>
#include <cstdint>

#include "QelSocket.h"

template <class Object, QelSocket* (*SocketOf)(Object*)> struct QelTransportSocketOptions_
{
    static bool GetSendBufferSize(Object* object, size_t* size)
    {
        return Get(QelSocketGetSendBufferSize, object, size);
    }
    static bool SetSendBufferSize(Object* object, size_t size)
    {
        return QelSocketSetSendBufferSize(SocketOf(object), static_cast<int32_t>(size)) ==
               QEL_SOCKETSTATUS_OK;
    }
    static bool GetRecvBufferSize(Object* object, size_t* size)
    {
        return Get(QelSocketGetReceiveBufferSize, object, size);
    }
    static bool SetRecvBufferSize(Object* object, size_t size)
    {
        return QelSocketSetReceiveBufferSize(SocketOf(object), static_cast<int32_t>(size)) ==
               QEL_SOCKETSTATUS_OK;
    }
    static bool GetPrecedence(Object* object, int32_t* precedence)
    {
        return QelSocketGetPrecedence(SocketOf(object), precedence) == QEL_SOCKETSTATUS_OK;
    }
    static bool SetPrecedence(Object* object, int32_t precedence)
    {
        return QelSocketSetPrecedence(SocketOf(object), precedence) == QEL_SOCKETSTATUS_OK;
    }

  private:
    static bool Get(QelSocketStatus (*read)(QelSocket*, int32_t*), Object* object, size_t* size)
    {
        int32_t value = 0;
        if (read(SocketOf(object), &value) != QEL_SOCKETSTATUS_OK)
            return false;
        *size = static_cast<size_t>(value);
        return true;
    }
};

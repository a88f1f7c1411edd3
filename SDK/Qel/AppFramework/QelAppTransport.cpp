// The framework's socket/timer loop and its two transports.
#include "QelAppTransport.h"

#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Transport/QelTransportManager.h"

namespace
{

struct AppTransport
{
    // Decides whether the getters hand anything out and whether teardown has work to do. It has
    // static storage, so it starts at 0. The register and unregister calls below leave it alone,
    // so it stays 1 while a plain transport is swapped out.
    uint8_t registered; // 1 once both transports are registered
    QelSocketTimerLoop loop;
    QelTcpTransport tcp;
    QelUdpTransport udp;
};

AppTransport appTransport;

QelTransportManager* Manager()
{
    return QelTransportManagerGetDefault();
}

// Undoes QelAppParticipantInitialize_ in an order that matters: leave the manager, stop the loop,
// free the transports, free the loop. Both public teardown functions end here, and the registered
// check turns a second call, or one after a failed build, into a no-op.
void QelAppTransportDestruct()
{
    if (appTransport.registered != 1)
        return;
    QelTransportManagerUnregisterTransport(Manager(),
                                           QelUdpTransportGetTransport(&appTransport.udp));
    QelTransportManagerUnregisterTransport(Manager(),
                                           QelTcpTransportGetTransport(&appTransport.tcp));
    // The loop's thread stops first: a connection its owner left open can
    // still see its end of stream there, and that callback must not run
    // while, or after, the transports free what it uses.
    QelSocketTimerLoopStop(&appTransport.loop);
    QelUdpTransportDestruct(&appTransport.udp);
    QelTcpTransportDestruct(&appTransport.tcp);
    // The loop goes last because both transports were built on its socket engine.
    QelSocketTimerLoopDestruct(&appTransport.loop);
    appTransport.registered = 0;
}

} // namespace

// Builds the loop, TCP and UDP in that order, then registers both transports. Each failure undoes
// the steps that had succeeded, newest first, and returns false without setting registered, so the
// getters keep returning null.
bool QelAppParticipantInitialize_()
{
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    if (!QelSocketTimerLoopConstruct(&appTransport.loop, "Socket/Timer loop",
                                     QelThreadGetPriorityMax(), allocator))
        return false;
    QelSocketEngine* engine = QelSocketTimerLoopGetSocketEngine(&appTransport.loop);
    if (!QelTcpTransportConstruct(&appTransport.tcp, engine, allocator))
    {
        QelSocketTimerLoopDestruct(&appTransport.loop);
        return false;
    }
    if (!QelUdpTransportConstruct(&appTransport.udp, engine, allocator))
    {
        QelTcpTransportDestruct(&appTransport.tcp);
        QelSocketTimerLoopDestruct(&appTransport.loop);
        return false;
    }
    // The register helpers address the transports in appTransport directly, since the getters
    // would still return null at this point.
    if (!QelAppParticipantRegisterTcpTransport())
    {
        QelUdpTransportDestruct(&appTransport.udp);
        QelTcpTransportDestruct(&appTransport.tcp);
        QelSocketTimerLoopDestruct(&appTransport.loop);
        return false;
    }
    if (!QelAppParticipantRegisterUdpTransport())
    {
        // TCP is already known to the manager here, so it must be taken out before it is
        // destructed.
        QelAppParticipantUnregisterTcpTransport();
        QelUdpTransportDestruct(&appTransport.udp);
        QelTcpTransportDestruct(&appTransport.tcp);
        QelSocketTimerLoopDestruct(&appTransport.loop);
        return false;
    }
    appTransport.registered = 1;
    return true;
}

void QelAppParticipantUninitialize_()
{
    QelAppTransportDestruct();
}

void QelAppParticipantTransportDestruct()
{
    QelAppTransportDestruct();
}

bool QelAppParticipantRegisterTcpTransport()
{
    return QelTransportManagerRegisterTransport(Manager(),
                                                QelTcpTransportGetTransport(&appTransport.tcp));
}

bool QelAppParticipantRegisterUdpTransport()
{
    return QelTransportManagerRegisterTransport(Manager(),
                                                QelUdpTransportGetTransport(&appTransport.udp));
}

void QelAppParticipantUnregisterTcpTransport()
{
    QelTransportManagerUnregisterTransport(Manager(),
                                           QelTcpTransportGetTransport(&appTransport.tcp));
}

void QelAppParticipantUnregisterUdpTransport()
{
    QelTransportManagerUnregisterTransport(Manager(),
                                           QelUdpTransportGetTransport(&appTransport.udp));
}

QelSocketTimerLoop* QelAppParticipantGetSocketTimerLoop()
{
    // The loop is embedded in appTransport, so the pointer is borrowed and must not be used once
    // teardown has run.
    return appTransport.registered ? &appTransport.loop : nullptr;
}

QelTransport* QelAppParticipantGetTcpTransport()
{
    return appTransport.registered ? QelTcpTransportGetTransport(&appTransport.tcp) : nullptr;
}

QelTransport* QelAppParticipantGetUdpTransport()
{
    return appTransport.registered ? QelUdpTransportGetTransport(&appTransport.udp) : nullptr;
}

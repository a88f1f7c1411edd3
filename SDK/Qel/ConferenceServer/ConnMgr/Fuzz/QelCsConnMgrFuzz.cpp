// libFuzzer entry point (built by scripts/fuzz.sh): an arbitrary byte stream,
// cut into arbitrary pieces, arrives on a framed connection on the
// in-memory transport. The first byte of each piece gives its length. Every
// message the owner receives must be a whole one, and a stream the framer
// refuses must leave the connection closed with one connClosed.
#include <cstdint>
#include <cstdlib>

#include "QelCsConnMgr.h"
#include "QelCsConnMgrTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"

namespace
{

int g_closed = 0;

void Established(QelCsConnMgrConn*, void*) {}
void Closed(QelCsConnMgrConn*, void*)
{
    g_closed++;
}
void Received(QelCsConnMgrConn*, void*, const uint8_t*, size_t length)
{
    if (length == 0)
        __builtin_trap();
}
void NewConn(QelCsConnMgr*, void*, QelCsConnMgrConn*) {}

const QelCsConnMgrCallbacks kCallbacks = {Established, Closed, Received};

struct World
{
    qelmem::Network network;
    qelmem::Transport memory{network, "MemoryTCP", false};
    QelTimerManager timers;
    QelCsConnMgr connMgr;
};

World* g_world = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsConnMgrInitialize())
        __builtin_trap();
    QelTimeSetManualMonotonicTimeForTesting(1000000000LL);
    g_world = new World;
    QelTimerManagerConstruct(&g_world->timers, 16, 1, QelMallocAllocatorGet());
    if (!QelCsConnMgrConstruct(&g_world->connMgr, &g_world->timers, 1, 0, nullptr, -1, false, true,
                               0, &kCallbacks, NewConn, nullptr, QelMallocAllocatorGet()))
        __builtin_trap();
    QelCsConnMgrSetTransportsForTesting(&g_world->connMgr, g_world->memory.get(), nullptr);
    QelCsConnMgrStart(&g_world->connMgr);
    g_world->memory.ScriptConnect("192.0.2.10:443", {QEL_CONNECTIONSTATUS_CONNECTED, true});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QelCsConnMgr* connMgr = &g_world->connMgr;
    QelCsConnMgrConn* conn = QelCsConnMgrNewConn(connMgr, false, nullptr);
    bool completed = false;
    if (!conn || !QelCsConnMgrEstablishConn(connMgr, conn, "192.0.2.10:443", 0, 0, &completed))
        __builtin_trap();
    g_closed = 0;
    bool failed = false;
    size_t at = 0;
    while (at < size && !failed)
    {
        size_t piece = data[at++] % 64 + 1;
        if (piece > size - at)
            piece = size - at;
        if (piece == 0)
            break;
        QelTransportConnection* transportConnection = conn->transportConnection;
        failed = !QelTransportReceiverProcessData(&connMgr->receiver.base, transportConnection,
                                                  conn, data + at, piece, 0, nullptr);
        at += piece;
    }
    if (failed && (g_closed != 1 || conn->state != QEL_CS_CONNMGR_CONN_CLOSED))
        __builtin_trap();
    if (!failed && g_closed != 0)
        __builtin_trap();
    QelCsConnMgrDeleteConn(connMgr, conn);
    QelCsConnMgrConnReferenceRelease(conn);
    return 0;
}

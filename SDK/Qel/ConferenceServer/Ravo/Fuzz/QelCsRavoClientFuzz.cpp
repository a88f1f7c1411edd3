// libFuzzer entry point for the RAVO client's receive path: arbitrary text
// as it would arrive from the manager, once on an unassociated connection
// and once on the manager contact, with handlers that answer every command.
// The connection is never opened, so answers go nowhere (built by
// scripts/fuzz.sh).
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavoClient.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

QelTimerManager g_fuzzTimers;
QelCsRavoClient g_fuzzClient;
QelCsConnMgrConn* g_fuzzConn = nullptr;
QelCsContactMgrContact* g_fuzzContact = nullptr;

template <typename... Rest> void Answer(QelCsRavoClient* c, void*, QelCsRavoRequest* r, Rest...)
{
    QelCsRavoClientStartUpdatesResponse(c, r, QELCSRAVOPARSERRESULTCODETYPE_OK);
}

void EndpointStatus(QelCsRavoClient* c, void*, QelCsRavoRequest* r)
{
    QelCsRavoClientEndpointStatusResponse(c, r, nullptr, nullptr, 1, 2, 0, 1);
}

const QelCsRavoClientCallbacks g_fuzzCallbacks = {
    Answer,
    Answer,
    Answer,
    Answer,
    Answer,
    Answer,
    Answer,
    EndpointStatus,
    Answer,
    Answer,
    [](QelCsRavoClient*, void*, void*, uint8_t, QelCsRavoParserRejectCodeType, const QelString*,
       const QelString*, const QelString*) {},
    [](QelCsRavoClient*, void*, void*, uint8_t) {},
    [](QelCsRavoClient*, void*, void*, uint8_t, QelCsRavoParserHeartbeatStatusType) {},
    [](QelCsRavoClient*, void*, void*, uint8_t, QelCsRavoParserResultCodeType) {},
    [](QelCsRavoClient*, void*, void*, uint8_t, QelCsRavoParserResultCodeType) {},
    [](QelCsRavoClient*, void*, void*, uint8_t, const QelString*, const QelString*) {},
    [](QelCsRavoClient*, void*, const QelString*, const QelString*, const QelString*, uint8_t) {},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsRavoInitialize())
        __builtin_trap();
    QelTimeSetManualMonotonicTimeForTesting(1000000000000LL);
    QelString id;
    QelStringConstructCStr(&id, "ep-1", QelMallocAllocatorGet());
    if (!QelTimerManagerConstruct(&g_fuzzTimers, 16, 1, QelMallocAllocatorGet()) ||
        !QelCsRavoClientConstruct(&g_fuzzClient, nullptr, &id, &g_fuzzTimers, 1, 0, nullptr, -1,
                                  false, &g_fuzzCallbacks, nullptr))
        __builtin_trap();
    QelStringDestruct(&id);
    QelCsRavoClientStart(&g_fuzzClient);
    g_fuzzConn = QelCsConnMgrNewConn(&g_fuzzClient.contactMgr.connMgr, false, nullptr);
    g_fuzzContact =
        QelCsContactMgrNewContact(&g_fuzzClient.contactMgr, "manager-1", false, &g_fuzzClient);
    if (!g_fuzzConn || !g_fuzzContact)
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QelCsContactMgr* cm = &g_fuzzClient.contactMgr;
    // Without a contact: the text arrives on a connection no contact claims.
    g_fuzzClient.zmContact = nullptr;
    cm->unassociatedMsg(cm, &g_fuzzClient, g_fuzzConn, data, size);
    // On the manager contact.
    QelMutexLock(&g_fuzzClient.mutex);
    g_fuzzClient.zmContact = g_fuzzContact;
    QelMutexUnlock(&g_fuzzClient.mutex);
    cm->callbacks.msgReceived(g_fuzzContact, &g_fuzzClient, g_fuzzConn, data, size);
    return 0;
}

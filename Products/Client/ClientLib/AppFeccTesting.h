#pragma once
// Test hooks of the far-end camera control glue: the local-participant
// operations it calls itself (the conference client has its own hook),
// routed to a table the test provides; NULL restores the real ones.
#include <cstdint>

#include "Products/Common/ZcapClient/AppZcapClient.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"

struct AppFeccParticipantOps
{
    bool (*registerGenericDataCallback)(QelLocalParticipant* participant, const char* dataId,
                                        QelGenericDataCallback callback, void* userData);
    void (*registerConferenceDataReceiver)(QelLocalParticipant* participant,
                                           QelLocalParticipantGenericDataReceivedCallback receiver);
    int32_t (*sendGenericData)(QelLocalParticipant* participant, const char* dataId,
                               const char* data, uint32_t length);
    int32_t (*sendConferenceGenericData)(QelLocalParticipant* participant,
                                         const QelRemoteParticipant* remote, const char* dataId,
                                         const char* text);
};

void AppFeccSetParticipantOpsForTesting(const AppFeccParticipantOps* ops);
// The Zcap client on "ConfInfoUpdate", NULL before the first Init.
AppZcapClient_* AppFeccGetZcapClientForTesting();

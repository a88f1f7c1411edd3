#pragma once
// Test hook of the conference client: the participant operations it calls,
// routed to a table the test provides (a recorder) in place of the real
// local participant. NULL restores the real operations.
#include <cstdint>

struct QelLocalParticipant;
struct QelRemoteParticipant;
struct QelUri;

struct QelCsConfClientParticipantOps
{
    const QelUri* (*getUri)(const QelLocalParticipant* participant);
    int32_t (*sendConferenceGenericData)(QelLocalParticipant* participant,
                                         const QelRemoteParticipant* remote, const char* dataId,
                                         const char* text);
    // Fills out with a referenced participant; NULL when none has the URI.
    QelRemoteParticipant* (*findRemoteParticipant)(QelLocalParticipant* participant,
                                                   QelRemoteParticipant* out, const QelUri* uri);
    void (*releaseRemoteParticipant)(QelRemoteParticipant* remote);
};

void QelCsConfClientSetParticipantOpsForTesting(const QelCsConfClientParticipantOps* ops);

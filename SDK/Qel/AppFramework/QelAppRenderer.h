#pragma once
// What the participant tells the application renderer about the call. The
// renderer has not landed: a stand-in gives exactly these operations.
struct QelLocalParticipant;

void QelAppRendererOnConnected_(QelLocalParticipant* participant, void* argument);
void QelAppRendererOnLeft_(QelLocalParticipant* participant);
void QelAppRendererOnJoined_(QelLocalParticipant* participant);

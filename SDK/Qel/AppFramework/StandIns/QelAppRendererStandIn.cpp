// Stand-in for the renderer's call hooks until they land: the call events the
// participant reports reach no renderer yet.
#include "SDK/Qel/AppFramework/QelAppRenderer.h"

void QelAppRendererOnConnected_(QelLocalParticipant*, void*) {}
void QelAppRendererOnLeft_(QelLocalParticipant*) {}
void QelAppRendererOnJoined_(QelLocalParticipant*) {}

// Stand-in for the application renderer until it lands: the call events the
// participant reports reach no renderer yet.
#include "SDK/Qel/AppFramework/QelAppRenderer.h"

void QelAppRendererOnConnected_(QelLocalParticipant*, void*) {}
void QelAppRendererOnLeft_(QelLocalParticipant*) {}
void QelAppRendererOnJoined_(QelLocalParticipant*) {}

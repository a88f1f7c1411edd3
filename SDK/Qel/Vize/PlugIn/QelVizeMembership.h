#pragma once
// The client conference membership as the stack creates and registers it.
#include <cstdint>

#include "QelVizeDialog.h"

struct QelVizeMembership;

// With one (creation) reference, or NULL.
QelVizeMembership* QelVizeMembershipCreate(uint32_t localTag, QelRemoteEntity* remote,
                                           const char* conferenceId, QelMembershipHandler* handler,
                                           const char* meshId, QelVizeSignalingStack* stack);
QelVizeDialog* QelVizeMembershipGetDialog(QelVizeMembership* membership);
QelMembership* QelVizeMembershipGetMembership(QelVizeMembership* membership);
void QelVizeMembershipRemoveReference(QelVizeMembership* membership);

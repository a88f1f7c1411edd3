#pragma once
// The server side of a peer's conference join and of its event
// subscriptions, as the stack creates them for new dialogs.
#include <cstdint>

#include "QelVizeDialog.h"

struct QelVizeServerMember;
struct QelVizeServerSubscriber;

// With one (creation) reference, or NULL.
QelVizeServerMember* QelVizeServerMemberCreate(uint32_t localTag, QelRemoteEntity* remote,
                                               QelVizeSignalingStack* stack);
QelVizeDialog* QelVizeServerMemberGetDialog(QelVizeServerMember* member);
QelVizeServerSubscriber* QelVizeServerSubscriberCreate(uint32_t localTag, QelRemoteEntity* remote,
                                                       QelVizeSignalingStack* stack);
QelVizeDialog* QelVizeServerSubscriberGetDialog(QelVizeServerSubscriber* subscriber);

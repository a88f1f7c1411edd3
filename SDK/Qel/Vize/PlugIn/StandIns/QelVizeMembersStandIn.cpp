// Stand-in for the server member and the server subscriber, until they
// land: they are not created, so the stack answers their first commands
// 404.
#include "SDK/Qel/Vize/PlugIn/QelVizeResultCode.h"
#include "SDK/Qel/Vize/PlugIn/QelVizeServerMember.h"

QelVizeServerMember* QelVizeServerMemberCreate(uint32_t, QelRemoteEntity*, QelVizeSignalingStack*)
{
    return nullptr;
}

QelVizeDialog* QelVizeServerMemberGetDialog(QelVizeServerMember*)
{
    return nullptr;
}

QelVizeServerSubscriber* QelVizeServerSubscriberCreate(uint32_t, QelRemoteEntity*,
                                                       QelVizeSignalingStack*)
{
    return nullptr;
}

QelVizeDialog* QelVizeServerSubscriberGetDialog(QelVizeServerSubscriber*)
{
    return nullptr;
}

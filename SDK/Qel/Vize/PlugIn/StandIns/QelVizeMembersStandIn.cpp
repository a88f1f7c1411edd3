// Stand-in for the client membership, the server member and the server
// subscriber, until they land: the membership is an owner with a dialog and
// its interface pair that takes no commands; the server objects are not
// created, so the stack answers their first commands 404.
#include "SDK/Qel/Vize/PlugIn/QelVizeMembership.h"
#include "SDK/Qel/Vize/PlugIn/QelVizeResultCode.h"
#include "SDK/Qel/Vize/PlugIn/QelVizeServerMember.h"

struct QelMembership
{
    void* owner;
    const void* table;
};

struct QelVizeMembership
{
    QelReferenceCountedObject owner;
    QelVizeDialog dialog;
    QelMembership membership;
    QelAllocator* allocator;
};

namespace
{

void ProcessCommand(QelVizeDialog*, const char*, QelVizeCommand*, QelVizeReply* reply)
{
    reply->attributes.result = QEL_VIZE_RESULT_NOT_IMPLEMENTED;
}

const QelVizeDialogCommandTable kCommands = {ProcessCommand};

int32_t Delete(QelReferenceCountedObject* owner)
{
    auto* m = reinterpret_cast<QelVizeMembership*>(owner);
    QelAllocator* allocator = m->allocator;
    QelVizeDialogDestruct(&m->dialog);
    QelReferenceCountedObjectDestruct(&m->owner);
    QelAllocatorDeallocate(allocator, m, sizeof *m);
    return 0;
}

} // namespace

QelVizeMembership* QelVizeMembershipCreate(uint32_t localTag, QelRemoteEntity* remote, const char*,
                                           QelMembershipHandler*, const char*,
                                           QelVizeSignalingStack* stack)
{
    auto* m = static_cast<QelVizeMembership*>(
        QelAllocatorAllocate(stack->allocator, sizeof(QelVizeMembership)));
    if (m == nullptr)
        return nullptr;
    m->allocator = stack->allocator;
    QelReferenceCountedObjectConstruct(&m->owner, Delete);
    QelVizeDialogConstruct(&m->dialog, localTag, &m->owner, remote, stack, &kCommands);
    m->membership.owner = m;
    m->membership.table = nullptr;
    return m;
}

QelVizeDialog* QelVizeMembershipGetDialog(QelVizeMembership* membership)
{
    return &membership->dialog;
}

QelMembership* QelVizeMembershipGetMembership(QelVizeMembership* membership)
{
    return &membership->membership;
}

void QelVizeMembershipRemoveReference(QelVizeMembership* membership)
{
    QelReferenceCountedObjectRemoveReference(&membership->owner);
}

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

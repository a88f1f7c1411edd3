// Hands the dispatcher the mapping handlers and the private out-event mapper.
#include "HostJsonRegister.h"

#include "HostDomainApproval.h"
#include "HostInEvent.h"
#include "HostPrivateOutEvent.h"
#include "HostRequest.h"

void HostJsonRegisterAll()
{
    HostRequestRegisterHandlers();
    HostInEventRegisterHandlers();
    HostDomainApprovalRegisterHandlers();
    HostSetPrivateOutEventMapper(OnPrivateOutEvent);
}

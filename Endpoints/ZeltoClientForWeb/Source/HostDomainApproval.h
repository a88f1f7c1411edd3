// Domain approval: before a page may start a guest join or the user's own
// meeting, the user approves its web site (once, or for good with the
// "do not ask again" box, remembered by the library). Also the host-local
// request types RequestGetCameraStatus and RequestSetDomain.
#ifndef HOST_DOMAIN_APPROVAL_H
#define HOST_DOMAIN_APPROVAL_H

#include "HostJson.h"

#include <string>

// True when the current domain is approved (already, or by the user now);
// on false "error" has been written into the answer.
bool PromptForUserApproval(Json::Value& answer);

// Runs the prompt on the main thread and returns the user's answer.
bool MacDialogBox();
// The two alerts (main thread); sets the answer that MacDialogBox returns.
void MacDialogBoxOnMainThread(void* unused);

// The host-local request types: RequestGetCameraStatus answers "status": 1,
// RequestSetDomain remembers the page's web site. Both end the handling.
bool HostDomainAnswerCameraStatus(HostJsonCall& call);
bool HostDomainSet(HostJsonCall& call);

// The current domain (empty until RequestSetDomain).
std::string HostDomainName();
void HostDomainReset(); // tests: back to the empty domain

#endif

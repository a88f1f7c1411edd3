/*
 * Decides whether the page's web site may start a conference, and answers two requests without the
 * library. HostDomainSet stores the site's name under a mutex; PromptForUserApproval takes a copy,
 * asks the library whether that name is already approved and, if not, has MacDialogBox run the
 * alerts on the main thread. The user's answer comes back through an atomic flag, not through a
 * return value. The outcome goes to the page as a message of its own, and a refusal is also
 * written into the reply.
 */
#include "HostDomainApproval.h"

#include "HostProcess.h"
#include "Platform/Dialog/QelDialog.h"
#include "ZeltoAgent.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace
{

constexpr char kDefaultDomain[] = "Video Conferencing website";

std::mutex g_domainMutex;
std::string g_sDomainName;
// The answer of the last prompt: written on the main thread, read by the
// request worker after the prompt returned.
std::atomic<bool> s_bDomainApproved{false};

// Wraps a private record in the general request. The library gets the caller's own pointer, so
// what it writes there, such as check.approved, can be read after the call. Both callers treat a
// result other than 0 as a failure.
int32_t SendPrivateRequest(uint32_t code, void* data, uint64_t size)
{
    ZeltoClientRequestPrivate_ request;
    std::memset(&request, 0, sizeof(request));
    request.requestType = code;
    request.data = data;
    request.dataSize = size;
    return ZeltoClientSendRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request));
}

// A failed save is only logged: MacDialogBoxOnMainThread goes on to approve the current attempt
// either way.
void SaveApprovedDomain(const std::string& domain)
{
    ZeltoClientPrivateRequestSaveApprovedDomain_ save;
    std::memset(&save, 0, sizeof(save));
    HostJsonReader::copyText(save.domain, sizeof(save.domain), domain);
    int32_t result =
        SendPrivateRequest(ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN, &save, sizeof(save));
    if (result != 0)
        HOST_LOG_ERROR("OutputThread: InEventStart() Save domain as approved domain returned "
                       "error: [%u]",
                       static_cast<uint32_t>(result));
    else
        HOST_LOG_INFO("OutputThread: InEventStart() [%s] is saved as approved domain",
                      domain.c_str());
}

void SendToPage(const Json::Value& code, const Json::Value& params)
{
    Json::Value message(Json::objectValue);
    message["code"] = code;
    message["params"] = params;
    ZeltoAgent::getInstance().sendMessage(message, "OutputThread");
}

} // namespace

bool HostDomainAnswerCameraStatus(HostJsonCall& call)
{
    call.answer["status"] = 1;
    return false;
}

bool HostDomainSet(HostJsonCall& call)
{
    std::string domain = HostJsonReader::readText(call.request, "domain", kDefaultDomain);
    {
        // The lock covers just the assignment; reading the member and logging stay outside it.
        std::lock_guard<std::mutex> lock(g_domainMutex);
        g_sDomainName = domain;
    }
    HOST_LOG_INFO("OutputThread: RequestSetDomain() [%s] domain is set.", domain.c_str());
    call.answer["result"] = "ok";
    return false;
}

std::string HostDomainName()
{
    // Returns a copy made under the lock, so a caller can go on using it while another thread sets
    // a new name.
    std::lock_guard<std::mutex> lock(g_domainMutex);
    return g_sDomainName;
}

void HostDomainReset()
{
    std::lock_guard<std::mutex> lock(g_domainMutex);
    g_sDomainName.clear();
}

void MacDialogBoxOnMainThread(void*)
{
    s_bDomainApproved = false;
    std::string domain = HostDomainName();
    // Only a named web site can be remembered: without one the prompt names
    // no site and offers no check box.
    bool named = domain.size() > 1;
    // The alert holds bare pointers into domain, so that string must stay alive and unchanged for
    // the whole loop.
    const QelDialogAlert askAlert = {
        named ? domain.c_str() : kDefaultDomain,
        "is requesting your permission to use your camera and microphone for a video "
        "conference.\n\nDo you agree?",
        "Yes", "No", named ? "If Yes, do not ask again for this website." : nullptr};
    const QelDialogAlert confirmAlert = {
        "You have selected not to join the video conference.",
        "\nIf you want to change your mind and join,\n\nplease click Join.", "Join", "OK", nullptr};

    // Yes approves and ends the loop. No leads to the second alert, where Join returns to the
    // first question and OK ends without approval. The flag was cleared above, so each return
    // except the one after Yes leaves it false.
    for (;;)
    {
        // Starts unticked in every round, so a tick made before No does not carry over to a later
        // Yes.
        bool ticked = false;
        int32_t answer = QelDialogRunAlert(&askAlert, &ticked);
        if (answer == QEL_DIALOG_NOT_SHOWN)
        {
            HOST_LOG_ERROR("OutputThread: MacDialogBoxOnMainThread() The prompt cannot be shown "
                           "(no display): [%s] is not approved",
                           domain.c_str());
            return;
        }
        if (answer == QEL_DIALOG_FIRST_BUTTON)
        {
            if (ticked)
                SaveApprovedDomain(domain);
            s_bDomainApproved = true;
            return;
        }
        if (answer != QEL_DIALOG_SECOND_BUTTON)
            continue;
        int32_t confirm = QelDialogRunAlert(&confirmAlert, nullptr);
        if (confirm == QEL_DIALOG_NOT_SHOWN)
        {
            HOST_LOG_ERROR("OutputThread: MacDialogBoxOnMainThread() The prompt cannot be shown "
                           "(no display): [%s] is not approved",
                           domain.c_str());
            return;
        }
        if (confirm == QEL_DIALOG_SECOND_BUTTON)
            return; // "OK": not approved
        // "Join" (or the window closed): ask again.
    }
}

bool MacDialogBox()
{
    s_bDomainApproved = false;
    // The flag is read right after this call, so the prompt must have finished by the time it
    // returns.
    if (!HostPerformOnMainThread(MacDialogBoxOnMainThread, nullptr))
    {
        HOST_LOG_ERROR("OutputThread: MacDialogBox() The main loop does not run: not approved");
        return false;
    }
    return s_bDomainApproved;
}

bool PromptForUserApproval(Json::Value& answer)
{
    HOST_LOG_INFO("OutputThread: PromptForUserApproval() Prompting User for domain approval.");
    std::string domain = HostDomainName();
    ZeltoClientPrivateRequestIsApprovedDomain_ check;
    // Zeroes approved as well, so if the library leaves it untouched the user is asked.
    std::memset(&check, 0, sizeof(check));
    HostJsonReader::copyText(check.domain, sizeof(check.domain), domain);

    bool approved = false;
    int32_t result =
        SendPrivateRequest(ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN, &check, sizeof(check));
    // A failed query refuses without a prompt: approved stays false and only the log tells this
    // case from a user's No.
    if (result != 0)
    {
        HOST_LOG_ERROR("OutputThread: PromptForUserApproval() ZeltoClientSendRequest() to get "
                       "approved domains returned error: [%u]",
                       static_cast<uint32_t>(result));
    }
    else if (check.approved == 1)
    {
        HOST_LOG_INFO("OutputThread: PromptForUserApproval(): [%s] domain is already approved by "
                      "enduser",
                      domain.c_str());
        approved = true;
    }
    else
    {
        // Goes out before the prompt, which holds this thread until the user has answered.
        SendToPage(Json::Value(""), Json::Value(""));
        approved = MacDialogBox();
        if (approved)
            HOST_LOG_INFO("OutputThread: PromptForUserApproval(): [%s] domain is approved by "
                          "enduser",
                          domain.c_str());
    }

    Json::Value params(Json::objectValue);
    params["joinStatus"] = approved;
    // Reached after an approval, a refusal and a failed query alike, so joinStatus is sent in each
    // case.
    SendToPage(Json::Value(ZELTO_CLIENT_PRIVATE_OUT_EVENT_DOMAIN_APPROVAL), params);
    if (!approved)
    {
        HOST_LOG_ERROR("OutputThread: PromptForUserApproval(): [%s] domain is not approved by "
                       "enduser",
                       domain.c_str());
        // The false return makes HostInEventHandle stop before Send, so no in-event follows this
        // error.
        answer["error"] = "ZeltoClient Can not get the Domain approval from enduser";
        return false;
    }
    return true;
}

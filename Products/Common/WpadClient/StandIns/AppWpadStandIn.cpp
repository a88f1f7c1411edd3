// Stand-in for the web-proxy discovery questions: answers from a script the
// test writes, per destination.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "AppWpadStandInTesting.h"
#include "Products/Common/WpadClient/AppWpad.h"

namespace
{

// One mutex guards all fields. The gate starts open, so a test that does not use it never blocks.
struct StandIn
{
    std::mutex mutex;
    std::condition_variable opened;
    std::map<std::string, AppWpadStandInAnswer> script;
    std::vector<std::string> questions;
    bool gateOpen = true;
    int waiting = 0;
};

// Built on first use, so it is ready even for a call made during static initialisation.
StandIn& Get()
{
    static StandIn standIn;
    return standIn;
}

void CopyText(char* to, size_t size, const char* from)
{
    snprintf(to, size, "%s", from ? from : "");
}

} // namespace

void AppWpadConstruct(AppWpadData_* data, const char* destinationUrl, const char* pacScriptUrl,
                      int findFlags)
{
    data->findFlags = findFlags;
    CopyText(data->destinationUrl, sizeof data->destinationUrl, destinationUrl);
    CopyText(data->pacScriptUrl, sizeof data->pacScriptUrl, pacScriptUrl);
}

int AppWpadGetWebProxy(const AppWpadData_* data, AppWpadWebProxyInfo_* info, int findMethod)
{
    StandIn& s = Get();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.questions.push_back(std::string(data->destinationUrl) + "|" + data->pacScriptUrl + "|" +
                          std::to_string(data->findFlags) + "|" + info->host + ":" + info->port +
                          "|" + std::to_string(findMethod));
    ++s.waiting;
    // The wait releases the mutex, so a test can count the waiters, write a script or open the
    // gate meanwhile.
    s.opened.wait(lock, [&] { return s.gateOpen; });
    --s.waiting;
    AppWpadStandInAnswer answer;
    // Looked up after the gate, so an answer scripted while the caller was held is the one it
    // gets.
    auto it = s.script.find(data->destinationUrl);
    if (it != s.script.end())
        answer = it->second;
    info->accessType = answer.accessType;
    // For other access types the caller's configured host and port stay in place.
    if (answer.accessType == APP_WPAD_ACCESS_PROXY)
    {
        CopyText(info->host, sizeof info->host, answer.host.c_str());
        CopyText(info->port, sizeof info->port, answer.port.c_str());
    }
    return answer.result;
}

void AppWpadStandInScriptForTesting(const std::string& destinationUrl,
                                    const AppWpadStandInAnswer& answer)
{
    std::lock_guard<std::mutex> lock(Get().mutex);
    Get().script[destinationUrl] = answer;
}

void AppWpadStandInResetForTesting()
{
    StandIn& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script.clear();
    s.questions.clear();
    // Opening the gate also frees callers still held by the previous test.
    s.gateOpen = true;
    s.opened.notify_all();
}

void AppWpadStandInSetGateForTesting(bool open)
{
    StandIn& s = Get();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.gateOpen = open;
    s.opened.notify_all();
}

int AppWpadStandInWaitingForTesting()
{
    std::lock_guard<std::mutex> lock(Get().mutex);
    return Get().waiting;
}

std::vector<std::string> AppWpadStandInQuestionsForTesting()
{
    std::lock_guard<std::mutex> lock(Get().mutex);
    return Get().questions;
}

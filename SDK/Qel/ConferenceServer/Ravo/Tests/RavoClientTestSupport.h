#pragma once
// What the RAVO client and endpoint client tests share: strings, the
// commands the test manager sends, and waiting in real time for what the
// network threads do.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"

namespace ravotest
{

constexpr QelTime kSecond = 1000000000LL;

// A QelString for the length of a call.
class Str
{
  public:
    explicit Str(const std::string& text)
    {
        QelStringConstructCStrLen(&s_, text.data(), text.size(), QelMallocAllocatorGet());
    }
    ~Str() { QelStringDestruct(&s_); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    const QelString* get() const { return &s_; }
    operator const QelString*() const { return &s_; }

  private:
    QelString s_;
};

inline std::string Take(QelString* s, QelString* built)
{
    if (!built)
        return std::string();
    std::string text(QelStringGetCStr(s), QelStringGetLength(s));
    QelStringDestruct(s);
    return text;
}

// Builders of the manager's commands (message id, manager id).
#define RAVOTEST_COMMAND(Name)                                                                     \
    inline std::string Name(unsigned id, const std::string& sender)                                \
    {                                                                                              \
        return qelpeer::RavoManager::BuildCommand(#Name, id, sender, 1);                           \
    }
RAVOTEST_COMMAND(StartUpdates)
RAVOTEST_COMMAND(EndpointStatus)
RAVOTEST_COMMAND(LeaveConf)
RAVOTEST_COMMAND(StopRing)
RAVOTEST_COMMAND(StopAlert)
RAVOTEST_COMMAND(JoinConf)
RAVOTEST_COMMAND(StartRing)
RAVOTEST_COMMAND(StartAlert)
RAVOTEST_COMMAND(AppMsg)
#undef RAVOTEST_COMMAND

inline std::string Reset(unsigned id, const std::string& sender, int option)
{
    return qelpeer::RavoManager::BuildCommand("Reset", id, sender, option);
}

// A notification, which a manager never sends.
inline std::string HeartbeatNotification(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out, QelCsRavoHeartbeatNotificationConstruct(&out, id, Str(sender)));
}

// A document with its Version element replaced.
inline std::string WithVersion(std::string text, const std::string& version)
{
    std::string wanted = "<Version>" + std::string(QelCsRavoGetVersion()) + "</Version>";
    size_t at = text.find(wanted);
    if (at != std::string::npos)
        text.replace(at, wanted.size(), "<Version>" + version + "</Version>");
    return text;
}

template <typename Condition> bool WaitFor(Condition condition, double seconds = 5)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

} // namespace ravotest

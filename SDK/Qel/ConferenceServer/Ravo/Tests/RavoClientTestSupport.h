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
inline std::string StartUpdates(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out, QelCsRavoStartUpdatesCommandConstruct(&out, id, Str(sender)));
}

inline std::string EndpointStatus(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out, QelCsRavoEndpointStatusCommandConstruct(&out, id, Str(sender)));
}

inline std::string LeaveConf(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out, QelCsRavoLeaveConfCommandConstruct(&out, id, Str(sender)));
}

inline std::string StopRing(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out, QelCsRavoStopRingCommandConstruct(&out, id, Str(sender)));
}

inline std::string StopAlert(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out, QelCsRavoStopAlertCommandConstruct(&out, id, Str(sender), 1));
}

inline std::string JoinConf(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out, QelCsRavoJoinConfCommandConstruct(&out, id, Str(sender), Str("conf-1"),
                                                        Str("Room"), false, Str("router-1"),
                                                        nullptr, nullptr, nullptr));
}

inline std::string StartRing(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out, QelCsRavoStartRingCommandConstruct(&out, id, Str(sender), Str("caller"), 30,
                                                         nullptr));
}

inline std::string StartAlert(unsigned id, const std::string& sender)
{
    QelString out;
    return Take(&out,
                QelCsRavoStartAlertCommandConstruct(&out, id, Str(sender), Str("target"), nullptr));
}

inline std::string AppMsg(unsigned id, const std::string& sender)
{
    QelString out;
    QelDataBuffer data;
    QelDataBufferConstruct(&data, 3, QelMallocAllocatorGet());
    QelDataBufferSetLength(&data, 3);
    std::memcpy(QelDataBufferGetData(&data), "abc", 3);
    std::string text = Take(&out, QelCsRavoAppMsgCommandConstruct(&out, id, Str(sender), &data));
    QelDataBufferDestruct(&data);
    return text;
}

inline std::string Reset(unsigned id, const std::string& sender, int option)
{
    QelString out;
    return Take(&out, QelCsRavoResetCommandConstruct(&out, id, Str(sender), option));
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

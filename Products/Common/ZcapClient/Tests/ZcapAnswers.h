#pragma once
// How the tests' application logic answers each request kind: every result
// code, a reason text and the challenge response show up among them.
#include "AppZcapTransaction.h"

namespace zcaptest
{

constexpr const char* kChallengeAnswer = "challenge-answer";

// True when the request was answered (the client closes it after sending);
// false for anything else, which the caller closes.
inline bool Answer(int event, AppZcapTransaction_* t)
{
    switch (event)
    {
    case APPZCAP_EVENT_REQUEST_BINDUSER:
        return AppZcapBindUserTransactionRespond(t, 1, nullptr, kChallengeAnswer);
    case APPZCAP_EVENT_REQUEST_UNBINDUSER:
        return AppZcapUnbindUserTransactionRespond(t, 3, "not yours");
    case APPZCAP_EVENT_REQUEST_MEDIACONTROL:
        return AppZcapMediaControlTransactionRespond(t, 4, nullptr);
    case APPZCAP_EVENT_REQUEST_KEYPRESS:
        return AppZcapKeypressTransactionRespond(t, 2, nullptr);
    case APPZCAP_EVENT_REQUEST_EVENTNOTIFY:
        return AppZcapEventNotifyTransactionRespond(t, 1, nullptr);
    case APPZCAP_EVENT_REQUEST_LECTUREMODE:
    case APPZCAP_EVENT_REQUEST_JOINTOLEGACY:
        return AppZcapLectureModeTransactionRespond(t, 5, nullptr);
    default:
        return false;
    }
}

} // namespace zcaptest

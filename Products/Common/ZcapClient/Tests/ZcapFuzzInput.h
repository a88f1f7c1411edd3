#pragma once
// One fuzz input through the client's received-message handling: the bytes
// are queued as a received document and handled on the calling thread; the
// transaction handed out is read by every reader of its kind and then
// answered (requests) or closed, which encodes and frees it. Shared by the
// libFuzzer target and the corpus replay test.
#include <cstddef>
#include <cstdint>

#include "AppZcapClientTesting.h"
#include "AppZcapTransaction.h"
#include "ZcapAnswers.h"

namespace zcapfuzz
{

// Reads everything a transaction can be asked; the values only have to be
// read without fault.
inline void ReadAll(AppZcapTransaction_* t)
{
    volatile uintptr_t sink = 0;
    sink = sink + AppZcapTransactionGetIdentifier(t) + AppZcapTransactionGetType(t) +
           AppZcapTransactionGetResponse(t) +
           reinterpret_cast<uintptr_t>(AppZcapTransactionGetReason(t));
    sink = sink + reinterpret_cast<uintptr_t>(AppZcapBindUserTransactionGetUsername(t)) +
           reinterpret_cast<uintptr_t>(AppZcapBindUserTransactionGetChallenge(t)) +
           reinterpret_cast<uintptr_t>(AppZcapBindUserTransactionGetDisplayName(t)) +
           reinterpret_cast<uintptr_t>(AppZcapBindUserTransactionGetLanguage(t));
    for (int32_t source = 0; source <= 3; ++source)
        for (int32_t type = 0; type <= 5; ++type)
        {
            const uint32_t* bitrate = AppZcapBindUserTransactionGetBitrateLimit(t, source, type);
            sink = sink + (bitrate ? *bitrate : 0);
        }
    uint32_t dscp[5] = {};
    sink = sink + AppZcapBindUserTransactionGetDSCPValues(t, dscp) + dscp[4];
    uint32_t count = AppZcapMediaControlTransactionGetChannelListCount(t);
    sink = sink + AppZcapMediaControlTransactionGetCommand(t);
    for (uint32_t i = 0; i <= count; ++i)
        sink = sink + AppZcapMediaControlTransactionGetChannelMediaType(t, i) +
               AppZcapMediaControlTransactionGetChannelMediaSourceType(t, i);
    const uint32_t* key = AppZcapKeypressTransactionGetKeyCode(t);
    sink = sink + AppZcapKeypressTransactionGetKeyExtension(t) + (key ? *key : 0);
    sink = sink + AppZcapEventNotifyTransactionIsFeccEndPointUpdateType(t) +
           AppZcapEventNotifyTransactionIsConferenceInfoUpdateType(t);
    if (const QelVector_QelString* uris = AppZcapEventNotifyTransactionGetFeccEndpointList(t))
        for (QelSizeT i = 0; i < QelVector_QelStringSize(uris); ++i)
            sink = sink + QelStringGetLength(QelVector_QelStringAtConst(uris, i));
    const bool* recording = AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeRecording(t);
    const bool* webcasting = AppZcapEventNotifyTransactionGetConferenceInfoUpdateTypeWebcasting(t);
    sink = sink + (recording ? *recording : 0) + (webcasting ? *webcasting : 0);
    sink = sink + AppZcapLectureModeGetStage(t) + AppZcapLectureModeGetMuteAudio(t) +
           AppZcapLectureModeGetDismissed(t);
    const char* texts[] = {AppZcapLectureModeGetPresenterParticipantId(t),
                           AppZcapJoinToLegacyGetToken(t),
                           AppZcapJoinToLegacyGetPrefix(t),
                           AppZcapJoinToLegacyGetFromUserName(t),
                           AppZcapJoinToLegacyGetFromExtNumber(t),
                           AppZcapJoinToLegacyGetToExtension(t),
                           AppZcapJoinToLegacyGetEndpointGuid(t),
                           AppZcapRemoteControlTransactionGetSourceUri(t),
                           AppZcapRemoteControlTransactionGetCameraCommandId(t),
                           AppZcapRemoteControlTransactionGetCameraCommandData(t)};
    for (const char* text : texts)
        for (const char* c = text; c && *c; ++c)
            sink = sink + static_cast<uint8_t>(*c);
    sink = sink + AppZcapRemoteControlTransactionGetCameraControl(t);
    QelString out;
    if (QelStringConstructDefault(&out, QelMallocAllocatorGet()))
    {
        sink = sink + AppZcapExtensionMessageTransactionGetMessage(t, &out);
        QelStringDestruct(&out);
    }
}

inline void OnEvent(AppZcapEventType_ event, AppZcapTransaction_* t, void*)
{
    ReadAll(t);
    if (!zcaptest::Answer(event, t) && !AppZcapTransactionClose(t))
        __builtin_trap();
}

inline bool OnSend(const uint8_t*, size_t, void*, AppZcapTransaction_*)
{
    return true;
}

// The client of one process, created on first use.
inline AppZcapClient_* Client()
{
    static QelTimerManager timers;
    static AppZcapClient_* client = []
    {
        if (!AppZcapClientInitialize() ||
            !QelTimerManagerConstruct(&timers, 16, 1, QelMallocAllocatorGet()))
            return static_cast<AppZcapClient_*>(nullptr);
        AppZcapClient_* c =
            AppZcapClientCreate("fuzz", OnEvent, OnSend, nullptr, &timers, QelMallocAllocatorGet());
        if (c)
            AppZcapClientRunWithoutThreadForTesting(c);
        return c;
    }();
    return client;
}

// True when the input was taken and everything it caused was handled.
inline bool Feed(const uint8_t* data, size_t size)
{
    AppZcapClient_* client = Client();
    if (!client || !AppZcapClientReceivedMessage(client, data, size))
        return false;
    AppZcapClientRunQueuedForTesting(client);
    return true;
}

} // namespace zcapfuzz

#pragma once
// The application media object: what the media framework needs to capture,
// render and take part in a conference, for one logic object.
#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppRenderer.h"
#include "SDK/Qel/AppFramework/QelResourceMonitor.h"

#include <atomic>
#include <cstdint>

struct QelApp_
{
    QelResourceMonitor resourceMonitor;
    QelAppCapturer capturer;
    QelAppParticipant* participant; // NULL until a conference is joined
    QelAppRenderer renderer;
    void* conferenceTransports;
    void* srtpFactory;
    void* shareSource;
    void* audioDebugDialog;
    // Read by requests on the host's request worker while the event, join
    // and statistics threads change them.
    std::atomic<bool> managerSecured;
    std::atomic<int32_t> maxSendRate;
    std::atomic<int32_t> maxReceiveRate;
};

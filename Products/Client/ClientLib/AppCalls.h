#pragma once
// Outgoing and incoming point-to-point calls: the three waiting phases before
// a conference (outgoing wait, calling, answering), each timed by a worker
// that ticks once a second; the user's cancel; the gate through which
// conference requests to the portal pass; two in-call controls (bandwidth
// preset, full-screen monitors); and the join through a room link.
#include <cstdint>

#include "Products/Client/ClientLib/ZeltoClientRecords.h"

struct AppLogic;
struct QelThread;
struct ZeltoClientSoapRequestInput_;

// The payload of the set-monitors private in-event.
struct AppGuiMonitorParams
{
    int32_t reserved0;
    int32_t numMonitors;
    int32_t reserved1[3];
    int32_t monitors[2];
    uint8_t report; // report private out-event 250003 once applied
};

// The room-link in-event record (1604 and 1606).
typedef struct ZeltoClientInEventRoomLinkEx_
{
    char portalUri[257];
    char roomKey[128];
    char displayName[128];
    char pin[17];
    uint8_t reserved[2];
    int32_t value;          // copied into the portal request unchanged
    char text[64];          // copied into the portal request unchanged
    uint8_t videoPrivacy;   // 1: join with video privacy on
    uint8_t microphoneMute; // 1: join with the microphone muted
    uint8_t speakerMute;    // 1: join with the speaker muted
    char guestText[40];
} ZeltoClientInEventRoomLinkEx_;
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventRoomLinkEx_) == 644, "in-event 1606");
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientInEventRoomLinkEx_, value) == 532,
                           "in-event 1606 value");
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientInEventRoomLinkEx_, guestText) == 603,
                           "in-event 1606 guest text");

// Starts the outgoing wait (IDLE only): WAIT_CALLING and its worker.
void LogicHandleOutGoingCallRequest(AppLogic* logic);
// Thread bodies ("AppLogicWaitCallingThread", "AppLogicCallingThread",
// "AppLogicAnsweringThread").
void* WaitCallingThreadEntry(QelThread* thread, void* logic);
void* CallingThreadEntry(QelThread* thread, void* logic);
void* AnsweringThreadEntry(QelThread* thread, void* logic);
// The event thread's handling of the calling worker's end.
void CallingThreadEnd(AppLogic* logic);
// Clears the calling flag: the worker ends by itself within a tick.
void StopCalling(AppLogic* logic);
// The user's cancel; `terminate` becomes the call-terminate flag.
void Cancel(AppLogic* logic, unsigned char terminate);
// Whether a portal request may go ahead in the current call state; takes
// over the join media wishes of a conference request.
bool LogicHandleSoapRequestForConference(AppLogic* logic,
                                         const ZeltoClientSoapRequestInput_* request);
// Bandwidth preset by level (1-7, 384).
void ChangeBandwidths(AppLogic* logic, int32_t level);
// The maximum send bandwidth of a preset level in bit/s, 0 for a level that
// sets none.
uint32_t AppBandwidthForLevel(int32_t level);
// Full screen on the page's monitors; NULL re-applies the remembered count.
void SetMonitors(AppLogic* logic, const AppGuiMonitorParams* params);
// Joins the room of a room link as the signed-in user or as a guest.
void OnGuiRoomLinkEx(AppLogic* logic, const ZeltoClientInEventRoomLinkEx_* record);
// Whether `linkUri` names the portal host of `portalAddress` (scheme, user,
// port and path aside; without letter case).
bool AppRoomLinkIsOwnPortal(const char* portalAddress, const char* linkUri);

#pragma once
// Far-end camera control, chat and conference information: the glue through
// which the application logic gives a joined endpoint FECC, chat and the
// recording and web-casting state.
//
// At each join it builds the conference client on the local participant and
// (once) a Zcap client on the channel "ConfInfoUpdate"; after the join it
// publishes the local camera and subscribes to FECC updates as configured.
// It keeps the FECC list (at most 24 controllable participants) and the one
// under control, sends camera commands (as conference messages, or as Zcap
// RemoteControl indications once the server sent FECC endpoint updates),
// turns what it receives into out-events, sets participants' video modes on
// the renderer and keeps the participant map for the details request.
//
// The state is process-wide (one conference at a time) and reached from the
// GUI threads, the participant's threads, the renderer's and the "ZCAP"
// thread. One recursive FECC mutex guards the record, the FECC list, the
// control state and the conference information; it is taken before the
// logic's lock, which is taken before the conference client's lock.
//
// The local participant and the renderer belong to the call: the leave path
// calls AppFeccConfClientDetach before they are destroyed. From then on
// nothing reaches them: sends, callbacks, chat and video mode refuse until
// the next AppFeccConfClientInit.
#include <cstdint>

#include "AppLogic.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "Products/Client/ClientLib/ZeltoClientRecords.h"
#include "SDK/Qel/Os/QelTimer.h"

struct QelLocalParticipant;
struct QelAppRenderer;

void AppFeccConfClientInit(AppLogic* logic, QelLocalParticipant* participant,
                           QelAppRenderer* renderer, QelTimerManager* timerManager);
void AppFeccSubscribeNotifyFeccEvent();
void AppFeccConfClientDetach(AppLogic* logic);
void AppFeccEventSubscribeNotifyUninit();

bool AppFeccSendCameraControl(AppLogic* logic, const ZeltoClientInEventControlCamera_* event);
bool AppFeccSetParticipantVideoMode(AppLogic* logic,
                                    const ZeltoClientInEventSetParticipantVideoMode_* event);
bool AppFeccSendBroadcastTextMessage(const ZeltoClientInEventGroupChat_* event);
bool AppFeccSendPrivateTextMessage(const ZeltoClientInEventPrivateChat_* event);
// 0 done, 1 not allowed now, 2 wrong size.
int32_t AppFeccOnGuiGetFeccListRequest(AppLogic* logic, ZeltoClientRequestFeccList_* request,
                                       uint32_t size);
int32_t AppFeccOnGuiGetGeneralConferenceInfoRequest(AppLogic* logic,
                                                    ZeltoClientRequestConferenceInfo_* request,
                                                    uint32_t size);
void AppFeccUpdatePrivacyModeFeccList(AppLogic* logic, const char* uri, bool privacy);
void AppFeccClearFeccControlState(AppLogic* logic);
void UpdateParticipantMap(AppLogic* logic);
// mode 1 for the public request, 0 for the private one.
void AppFeccFillParticipantsDetailsFromUri(const char* uri,
                                           ZeltoClientRequestParticipantDetails_* details,
                                           int32_t mode);
// The ParticipantUri of a UserId, NULL when unknown; valid until the map is
// rebuilt.
const char* GetParticipantUri(AppLogic* logic, const char* userId);
void AppFeccFillParticipantsUri(void* response);

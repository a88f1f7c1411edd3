// Public out-event codes of the client library and the payload record of
// each code. The library writes these records and the web host reads them;
// both sides rely on the exact byte layout, so every record carries a size
// check. Integers are 32-bit in host byte order, a flag is one byte (non-zero
// = true), a text is a fixed-width character array that is NUL-terminated
// unless it fills its array (readers copy at most the width).
#ifndef ZELTO_CLIENT_OUT_EVENTS_H
#define ZELTO_CLIENT_OUT_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
// C linkage matters to functions and objects, not to the layout of a struct, so a C and a C++
// source that include this header see the same records. Keep anything that needs C++ out of the
// block, since C sources read it too.
extern "C"
{
#endif

    // One byte by definition, unlike bool or _Bool, whose size is left to the compiler. It has no
    // alignment need of its own, but a 32-bit field placed after it starts at the next multiple of
    // four, which leaves up to three padding bytes.
    typedef uint8_t ZeltoClientBool8;

    // Public out-event codes (99 .. 99999). Codes outside that range are private
    // out-events; 300000 is the host's own exit sentinel and never produced by
    // the library.
    typedef enum ZeltoClientOutEvent_
    {
        // A range marker rather than an event: the lowest code with a meaning of its own is 100.
        ZELTO_CLIENT_OUT_EVENT_PUBLIC_FIRST = 99,
        ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE = 100,
        ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED = 200,
        ZELTO_CLIENT_OUT_EVENT_SIGN_IN = 300,
        ZELTO_CLIENT_OUT_EVENT_MANAGER_STATUS = 400,
        ZELTO_CLIENT_OUT_EVENT_HELPER_QUIT = 500,
        ZELTO_CLIENT_OUT_EVENT_DEVICES_CHANGED = 601,
        ZELTO_CLIENT_OUT_EVENT_DEVICE_SELECTION_CHANGED = 602,
        ZELTO_CLIENT_OUT_EVENT_DEFAULT_DEVICE_CHANGED = 603,
        ZELTO_CLIENT_OUT_EVENT_PROGRESS_700 = 700,
        ZELTO_CLIENT_OUT_EVENT_PROGRESS_800 = 800,
        // The step codes 801, 901 and 1001 are not among the codes listed for the progress record,
        // so a reader must not look for a step count or caption in them.
        ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_801 = 801,
        ZELTO_CLIENT_OUT_EVENT_PROGRESS_900 = 900,
        ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP = 901,
        ZELTO_CLIENT_OUT_EVENT_PROGRESS_1000 = 1000,
        ZELTO_CLIENT_OUT_EVENT_PROGRESS_STEP_1001 = 1001,
        ZELTO_CLIENT_OUT_EVENT_ACTION_DONE = 1100,
        ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE = 1200,
        ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ENDED = 1201,
        ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_COUNT = 1202,
        ZELTO_CLIENT_OUT_EVENT_CONFERENCE_CLEARED = 1203,
        ZELTO_CLIENT_OUT_EVENT_CONFERENCE_ACTIVE_SILENT = 1204,
        ZELTO_CLIENT_OUT_EVENT_REMOTE_SOURCE_ADDED = 1210,
        // Shares its record with 1210, so the event code is what tells an added source from a
        // removed one; nothing in the payload does.
        ZELTO_CLIENT_OUT_EVENT_REMOTE_SOURCE_REMOVED = 1211,
        ZELTO_CLIENT_OUT_EVENT_INCOMING_CALL = 1300,
        ZELTO_CLIENT_OUT_EVENT_PREVIEW_MODE = 1400,
        ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_IN = 1500,
        ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT = 1501,
        ZELTO_CLIENT_OUT_EVENT_MUTED_VIDEO = 1502,
        ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN = 1503,
        ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO = 1504,
        // Added and removed shares carry the same URI record, as 1210 and 1211 do for sources, so
        // the code has to travel with the payload.
        ZELTO_CLIENT_OUT_EVENT_SHARE_ADDED = 1600,
        ZELTO_CLIENT_OUT_EVENT_SHARE_REMOVED = 1601,
        ZELTO_CLIENT_OUT_EVENT_SNAP_RESIZE = 1700,
        ZELTO_CLIENT_OUT_EVENT_RENDERER_LIMITS = 1800,
        ZELTO_CLIENT_OUT_EVENT_KEY_DOWN = 2000,
        ZELTO_CLIENT_OUT_EVENT_KEY_UP = 2001,
        ZELTO_CLIENT_OUT_EVENT_MOUSE_2002 = 2002,
        ZELTO_CLIENT_OUT_EVENT_MOUSE_2003 = 2003,
        ZELTO_CLIENT_OUT_EVENT_MOUSE_2004 = 2004,
        ZELTO_CLIENT_OUT_EVENT_MOUSE_2005 = 2005,
        ZELTO_CLIENT_OUT_EVENT_WINDOW_EVENT = 2006,
        ZELTO_CLIENT_OUT_EVENT_NATIVE_WINDOW = 2007,
        ZELTO_CLIENT_OUT_EVENT_FECC_COUNT = 2100,
        ZELTO_CLIENT_OUT_EVENT_FECC_COMMAND = 2101,
        ZELTO_CLIENT_OUT_EVENT_PARTICIPANT_VIDEO_MODE = 2102,
        ZELTO_CLIENT_OUT_EVENT_RECORDING_STATUS = 2103,
        ZELTO_CLIENT_OUT_EVENT_FECC_STATUS = 2104,
        ZELTO_CLIENT_OUT_EVENT_MEDIA_CONTROL = 2200,
        ZELTO_CLIENT_OUT_EVENT_LOGIN = 2300,
        ZELTO_CLIENT_OUT_EVENT_LINKED = 2302,
        ZELTO_CLIENT_OUT_EVENT_SIGNED_IN = 2303,
        ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT = 2304,
        ZELTO_CLIENT_OUT_EVENT_ROOM_LINK = 2305,
        ZELTO_CLIENT_OUT_EVENT_CLIENT_VERSION_CHECK = 2306,
        ZELTO_CLIENT_OUT_EVENT_CALL_STATE = 2500,
        ZELTO_CLIENT_OUT_EVENT_GROUP_CHAT = 2600,
        ZELTO_CLIENT_OUT_EVENT_PRIVATE_CHAT = 2601,
        ZELTO_CLIENT_OUT_EVENT_ALARM_RAISED = 2700,
        ZELTO_CLIENT_OUT_EVENT_ALARMS_CLEARED = 2701,
        ZELTO_CLIENT_OUT_EVENT_PORTAL_PREFIX = 2710,
        ZELTO_CLIENT_OUT_EVENT_PORTAL_FEATURES = 2715,
        ZELTO_CLIENT_OUT_EVENT_CPU_USAGE = 2720,
        ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE = 2800,
        ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_PRESENTER_CHANGED = 2802,
        ZELTO_CLIENT_OUT_EVENT_LECTURE_HAND_CLEARED = 2803,
        ZELTO_CLIENT_OUT_EVENT_AUDIO_FRAME = 2810,
        ZELTO_CLIENT_OUT_EVENT_VIDEO_FRAME = 2811,
        ZELTO_CLIENT_OUT_EVENT_ROOM_SETTING_RESULT = 2820,
        ZELTO_CLIENT_OUT_EVENT_DEVICE_TEST = 2830,
        ZELTO_CLIENT_OUT_EVENT_CONTROL_ALL_RESULT = 2855,
        ZELTO_CLIENT_OUT_EVENT_NETWORK_INTERFACES = 2860,
        // The other end of the public range. The private out-events in ZeltoClientRecords.h start
        // at 200100, so the two ranges leave a gap and cannot overlap.
        ZELTO_CLIENT_OUT_EVENT_PUBLIC_LAST = 99999,
        // Made by the web host itself, never by the library.
        ZELTO_CLIENT_OUT_EVENT_HOST_JOIN_STATUS = 270003,
        // Lies one past 299999, the last private out-event, so neither the public nor the private
        // range test matches it.
        ZELTO_CLIENT_OUT_EVENT_HOST_EXIT = 300000
    } ZeltoClientOutEvent_;

    // Numbers of the user messages carried by out-event 100 (only those the
    // library sends itself are named; the host has the full text table).
    enum
    {
        // These numbers go into messageType of the out-event 100 record. They are a separate
        // number space from the event codes: user message 100 would have nothing to do with
        // out-event 100.
        ZELTO_CLIENT_USER_MESSAGE_INTERNAL_ERROR = 33,
        ZELTO_CLIENT_USER_MESSAGE_JOIN_INTERNAL_ERROR = 42,
        ZELTO_CLIENT_USER_MESSAGE_CALLER_CANCELLED = 46,
        ZELTO_CLIENT_USER_MESSAGE_CALLEE_DECLINED = 47,
        ZELTO_CLIENT_USER_MESSAGE_INVITATION_TIMED_OUT = 83,
        ZELTO_CLIENT_USER_MESSAGE_QUEUE_INTERNAL_ERROR = 86,
        ZELTO_CLIENT_USER_MESSAGE_CALL_TIMED_OUT = 90,
        ZELTO_CLIENT_USER_MESSAGE_NO_MESSAGE = 105
    };

    // Device kinds (601, 602, 603, 2830).
    typedef enum ZeltoClientDeviceType_
    {
        // The kinds start at 1, so a zero-filled record names no device kind.
        ZELTO_CLIENT_DEVICE_TYPE_AUDIO_OUT = 1,
        ZELTO_CLIENT_DEVICE_TYPE_AUDIO_IN = 2,
        ZELTO_CLIENT_DEVICE_TYPE_VIDEO = 3,
        ZELTO_CLIENT_DEVICE_TYPE_RING_TONE = 4
    } ZeltoClientDeviceType_;

    // 100: a user message. messageType is a user-message number; text is the
    // other party's name for the call-end messages (46, 47, 83, 90).
    typedef struct ZeltoClientUserMessageType_
    {
        // This word and the three of messageCode take 16 bytes, which is where text starts. The
        // text then ends at 16 + 257 = 273, and three bytes of tail padding bring the record to
        // 276.
        uint32_t messageType;
        uint32_t messageCode[3];
        // Has room for 256 characters and a NUL, like the URI fields of the other records. A name
        // that fills all 257 bytes has no NUL, so a plain strlen would run into the padding.
        char text[257];
    } ZeltoClientUserMessageType_;

    // 300
    typedef struct ZeltoClientOutEventSignIn_
    {
        // The three leading flags take bytes 0 to 2, byte 3 is padding and signinType sits at 4.
        // The last flag is at 8 and the record is padded to 12. Moving the fourth flag up beside
        // the others would shrink the record to 8 and break its check.
        ZeltoClientBool8 guestLogin;
        ZeltoClientBool8 showDialpad;
        ZeltoClientBool8 showStartmeeting;
        int32_t signinType;
        ZeltoClientBool8 signinSecured;
    } ZeltoClientOutEventSignIn_;

    // 400
    typedef struct ZeltoClientOutEventManagerStatus_
    {
        uint32_t status;
    } ZeltoClientOutEventManagerStatus_;

    // 601, 603
    typedef struct ZeltoClientOutEventDeviceType_
    {
        int32_t deviceType;
    } ZeltoClientOutEventDeviceType_;

    // 602
    typedef struct ZeltoClientOutEventDeviceSelection_
    {
        // Two 32-bit words and two 128-byte names give 8 + 256 = 264 with no padding. The previous
        // and new names have equal width, so one can be copied over the other without being cut.
        int32_t deviceType;
        int32_t changeType;
        char prevDeviceName[128];
        char newDeviceName[128];
    } ZeltoClientOutEventDeviceSelection_;

    // 700, 800, 900, 1000
    typedef struct ZeltoClientOutEventProgress_
    {
        // The caption ends at 4 + 382 = 386, and two padding bytes make the record 388. A sender
        // must pass 388, not the sum of the fields.
        uint32_t numProgressSteps;
        char caption[382];
    } ZeltoClientOutEventProgress_;

    // 1202
    typedef struct ZeltoClientOutEventParticipantCount_
    {
        int32_t participantCount;
    } ZeltoClientOutEventParticipantCount_;

    // 1210, 1211
    typedef struct ZeltoClientOutEventRemoteSource_
    {
        // The texts follow one another without gaps: participantURI at 4, displayName at 261 and
        // sourceName at 389, ending at 517. Three padding bytes round that up to 520.
        int32_t sourceType;
        char participantURI[257];
        char displayName[128];
        char sourceName[128];
    } ZeltoClientOutEventRemoteSource_;

    // 1300
    typedef struct ZeltoClientOutEventIncomingCall_
    {
        // All members are bytes, so the record has alignment 1 and no padding: 382 + 1 = 383.
        // Adding a 32-bit field here would move to 4-byte alignment and change the size by more
        // than four.
        char invitingUser[382];
        ZeltoClientBool8 onCallFlag;
    } ZeltoClientOutEventIncomingCall_;

    // 1400
    typedef struct ZeltoClientOutEventPreviewMode_
    {
        int32_t previewMode;
    } ZeltoClientOutEventPreviewMode_;

    // 1500 .. 1504
    typedef struct ZeltoClientOutEventMuted_
    {
        // The flag is followed by three padding bytes, so errorCode is at offset 4. The five muted
        // codes share this record, so the code has to be kept to know which device or side it
        // speaks of.
        ZeltoClientBool8 isMuted;
        uint32_t errorCode;
    } ZeltoClientOutEventMuted_;

    // 1600, 1601
    typedef struct ZeltoClientOutEventShare_
    {
        // The record is the bare text, with no length or count before it. A URI of 257 characters
        // would fill the whole payload and have no NUL.
        char URI[257];
    } ZeltoClientOutEventShare_;

    // 1700
    typedef struct ZeltoClientOutEventSnapResize_
    {
        uint32_t width;
        uint32_t height;
    } ZeltoClientOutEventSnapResize_;

    // 1800
    typedef struct ZeltoClientOutEventRendererLimits_
    {
        int32_t bandwithLimit;
        int32_t cpuLimit;
        int32_t userLimit;
    } ZeltoClientOutEventRendererLimits_;

    // 2000, 2001
    typedef struct ZeltoClientOutEventKey_
    {
        // Key down and key up use the same two words; the event code alone carries the direction.
        uint32_t key;
        uint32_t count;
    } ZeltoClientOutEventKey_;

    // 2002 .. 2005
    typedef struct ZeltoClientOutEventMouse_
    {
        // The four one-byte modifier flags sit at 16 to 19 and together fill one word, so
        // scrollDeltaX starts at 20 without padding and the record ends at 32. Adding or dropping
        // a flag would shift the scroll fields.
        uint32_t button;
        uint32_t count;
        int32_t xPos;
        int32_t yPos;
        ZeltoClientBool8 shift;
        ZeltoClientBool8 ctrl;
        ZeltoClientBool8 alt;
        ZeltoClientBool8 command;
        int32_t scrollDeltaX;
        int32_t scrollDeltaY;
        int32_t scrollDeltaZ;
    } ZeltoClientOutEventMouse_;

    // 2007
    typedef struct ZeltoClientOutEventNativeWindow_
    {
        // A fixed 64-bit integer rather than a pointer type, so the record is 8 bytes in 32-bit
        // and 64-bit builds alike.
        uint64_t window;
    } ZeltoClientOutEventNativeWindow_;

    // 2100
    typedef struct ZeltoClientOutEventFeccCount_
    {
        int32_t numberParticipants;
    } ZeltoClientOutEventFeccCount_;

    // 2101
    typedef struct ZeltoClientOutEventFeccCommand_
    {
        // The 257-byte id leaves three padding bytes before cameraCommand at 260. commandId
        // follows at 264 and commandData at 392, ending at 520.
        char srcParticipantID[257];
        int32_t cameraCommand;
        char commandId[128];
        char commandData[128];
    } ZeltoClientOutEventFeccCommand_;

    // 2102
    typedef struct ZeltoClientOutEventParticipantVideoMode_
    {
        // videoMode is at 260 after three padding bytes and isSet at 264. The 265 bytes in use are
        // padded to 268.
        char uri[257];
        int32_t videoMode;
        ZeltoClientBool8 isSet;
    } ZeltoClientOutEventParticipantVideoMode_;

    // 2103
    typedef struct ZeltoClientOutEventRecordingStatus_
    {
        int32_t eventID;
        ZeltoClientBool8 eventStatus;
    } ZeltoClientOutEventRecordingStatus_;

    // 2104
    typedef struct ZeltoClientOutEventFeccStatus_
    {
        // The code comes first here, so the text needs no padding before it: 4 + 257 = 261,
        // rounded up to 264.
        int32_t statusCode;
        char curFeccUri[257];
    } ZeltoClientOutEventFeccStatus_;

    // 2200
    typedef struct ZeltoClientOutEventMediaControl_
    {
        int32_t mediaCommand;
        int32_t mediaType;
        int32_t mediaSource;
    } ZeltoClientOutEventMediaControl_;

    // 2300
    typedef struct ZeltoClientOutEventLogin_
    {
        // Unsigned here, while the error fields of 2302, 2304, 2305 and 2306 are signed. Shared
        // handling should compare against named values rather than test for below zero.
        uint32_t error;
        // Begins at 4 and runs to 260, so userName starts at 261, an odd offset that is fine for a
        // character array. The record ends at 389 and is padded to 392.
        char portalUri[257];
        char userName[128];
    } ZeltoClientOutEventLogin_;

    // 2302
    typedef struct ZeltoClientOutEventLinked_
    {
        int32_t error;
    } ZeltoClientOutEventLinked_;

    // 2304
    typedef struct ZeltoClientOutEventSignedOut_
    {
        // Both words come before the flag, which then sits at 8; three tail padding bytes make 12.
        int32_t cause;
        int32_t error;
        ZeltoClientBool8 guestLogin;
    } ZeltoClientOutEventSignedOut_;

    // 2305
    // How far a guest room-link flow got (0..10; the flow reports the step it
    // reached or failed in).
    typedef int32_t ZeltoClientRoomLinkState_;
    typedef struct ZeltoClientOutEventRoomLink_
    {
        int32_t error;
        // Read it together with error, since the same step value can mean the step reached or the
        // step that failed.
        ZeltoClientRoomLinkState_ state;
        char serverUri[257];
    } ZeltoClientOutEventRoomLink_;

    // 2306
    typedef struct ZeltoClientOutEventClientVersionCheck_
    {
        int32_t error;
        // Only 32 bytes wide, so installerUri begins at 36 and ends at 293, padded to 296.
        char currentTag[32];
        char installerUri[257];
    } ZeltoClientOutEventClientVersionCheck_;

    // 2500
    typedef struct ZeltoClientOutEventCallState_
    {
        int32_t state;
    } ZeltoClientOutEventCallState_;

    // 2600, 2601
    typedef struct ZeltoClientOutEventChat_
    {
        // Byte arrays only: 257 + 128 + 1025 = 1410 with no padding, and message starts at 385.
        // Group and private chat use the same record, so the code tells them apart.
        char uri[257];
        char displayName[128];
        char message[1025];
    } ZeltoClientOutEventChat_;

    // 2710: at most 16 characters of prefix plus its NUL.
    typedef struct ZeltoClientOutEventPortalPrefix_
    {
        int32_t result;
        char portalPrefix[17];
    } ZeltoClientOutEventPortalPrefix_;

// 2715
#define ZELTO_CLIENT_PORTAL_FEATURES_MAX 16
    // A 32-bit name and a one-byte flag take 5 bytes but occupy 8 in an array, because the next
    // entry's featureName must be aligned.
    typedef struct ZeltoClientPortalFeatureEntry_
    {
        int32_t featureName;
        ZeltoClientBool8 isEnabled;
    } ZeltoClientPortalFeatureEntry_;

    typedef struct ZeltoClientEventPortalFeatures_
    {
        // A reader must not go past 16 entries whatever this count says, since the array ends
        // there. Entry i begins at 4 + 8 * i, so the last one starts at 124 and the record ends at
        // 132.
        uint32_t featureCount;
        ZeltoClientPortalFeatureEntry_ features[ZELTO_CLIENT_PORTAL_FEATURES_MAX];
    } ZeltoClientEventPortalFeatures_;

    // 2720
    typedef struct ZeltoClientOutEventCpuUsage_
    {
        // A status word followed by nine more words, 40 bytes in all. The reduced fields are 32
        // bits wide and not ZeltoClientBool8 flags, so reading them as bytes would give wrong
        // offsets.
        int32_t currentCpuUsageStatus;
        uint32_t reducedToThirtyFps;
        uint32_t reducedToFifteenFps;
        uint32_t reducedToSevenFps;
        uint32_t reducedToThreeFourthResolution;
        uint32_t reducedToHalfResolution;
        uint32_t reducedNumberOfDecodeStreams;
        uint32_t reducedToHalfEncodeFps;
        uint32_t reducedToThreeFourthEncodeResolution;
        uint32_t reducedToHalfEncodeResolution;
    } ZeltoClientOutEventCpuUsage_;

    // 2800
    typedef struct ZeltoClientOutEventLectureModeStage_
    {
        int32_t stage;
    } ZeltoClientOutEventLectureModeStage_;

    // 2802
    typedef struct ZeltoClientOutEventLecturePresenter_
    {
        char uriOfPresenter[257];
    } ZeltoClientOutEventLecturePresenter_;

    // 2810: this header is followed by the PCM bytes (the payload size tells
    // how many).
    typedef struct ZeltoClientOutEventAudioFrame_
    {
        // Three padding bytes follow the URI, then seven words run from 260 to 288. The PCM data
        // starts at 288, so its length is the payload size minus 288: a payload of 2208 bytes
        // carries 1920 bytes of sound.
        char participantURI[257];
        uint32_t sourceId;
        uint32_t viewPriority;
        int32_t energy;
        uint32_t bps;
        uint32_t samplingRate;
        uint32_t channels;
        uint32_t samples;
    } ZeltoClientOutEventAudioFrame_;

    // 2811: this header is followed by the frame bytes.
    typedef struct ZeltoClientOutEventVideoFrame_
    {
        // The words after the URI start at 260 and the header ends at 296, where the frame bytes
        // begin. A reader has to check that the payload is longer than 296 before it touches them.
        char participantURI[257];
        int32_t mediaType;
        uint32_t sourceId;
        uint32_t viewPriority;
        // These two words hold width at offset 280; removing them would shift the last four fields
        // by 8.
        uint32_t reserved[2];
        uint32_t width;
        uint32_t height;
        uint32_t format;
        uint32_t size;
    } ZeltoClientOutEventVideoFrame_;

    // 2820, 2855
    typedef struct ZeltoClientOutEventRoomSettingResult_
    {
        uint32_t requestId;
        int32_t roomSettingId;
        int32_t result;
    } ZeltoClientOutEventRoomSettingResult_;

    // Has the same size and offsets as the 2820 record, but the middle word is a control command
    // instead of a room setting id. Size alone cannot tell the two apart.
    typedef struct ZeltoClientOutEventControlAllResult_
    {
        uint32_t requestId;
        int32_t controlCommand;
        int32_t result;
    } ZeltoClientOutEventControlAllResult_;

    // 2830
    typedef struct ZeltoClientOutEventDeviceTest_
    {
        int32_t deviceType;
        int32_t action;
        int32_t result;
    } ZeltoClientOutEventDeviceTest_;

    // 2860
    typedef struct ZeltoClientOutEventNetworkInterfaces_
    {
        uint32_t numValidInterfaces;
    } ZeltoClientOutEventNetworkInterfaces_;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// The C++ spelling is a keyword since C++11. ZeltoClientRecords.h uses this macro too, so it has
// to stay defined after this header ends.
#define ZELTO_CLIENT_STATIC_ASSERT static_assert
#else
// The C11 keyword works without including assert.h, which plain static_assert needs before C23.
#define ZELTO_CLIENT_STATIC_ASSERT _Static_assert
#endif

// If a check from here on fails, the record has changed, not the number: a peer built with the old
// layout would read wrong offsets. The sizes include tail padding, such as the three bytes after
// text here.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientUserMessageType_) == 276, "out-event 100 record");
// A size check alone would miss two fields that swapped places or a shift absorbed by padding, so
// the start of the text is pinned as well.
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientUserMessageType_, text) == 16, "out-event 100 text");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventSignIn_) == 12, "out-event 300");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventDeviceSelection_) == 264, "out-event 602");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventProgress_) == 388, "out-event 700");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventRemoteSource_) == 520, "out-event 1210");
// An odd size is possible because the record holds bytes only and so needs no rounding.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventIncomingCall_) == 383, "out-event 1300");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventMuted_) == 8, "out-event 1500");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventShare_) == 257, "out-event 1600");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventMouse_) == 32, "out-event 2002");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventNativeWindow_) == 8, "out-event 2007");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventFeccCommand_) == 520, "out-event 2101");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventParticipantVideoMode_) == 268,
                           "out-event 2102");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventRecordingStatus_) == 8, "out-event 2103");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventFeccStatus_) == 264, "out-event 2104");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventMediaControl_) == 12, "out-event 2200");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventLogin_) == 392, "out-event 2300");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventSignedOut_) == 12, "out-event 2304");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventRoomLink_) == 268, "out-event 2305");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventClientVersionCheck_) == 296, "out-event 2306");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventChat_) == 1410, "out-event 2600");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventPortalPrefix_) == 24, "out-event 2710");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientEventPortalFeatures_) == 132, "out-event 2715");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventCpuUsage_) == 40, "out-event 2720");
// Covers the fixed header alone; a payload of this event is larger by its sound bytes, so it must
// not be compared with sizeof for equality.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventAudioFrame_) == 288, "out-event 2810 header");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientOutEventVideoFrame_) == 296, "out-event 2811 header");

#endif

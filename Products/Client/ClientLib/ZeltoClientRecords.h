// In-event, request and private codes of the client library and the payload
// record of each code. The web host fills these records from the page's JSON
// and the application logic reads (or, for requests, fills) them; both sides
// rely on the exact byte layout, so every record carries a size check.
//
// Conventions: the sender zero-fills a record before filling it. Integers are
// 32-bit in host byte order, a flag (ZeltoClientBool8) is one byte, 0 or not
// 0. A text is a fixed-width character array, NUL-terminated when shorter
// than its array; a text that fills its array has no NUL, so every reader
// copies at most the array's width. The library refuses a call whose stated
// size does not match the record of the code.
#ifndef ZELTO_CLIENT_RECORDS_H
#define ZELTO_CLIENT_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "ZeltoClientOutEvents.h"

#ifdef __cplusplus
// The enumerators and records below can be used from C as well as C++, so members stay plain C
// types: no default values, constructors or references.
extern "C"
{
#endif

    // ---------------------------------------------------------------------------
    // Codes

    typedef enum ZeltoClientInEvent_
    {
        // In-events have their own number space: 100 is a sign-in here and a user message among
        // the out-events. A bare number is therefore not enough to pick a record; the direction is
        // needed too.
        ZELTO_CLIENT_IN_EVENT_SIGN_IN = 100,
        ZELTO_CLIENT_IN_EVENT_CANCEL = 200,
        ZELTO_CLIENT_IN_EVENT_LEAVE = 201,
        ZELTO_CLIENT_IN_EVENT_ANSWER = 300,
        ZELTO_CLIENT_IN_EVENT_DECLINE = 301,
        ZELTO_CLIENT_IN_EVENT_PREVIEW = 400,
        // The three mute codes share a one-byte record, so the code says which device is meant and
        // the payload only whether to mute or unmute.
        ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_IN = 500,
        ZELTO_CLIENT_IN_EVENT_MUTE_AUDIO_OUT = 501,
        ZELTO_CLIENT_IN_EVENT_MUTE_VIDEO = 502,
        ZELTO_CLIENT_IN_EVENT_SHARE = 600,
        ZELTO_CLIENT_IN_EVENT_UNSHARE = 601,
        // Takes the four-word rectangle of ZeltoClientInEventResize_.
        ZELTO_CLIENT_IN_EVENT_RESIZE = 800,
        ZELTO_CLIENT_IN_EVENT_PARTICIPANTS_LIMIT = 900,
        ZELTO_CLIENT_IN_EVENT_LAYOUT = 901,
        // Uses the one-byte enable record, as do 1101, 1200, 1700 and 1701. Switching something
        // off is the same event with the flag at 0, not a code of its own.
        ZELTO_CLIENT_IN_EVENT_SET_ECHO_DETECT = 1100,
        ZELTO_CLIENT_IN_EVENT_SET_ECHO_CANCEL = 1101,
        ZELTO_CLIENT_IN_EVENT_SET_AUDIO_AGC = 1200,
        // Takes the 8-byte tone alone. In-event 1300 adds a duration, so its record is 12 bytes
        // and the two must not be mixed up.
        ZELTO_CLIENT_IN_EVENT_START_PLAYING_CONTINUOUS_DIAL_TONE = 1301,
        ZELTO_CLIENT_IN_EVENT_CONTROL_CAMERA = 1400,
        ZELTO_CLIENT_IN_EVENT_SET_PARTICIPANT_VIDEO_MODE = 1401,
        ZELTO_CLIENT_IN_EVENT_SET_SEND_BANDWIDTH = 1502,
        ZELTO_CLIENT_IN_EVENT_LOGIN = 1600,
        ZELTO_CLIENT_IN_EVENT_LOGIN_CANCEL = 1601,
        ZELTO_CLIENT_IN_EVENT_SIGNOFF = 1603,
        ZELTO_CLIENT_IN_EVENT_SET_OFFLINE = 1700,
        ZELTO_CLIENT_IN_EVENT_SET_FREEZE_IMAGE = 1701,
        ZELTO_CLIENT_IN_EVENT_GROUP_CHAT = 2000,
        ZELTO_CLIENT_IN_EVENT_PRIVATE_CHAT = 2001,
        ZELTO_CLIENT_IN_EVENT_SET_DISPLAY_NAME = 3000,
        ZELTO_CLIENT_IN_EVENT_RESET_DISPLAY_NAME = 3100,
        ZELTO_CLIENT_IN_EVENT_CONTROL_CONFERENCE_ROOM_SETTINGS = 3240,
        // The camera and microphone tests use one code each with a start or stop action in the
        // record. The speaker test has separate start and stop codes, 3247 and 3248.
        ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_CAMERA = 3245,
        ZELTO_CLIENT_IN_EVENT_PRECALL_TEST_MICROPHONE = 3246,
        ZELTO_CLIENT_IN_EVENT_START_PRECALL_TEST_SPEAKER = 3247,
        ZELTO_CLIENT_IN_EVENT_STOP_PRECALL_TEST_SPEAKER = 3248,
        // The library's codes that the host does not map.
        ZELTO_CLIENT_IN_EVENT_MUTE_DEFAULT_RENDERING = 503,
        ZELTO_CLIENT_IN_EVENT_SEND_FRAME = 602,
        ZELTO_CLIENT_IN_EVENT_SETUP_CAMERA = 700,
        // This code, 1001 and 1002 take a sound buffer that the host must keep until private
        // out-event 201100 returns its pointer.
        ZELTO_CLIENT_IN_EVENT_PLAY_SOUND = 1000,
        ZELTO_CLIENT_IN_EVENT_PLAY_RINGTONE = 1001,
        ZELTO_CLIENT_IN_EVENT_PLAY_CALLING_TONE = 1002,
        ZELTO_CLIENT_IN_EVENT_PLAY_DIAL_TONE = 1300,
        ZELTO_CLIENT_IN_EVENT_STOP_PLAYING_CONTINUOUS_DIAL_TONE = 1302,
        ZELTO_CLIENT_IN_EVENT_START_FRAMEWORK = 1500,
        ZELTO_CLIENT_IN_EVENT_SET_MONITORS = 1501,
        ZELTO_CLIENT_IN_EVENT_RAW_FRAME = 1503,
        // Sent with ZELTO_CLIENT_IN_EVENT_ROOM_LINK_SIZE as its stated size, 604 bytes.
        ZELTO_CLIENT_IN_EVENT_ROOM_LINK = 1604,
        ZELTO_CLIENT_IN_EVENT_CLIENT_VERSION_ON_SERVER = 1605,
        // Begins like the 1604 record and is 40 bytes longer, 644 against 604. Stating the wrong
        // one of the two sizes for a code gets the call refused.
        ZELTO_CLIENT_IN_EVENT_ROOM_LINK_EX = 1606,
        ZELTO_CLIENT_IN_EVENT_SET_ORIENTATION = 1702,
        ZELTO_CLIENT_IN_EVENT_SET_FONT_FILE = 1705,
        ZELTO_CLIENT_IN_EVENT_ENABLE_STATUS_BAR = 1800,
        ZELTO_CLIENT_IN_EVENT_ENABLE_BUTTON_BAR = 1801,
        ZELTO_CLIENT_IN_EVENT_TOGGLE_VIDEO_DOCK = 1802,
        ZELTO_CLIENT_IN_EVENT_TOGGLE_APPLICATION_DOCK = 1803,
        ZELTO_CLIENT_IN_EVENT_RENDERER_SHOW_ICON = 1901,
        ZELTO_CLIENT_IN_EVENT_LECTURE_CLEAR_RAISE_HAND = 3200,
        ZELTO_CLIENT_IN_EVENT_START_WATCH_VIDEO_SOURCE = 3210,
        ZELTO_CLIENT_IN_EVENT_STOP_WATCH_VIDEO_SOURCE = 3211,
        ZELTO_CLIENT_IN_EVENT_SET_DYNAMIC_WATCH_VIDEO_SOURCE = 3212,
        ZELTO_CLIENT_IN_EVENT_START_WATCH_SELF_VIEW = 3213,
        ZELTO_CLIENT_IN_EVENT_STOP_WATCH_SELF_VIEW = 3214,
        ZELTO_CLIENT_IN_EVENT_SET_RENDERER_VISIBLE = 3215,
        ZELTO_CLIENT_IN_EVENT_START_ACQUIRE_AUDIO = 3220,
        ZELTO_CLIENT_IN_EVENT_STOP_ACQUIRE_AUDIO = 3221,
        ZELTO_CLIENT_IN_EVENT_START_VIDEO_SEND = 3225,
        ZELTO_CLIENT_IN_EVENT_STOP_VIDEO_SEND = 3226,
        ZELTO_CLIENT_IN_EVENT_SEND_VIDEO_FRAME = 3227,
        ZELTO_CLIENT_IN_EVENT_START_AUDIO_SEND = 3230,
        ZELTO_CLIENT_IN_EVENT_STOP_AUDIO_SEND = 3231,
        ZELTO_CLIENT_IN_EVENT_SEND_AUDIO_FRAME = 3232,
        ZELTO_CLIENT_IN_EVENT_CONFERENCE_CONTROL_ALL_PARTICIPANTS = 3260,
        // Its record is the same type as that of private in-event 201000, but the first word is a
        // public portal-service function here and a portal request type there.
        ZELTO_CLIENT_IN_EVENT_PORTAL_SERVICE = 4000,
        ZELTO_CLIENT_IN_EVENT_DISABLE_SHARE_EVENTS = 4010,
        ZELTO_CLIENT_IN_EVENT_ENABLE_SHARE_EVENTS = 4011,
        ZELTO_CLIENT_IN_EVENT_SELECT_SPEAKER = 4020,

        // Private in-events.
        ZELTO_CLIENT_PRIVATE_IN_EVENT_LAYOUT = 200100,
        // Private in-events lie from 200100 up. Some of their numbers also occur among the private
        // out-events with another meaning: 201000 sends a portal request inward and reports a
        // directory-cache answer outward.
        ZELTO_CLIENT_PRIVATE_IN_EVENT_START_MY_MEETING = 200200,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_ZCSOAP = 201000,
        // The answer is paged: see private out-event 270002, whose record holds at most 128
        // windows.
        ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT = 201600,
        // The library's own private codes that the host does not map.
        ZELTO_CLIENT_PRIVATE_IN_EVENT_SHOW_LOG_SETTINGS = 200300,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_CHANGE_BANDWIDTHS = 200400,
        // A different code from in-event 1501, which has the same ending in its name;
        // ZeltoClientInEventSetMonitors_ is listed for 1501.
        ZELTO_CLIENT_PRIVATE_IN_EVENT_SET_MONITORS = 200500,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_SET_BACKGROUND = 200600,
        // Unlike request 100100, which fills the caller's record, this one is answered by private
        // out-event 200800 with the same record filled in.
        ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_CONFIGURATION = 200700,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_SET_CONFIGURATION = 200701,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS = 200800,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_PORTAL_DATA_CACHE = 201100,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_STOP_RAVO = 201111,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_RESTART_RAVO_USER = 201112,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_RESTART_RAVO = 201113,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_SET_PARTICIPANT_LIMIT = 201114,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_LOW_MEMORY = 201300,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_RESTART_DEVICE_MANAGER_SPEAKER = 201502,
        // Not the public preview event 400; the two differ in number and must not be swapped.
        ZELTO_CLIENT_PRIVATE_IN_EVENT_PREVIEW = 250000,
        ZELTO_CLIENT_PRIVATE_IN_EVENT_VGA2USB = 250001
    } ZeltoClientInEvent_;

    // Requests run from 100100 to 102525, plus 199999. That is above the public in-events, which
    // end at 4020, and below the private ones, which start at 200100, so a request number cannot
    // be mistaken for an in-event.
    typedef enum ZeltoClientRequest_
    {
        // The get and set codes of the configuration use one record type, so a caller can fetch
        // it, change some fields and send the whole record back.
        ZELTO_CLIENT_REQUEST_GET_CONFIGURATION = 100100,
        ZELTO_CLIENT_REQUEST_SET_CONFIGURATION = 100101,
        ZELTO_CLIENT_REQUEST_GET_EID = 100200,
        ZELTO_CLIENT_REQUEST_GET_CONNECTIVITY_INFO = 100204,
        // The volume codes come in pairs, the setter one above the getter: 100300 and 100301 for
        // audio in, 100302 and 100303 for audio out. The four share the one-word unsigned record.
        ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN = 100300,
        ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN = 100301,
        ZELTO_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT = 100302,
        ZELTO_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT = 100303,
        ZELTO_CLIENT_REQUEST_GET_SEND_MAX_KBPS = 100400,
        ZELTO_CLIENT_REQUEST_SET_SEND_MAX_KBPS = 100401,
        ZELTO_CLIENT_REQUEST_GET_RECV_MAX_KBPS = 100402,
        ZELTO_CLIENT_REQUEST_SET_RECV_MAX_KBPS = 100403,
        // Getter and setter share the window-share record of 20836 bytes.
        ZELTO_CLIENT_REQUEST_GET_WINDOW_SHARES = 100500,
        ZELTO_CLIENT_REQUEST_SET_WINDOW_SHARES = 100501,
        ZELTO_CLIENT_REQUEST_ENABLE_APP_SHARE = 100502,
        ZELTO_CLIENT_REQUEST_SET_LABEL = 100600,
        ZELTO_CLIENT_REQUEST_GET_PREVIEW_MODE = 100900,
        // The five muted queries keep the order of out-events 1500 to 1504, so 101003 asks for the
        // state that 1503 reports. The answer here is one byte, without the event's error code.
        ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_IN = 101000,
        ZELTO_CLIENT_REQUEST_GET_MUTED_AUDIO_OUT = 101001,
        ZELTO_CLIENT_REQUEST_GET_MUTED_VIDEO = 101002,
        ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_AUDIO_IN = 101003,
        ZELTO_CLIENT_REQUEST_GET_MUTED_SERVER_VIDEO = 101004,
        ZELTO_CLIENT_REQUEST_GET_ECHO_RECOMMENDATION = 101300,
        ZELTO_CLIENT_REQUEST_CHECK_RECOMMENDED = 101301,
        ZELTO_CLIENT_REQUEST_GET_WEB_PROXY_SETTING_VALID = 101400,
        ZELTO_CLIENT_REQUEST_SET_WEBPROXY_USERNAME_PASSWORD = 101402,
        ZELTO_CLIENT_REQUEST_GET_CURRENT_USER = 101500,
        ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_DISPLAY_INFO = 101501,
        ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS_LIMIT = 101502,
        ZELTO_CLIENT_REQUEST_GET_INVITING_USER = 101504,
        ZELTO_CLIENT_REQUEST_GET_CURRENT_SESSION_ZELTO_ROUTER = 101505,
        ZELTO_CLIENT_REQUEST_GET_FECC_LIST = 101506,
        ZELTO_CLIENT_REQUEST_GET_CONFERENCE_INFO = 101507,
        ZELTO_CLIENT_REQUEST_GET_CALL_STATE = 101508,
        ZELTO_CLIENT_REQUEST_GET_BANDWIDTH_INFO = 101602,
        ZELTO_CLIENT_REQUEST_GET_VIDEO_ENCODE_RESOLUTION = 101603,
        ZELTO_CLIENT_REQUEST_GET_VIDEO_FRAME_RATE_INFO = 101604,
        ZELTO_CLIENT_REQUEST_GET_MEDIA_INFO = 101605,
        ZELTO_CLIENT_REQUEST_GET_RATE_SHAPER_INFO = 101606,
        ZELTO_CLIENT_REQUEST_GET_CURRENT_CPU_UTIL = 101607,
        ZELTO_CLIENT_REQUEST_GET_NUM_PARTICIPANTS = 101609,
        ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_AT = 101610,
        ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_AT = 101611,
        ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_NAME_LIST = 101612,
        ZELTO_CLIENT_REQUEST_GET_ENDPOINT_STATUS = 101800,
        ZELTO_CLIENT_REQUEST_SET_LOG_LEVELS_AND_CATEGORIES = 102000,
        ZELTO_CLIENT_REQUEST_GET_WINDOWS_AND_DESKTOPS = 102200,
        // An envelope: the real request is the sub-code in requestType, and its data hangs off a
        // pointer in the same record.
        ZELTO_CLIENT_REQUEST_PRIVATE = 199999,

        // The rest of the requests the library answers.
        ZELTO_CLIENT_REQUEST_GET_PID = 100202,
        ZELTO_CLIENT_REQUEST_GET_PORTAL_HISTORY = 100700,
        ZELTO_CLIENT_REQUEST_SET_PORTAL_HISTORY = 100701,
        ZELTO_CLIENT_REQUEST_SNAP_RESIZE = 100800,
        ZELTO_CLIENT_REQUEST_SETUP_CAMERA = 100801,
        ZELTO_CLIENT_REQUEST_GET_LANGUAGE = 101100,
        ZELTO_CLIENT_REQUEST_GET_SECURE_CONNECTION = 101200,
        ZELTO_CLIENT_REQUEST_IS_WEBPROXY_SKIPPED = 101401,
        ZELTO_CLIENT_REQUEST_GET_PARTICIPANTS = 101503,
        ZELTO_CLIENT_REQUEST_GET_RENDERED_PARTICIPANTS = 101509,
        ZELTO_CLIENT_REQUEST_STATISTICS_ENABLE = 101600,
        ZELTO_CLIENT_REQUEST_STATISTICS_DISABLE = 101601,
        ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_INFO = 101608,
        ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_STATISTICS_LIST = 101613,
        ZELTO_CLIENT_REQUEST_GET_PARTICIPANT_DETAILS_AT = 101614,
        ZELTO_CLIENT_REQUEST_GET_AUDIO_ACTIVE_USERS = 101615,
        ZELTO_CLIENT_REQUEST_GET_AUDIO_ENERGY_INFO = 101616,
        ZELTO_CLIENT_REQUEST_GET_STRING = 101700,
        ZELTO_CLIENT_REQUEST_SET_LAYOUT_RECT = 101900,
        ZELTO_CLIENT_REQUEST_SET_GUI_WINDOW = 101901,
        ZELTO_CLIENT_REQUEST_GET_DOCK_COUNTS = 102100,
        ZELTO_CLIENT_REQUEST_GET_SHARABLE_WINDOW_WHITE_LIST = 102210,
        ZELTO_CLIENT_REQUEST_SET_SHARABLE_WINDOW_WHITE_LIST = 102211,
        ZELTO_CLIENT_REQUEST_SET_BACKGROUND = 102300,
        ZELTO_CLIENT_REQUEST_SET_RENDERING_MODE = 102400,
        ZELTO_CLIENT_REQUEST_RENDER = 102401,
        // Answers with two arrays indexed by ZeltoClientAlarmType_.
        ZELTO_CLIENT_REQUEST_GET_ALARMS = 102500,
        ZELTO_CLIENT_REQUEST_GET_PORTAL_FEATURES = 102510,
        ZELTO_CLIENT_REQUEST_GET_LAYOUT = 102515,
        ZELTO_CLIENT_REQUEST_GET_WATCH_VIDEO_FRAME_FORMAT = 102520,
        ZELTO_CLIENT_REQUEST_SET_WATCH_VIDEO_FRAME_FORMAT = 102521,
        ZELTO_CLIENT_REQUEST_GET_COMMUNICATION_STATUS = 102525
    } ZeltoClientRequest_;

    // Sub-codes carried by ZELTO_CLIENT_REQUEST_PRIVATE.
    typedef enum ZeltoClientPrivateRequest_
    {
        // Sub-codes start at 300100, above the requests, the private events and the host's exit
        // value 300000. They belong in requestType of the 199999 record and not in the request
        // number itself.
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT = 300400,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_ENERGY_INFO = 302000,
        ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN = 307001,
        ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN = 307002,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_VIRTUAL_CAMERA_BUFFER = 307003,

        // The rest of the sub-codes the library answers.
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_GUI_WINDOW = 300100,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_LAYOUT_RECT = 300101,
        ZELTO_CLIENT_PRIVATE_REQUEST_SNAP_WINDOW_RESIZE = 300102,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_BW_STATUS = 300200,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_BANDWIDTH_INFO = 300201,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_RESOLUTION = 300202,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_CAPTURE_FRAME_RATE = 300203,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODE_RESOLUTION = 300204,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODE_FRAME_RATE = 300205,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_FRAME_RATE_INFO = 300206,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_IFRAMES = 300207,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_FIRS = 300208,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_NACKS = 300209,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_MEDIA_RTT = 300210,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_RATE_SHAPER_INFO = 300211,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_CURRENT_CPU_UTIL = 300212,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_CURRENT_USER = 300300,
        // Several sub-codes repeat the name of a public request under another number; this one
        // stands beside request 100400. Choose by the way the call is made, not by the name.
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_SEND_MAX_KBPS = 300500,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_SEND_MAX_KBPS = 300501,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_RECV_MAX_KBPS = 300502,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_RECV_MAX_KBPS = 300503,
        ZELTO_CLIENT_PRIVATE_REQUEST_STATISTICS_ENABLE = 300700,
        ZELTO_CLIENT_PRIVATE_REQUEST_STATISTICS_DISABLE = 300701,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_TOTAL_VIDEO_RESOLUTION = 300702,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_PARTICIPANTS = 300703,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_URI_AT = 300704,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NAME_AT = 300705,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NUM_FIRS_AT = 300706,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_NUM_NACKS_AT = 300707,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_FRAME_RATE_AT = 300708,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_DECODED_FRAME_RATE_AT = 300709,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_DISPLAYED_FRAME_RATE_AT = 300710,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_RESOLUTION_AT = 300711,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_VIDEO_KBITS_PER_SEC_RECV_AT = 300712,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_AUDIO_KBITS_PER_SEC_RECV_AT = 300713,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_STATISTIC_AT = 300714,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_VIDEO_ENCODER_LAYERS = 300715,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_STATS = 300716,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PARTICIPANT_DETAILS_AT = 300717,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_GUEST_TAG = 300718,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_INVITING_USER = 300800,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_OR_SET_WINDOW_SHARES = 300900,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_NUM_DOCKED_WINDOWS = 301000,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_MEDIA_SERVER_IP = 301100,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_ON_CALL_FLAG = 301200,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_USING_PROXY = 301300,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_CURRENT_LANGUAGE = 301400,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_CURRENT_LANGUAGE = 301401,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_SERVER_ADDRESS = 301600,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_WEB_PROXY_STATE = 301700,
        ZELTO_CLIENT_PRIVATE_REQUEST_SHOW_AUDIO_DEBUG_WINDOW = 301800,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_SIGNED_INFO = 301900,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE = 302100,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_PORTAL_DATA_CACHE_DEBUG = 302101,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PORTAL_DATA_CACHE_SUMMARY = 302102,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_ENTITY_INFO = 302105,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_SELF_ACCOUNT_DATA = 302150,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_RC_ENABLED = 302200,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_PLUGINS = 302204,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_ZELTO_CLIENT_VERSION = 302205,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_PID = 302300,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_ENABLE_CLIENT_LINK = 302400,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_ENABLE_HELPER_PORT_ROOM_LINK = 302401,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_LECTURE_MODE_STATUS = 302450,
        ZELTO_CLIENT_PRIVATE_REQUEST_CONTROL_RESOURCE_MONITORING = 302455,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_AEC_AGC_INFORMATION = 302510,
        // Answers with a camera list in which suspended cameras keep an entry, so the positions
        // stay usable as indexes for 302521.
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_DEVICES = 302520,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_DEVICES = 302521,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_CALL_WINDOW_AUTO_CLEAN = 302524,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_LOGIN_TYPE = 302525,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_AUTHENTICATION_CERTIFICATE = 302526,
        ZELTO_CLIENT_PRIVATE_REQUEST_SET_REMOTE_SHARE_ENABLED = 350000,
        ZELTO_CLIENT_PRIVATE_REQUEST_GET_CAMERA_STATUS = 350001,
        ZELTO_CLIENT_PRIVATE_REQUEST_SEND_KEYPRESS = 350002
    } ZeltoClientPrivateRequest_;

    // The CPU and bandwidth alarms (their raised flags and levels are reported
    // by request 102500 in this order).
    typedef enum ZeltoClientAlarmType_
    {
        // The values are array indexes into raised and level of the alarm record, so they must
        // stay dense from 0. Inserting an alarm in the middle would relabel the later slots for a
        // peer built with the old order.
        ZELTO_CLIENT_ALARM_HIGH_CPU = 0,
        ZELTO_CLIENT_ALARM_ENCODE_RESOLUTION_TX_BANDWIDTH = 1,
        ZELTO_CLIENT_ALARM_ENCODE_FPS_TX_BANDWIDTH = 2,
        ZELTO_CLIENT_ALARM_ENCODE_RESOLUTION_HIGH_CPU = 3,
        ZELTO_CLIENT_ALARM_ENCODE_FPS_HIGH_CPU = 4,
        ZELTO_CLIENT_ALARM_DECODE_SOURCES_RX_BANDWIDTH = 5,
        ZELTO_CLIENT_ALARM_DECODE_SOURCES_CPU_CAPABILITY = 6,
        ZELTO_CLIENT_ALARM_DECODE_FPS_HIGH_CPU = 7,
        ZELTO_CLIENT_ALARM_DECODE_RESOLUTION_HIGH_CPU = 8,
        ZELTO_CLIENT_ALARM_DECODE_SOURCES_HIGH_CPU = 9,
        ZELTO_CLIENT_ALARM_GUI_SAFE_MODE = 10,
        ZELTO_CLIENT_ALARM_DC_POWERED = 11,
        ZELTO_CLIENT_ALARM_POWER_SAVER_PLAN = 12,
        ZELTO_CLIENT_ALARM_USING_PROXY = 13,
        // The number of alarms, not an alarm. It sizes both arrays of ZeltoClientRequestAlarms_,
        // so raising it changes that record's size and trips its check.
        ZELTO_CLIENT_ALARM_MAX = 14
    } ZeltoClientAlarmType_;

    // Private out-events (200100 .. 299999). 270003 is made by the host itself
    // (the answer of the domain-approval prompt) and never by the library.
    typedef enum ZeltoClientPrivateOutEvent_
    {
        // The start of the range, not an event of its own; the lowest named private out-event
        // after it is 200400.
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_FIRST = 200100,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_RENDERER_INFO = 200400,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_PARTICIPANT_CHANGE = 200600,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONFIGURATION = 200800, // the 200700 record, filled
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP = 200900,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_PORTAL_DATA_CACHE = 201000,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED = 201100,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_WEB_PROXY = 201200,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_CLEANUP_1 = 201300,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_CLEANUP_2 = 201400,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG = 201600,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_LINK_REQUEST = 201700,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_PORTAL_COMM_STATUS = 201900,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_REASON = 202000,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_LOGIN_STARTING = 202001,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_NO_CREDENTIALS = 202002,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_KIOSK_DEVICE_STATE = 202100,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_CAPTURE_DEVICE_STATE = 202110,
        // Delivers the extended window list in pages; a receiver counts the pages before it treats
        // the list as complete.
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_WINDOW_LIST_EXT = 270002,
        // The same value as ZELTO_CLIENT_OUT_EVENT_HOST_JOIN_STATUS in ZeltoClientOutEvents.h. A
        // change to one constant has to be made to the other.
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_DOMAIN_APPROVAL = 270003,
        ZELTO_CLIENT_PRIVATE_OUT_EVENT_LAST = 299999
    } ZeltoClientPrivateOutEvent_;

    // ---------------------------------------------------------------------------
    // Request records (ZeltoClientSendRequest)

    // 199999: the private sub-request; data carries its parameters and results.
    // The data stays the caller's: the library uses it during the call only.
    typedef struct ZeltoClientRequestPrivate_
    {
        // With 8-byte pointers, four padding bytes follow this word, then data is at 8, dataSize
        // at 16 and reserved at 24, giving the checked 32 bytes. With 4-byte pointers the record
        // would be smaller and the check would stop the build.
        uint32_t requestType;
        void* data;
        // The size of the buffer behind data, in bytes, not the size of this record. The
        // envelope's own size is stated separately, in the call.
        uint64_t dataSize;
        uint64_t reserved;
    } ZeltoClientRequestPrivate_;

    typedef struct ZeltoClientRequestLogLevels_
    { // 102000
        // Holds 200 characters and a NUL.
        char levelsAndCategories[201];
    } ZeltoClientRequestLogLevels_;

    typedef struct ZeltoClientRequestInt32_
    { // call state, endpoint status, send/recv kbps
        // One word shared by several requests, so the record does not say what the number means;
        // that depends on the request code.
        int32_t value;
    } ZeltoClientRequestInt32_;

    typedef struct ZeltoClientRequestUint32_
    { // volumes, participant count, CPU, max kbps
        uint32_t value;
    } ZeltoClientRequestUint32_;

    typedef struct ZeltoClientRequestBool_
    { // muted states, web proxy valid, app share enable
        // The stated size for these requests is 1. Passing the address of an int with its size
        // would not match the record.
        ZeltoClientBool8 value;
    } ZeltoClientRequestBool_;

    typedef struct ZeltoClientRequestEid_
    { // 100200
        char eid[129];
    } ZeltoClientRequestEid_;

    typedef struct ZeltoClientRequestParticipantNameAt_
    { // 101610
        // The index is followed directly by the flag at 4 and the name at 5. The record is 133
        // bytes of fields padded to 136.
        int32_t index;
        // Check it before using name, because a zero-filled name looks the same as an empty one.
        ZeltoClientBool8 result;
        char name[128];
    } ZeltoClientRequestParticipantNameAt_;

    typedef struct ZeltoClientRequestSetLabel_
    { // 100600
        // The text has room for 32 characters and a NUL; 4 + 33 = 37 bytes are padded to 40.
        int32_t labelId;
        char labelText[33];
    } ZeltoClientRequestSetLabel_;

    typedef struct ZeltoClientRequestEchoRecommendation_
    { // 101300
        // Two device indexes and a flag: 9 bytes padded to 12.
        int32_t speakerIndex;
        int32_t micIndex;
        ZeltoClientBool8 disableEcho;
    } ZeltoClientRequestEchoRecommendation_;

    typedef struct ZeltoClientRequestCheckRecommended_
    { // 101301
        // The index alone does not identify a device, since the device kinds have separate lists;
        // the type selects the list.
        int32_t deviceType;
        int32_t deviceIndex;
        ZeltoClientBool8 isRecommended;
    } ZeltoClientRequestCheckRecommended_;

    typedef struct ZeltoClientRequestCurrentUser_
    { // 101500
        // Byte members only, so the fields follow without gaps and the record is 870 bytes long,
        // an even but not 4-aligned size.
        char currentUserID[128];
        char currentUserDisplay[128];
        char entityID[129];
        char extension[64];
        char emailAddress[128];
        char roomURL[257];
        // A flag apart from the text: with hasPIN 0, roomPIN has no meaning, whatever its bytes
        // are.
        ZeltoClientBool8 hasPIN;
        char roomPIN[17];
        ZeltoClientBool8 hasModeratorPIN;
        char moderatorPIN[17];
    } ZeltoClientRequestCurrentUser_;

    typedef struct ZeltoClientRequestParticipantsLimit_
    { // 101502
        // Three separate limits in this order: bandwidth, CPU, user. The renderer-limits event
        // 1800 carries the same three as signed words.
        uint32_t bandwidthLimited;
        uint32_t cpuLimited;
        uint32_t userLimited;
    } ZeltoClientRequestParticipantsLimit_;

    typedef struct ZeltoClientRequestInvitingUser_
    { // 101504
        // Narrower than the 382-byte invitingUser of the incoming-call event 1300. A name of 100
        // characters fits the event whole but can be held here only in part.
        char invitingUser[64];
    } ZeltoClientRequestInvitingUser_;

    typedef struct ZeltoClientRequestRouter_
    { // 101505
        char routerAddress[128];
    } ZeltoClientRequestRouter_;

    typedef struct ZeltoClientRequestEncodeResolution_
    { // 101603
        // Has the field order and the types of ZeltoClientRect_: a signed position, then an
        // unsigned size.
        int32_t x;
        int32_t y;
        uint32_t width;
        uint32_t height;
    } ZeltoClientRequestEncodeResolution_;

    typedef struct ZeltoClientPrivateRequestGetVideoFrameRateInfo_
    { // 101604
        // Three rates along the sending path: captured, encoded, sent. Comparing neighbours shows
        // where frames are lost: 30, 30 and 15 would point to the step after the encoder.
        uint32_t captureFrameRate;
        uint32_t encodeFrameRate;
        uint32_t sendFrameRate;
    } ZeltoClientPrivateRequestGetVideoFrameRateInfo_;

    typedef struct ZeltoClientRequestMediaInfo_
    { // 101605
        uint32_t numIFrames;
        uint32_t numFirs;
        uint32_t numNacks;
        uint32_t mediaRTT;
    } ZeltoClientRequestMediaInfo_;

    typedef struct ZeltoClientRequestSessionDisplayInfo_
    { // 101501
        // The context word comes first, so the 384-byte text starts at 4 and the record ends at
        // 388 without padding.
        int32_t sessionDisplayContext;
        char sessionDisplayText[384];
    } ZeltoClientRequestSessionDisplayInfo_;

    typedef struct ZeltoClientRequestConferenceInfo_
    { // 101507
        ZeltoClientBool8 recording;
        ZeltoClientBool8 webcasting;
    } ZeltoClientRequestConferenceInfo_;

    typedef struct ZeltoClientRequestPreviewMode_
    { // 100900
        // Together with the reserved word the record is 8 bytes, the same shape as in-event 400's.
        int32_t previewMode;
        int32_t reserved;
    } ZeltoClientRequestPreviewMode_;

    typedef struct ZeltoClientRequestWebProxyCredentials_
    { // 101402
        // A single byte in front of two 64-byte texts: username is at 1, password at 65 and the
        // record is 129 bytes.
        ZeltoClientBool8 persist;
        char username[64];
        char password[64];
    } ZeltoClientRequestWebProxyCredentials_;

    typedef struct ZeltoClientParticipantStatistics_
    { // 101611
        // The 5 bytes of index and flag put uri at 5 and name at 262, which ends at 390. Two
        // padding bytes move x to 392, and eleven 32-bit figures from there end at 436.
        int32_t index;
        // Test it before trusting the figures: zeros in a cleared record cannot be told from real
        // zero rates.
        ZeltoClientBool8 result;
        char uri[257];
        char name[128];
        int32_t x;
        int32_t y;
        int32_t width;
        int32_t height;
        int32_t videoKBitsPerSecRecv;
        int32_t audioKBitsPerSecRecv;
        int32_t firs;
        int32_t nacks;
        int32_t videoFrameRate;
        int32_t videoDecodedFrameRate;
        int32_t videoDisplayedFrameRate;
    } ZeltoClientParticipantStatistics_;

// Also the row count of the name table, so changing it changes the record's size: 8 + 128 * 128 =
// 16392.
#define ZELTO_CLIENT_PARTICIPANT_NAMES_MAX 128
    typedef struct ZeltoClientRequestParticipantNames_
    { // 101612
        uint32_t startIndex;
        // Bound any loop over name by this count and by 128. A longer list has to be fetched in
        // steps through startIndex.
        uint32_t numParticipants;
        char name[ZELTO_CLIENT_PARTICIPANT_NAMES_MAX][128];
    } ZeltoClientRequestParticipantNames_;

// Sizes three parallel arrays below; the count field has to stay at or below it.
#define ZELTO_CLIENT_FECC_MAX 24
    typedef struct ZeltoClientRequestFeccList_
    { // 101506
        // uri, name and privacyMode are parallel: the same index in all three describes one
        // participant. They take 6168, 3072 and 24 bytes, so numberParticipants lands at 9264,
        // already aligned.
        char uri[ZELTO_CLIENT_FECC_MAX][257];
        char name[ZELTO_CLIENT_FECC_MAX][128];
        char privacyMode[ZELTO_CLIENT_FECC_MAX];
        uint32_t numberParticipants;
        uint32_t feccParticipantIndex;
    } ZeltoClientRequestFeccList_;

    // The caller fills URI and name; the far-end camera control fills the
    // rest from the conference's participant table.
    typedef struct ZeltoClientRequestParticipantDetails_
    {
        // The four texts end at 643, one padding byte puts clientCode at 644, and the three flags
        // end at 655. Tail padding makes 656, the size request 101614 adds its 4-byte index to.
        char uri[257];
        char name[128];
        char id1[129];
        char id2[129];
        int32_t clientCode; // 0 none, 1 guest or user, 2 recorder, 3 legacy
        int32_t clearance;  // 0 none, 1 owner, 2 admin, 3 moderator
        ZeltoClientBool8 videoBlocked;
        ZeltoClientBool8 audioBlocked;
        ZeltoClientBool8 shareBlocked;
    } ZeltoClientRequestParticipantDetails_;

    typedef struct ZeltoClientRequestParticipantDetailsAt_
    { // 101614
        // The index takes the first word and the details start at 4, so the whole is 4 + 656 =
        // 660. The details record can be passed on by address, as it is aligned there.
        int32_t index;
        ZeltoClientRequestParticipantDetails_ details;
    } ZeltoClientRequestParticipantDetailsAt_;

// With 436 bytes an entry, this many entries and the two leading words give 8 + 128 * 436 = 55816.
// That is a large object for a thread with a small stack.
#define ZELTO_CLIENT_PARTICIPANT_STATISTICS_MAX 128
    typedef struct ZeltoClientRequestParticipantStatisticsList_
    { // 101613
        uint32_t startIndex;
        // As with the name list, a reader stops at this count and in no case passes 128.
        uint32_t numParticipants;
        ZeltoClientParticipantStatistics_ entries[ZELTO_CLIENT_PARTICIPANT_STATISTICS_MAX];
    } ZeltoClientRequestParticipantStatisticsList_;

    // Per remote participant: the receive figures of its video source, its
    // picture size and the bytes of its audio source; the reserved arrays
    // stay 0.
#define ZELTO_CLIENT_PARTICIPANT_INFO_MAX 24
    typedef struct ZeltoClientRequestParticipantInfo_
    { // 101608
        // A table held by columns: slot i of name, uri and the figure arrays belongs to one
        // participant. name comes before uri here, the other way round from
        // ZeltoClientRequestParticipants_.
        char name[ZELTO_CLIENT_PARTICIPANT_INFO_MAX][64];
        char uri[ZELTO_CLIENT_PARTICIPANT_INFO_MAX][257];
        // The two text tables take 1536 + 6168 = 7704 bytes, a multiple of 8, so the 64-bit
        // columns start without padding. Nine columns of 192 bytes bring the count field to 9432.
        uint64_t videoBytesReceived[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        uint64_t videoFrameRate[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        uint64_t videoDecodedFrameRate[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        uint64_t videoDisplayedFrameRate[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        uint64_t videoWidth[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        uint64_t videoHeight[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        uint64_t audioBytesReceived[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        uint64_t reserved1[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        uint64_t reserved2[ZELTO_CLIENT_PARTICIPANT_INFO_MAX];
        // Last in the record at 9432; four tail padding bytes make 9440, because the 64-bit
        // columns require an 8-byte multiple.
        uint32_t numParticipants;
    } ZeltoClientRequestParticipantInfo_;

    typedef struct ZeltoClientRequestConnectivityInfo_
    { // 100204
        // The byte fields up to clientExternalIPAddress add up to 1064, a multiple of 4, so
        // proxyType needs no padding. Widening one of them by a single byte would shift it by
        // four.
        char serverAddress[192];
        // Ports are text here, at most 8 characters, not binary numbers; they need converting
        // before use and have no byte order.
        char serverPort[8];
        ZeltoClientBool8 serverSecured;
        char vmIdentity[64];
        char userName[190];
        char portalAddress[128];
        char portalVersion[256];
        char locationTag[40];
        char zeltoProxyAddress[128];
        char zeltoProxyPort[8];
        ZeltoClientBool8 guestLogin;
        // One byte narrower than the field of the same name in the sign-in record, which has 49. A
        // text of 48 characters keeps its NUL there and loses it here.
        char clientExternalIPAddress[48];
        int32_t proxyType;
        char reverseProxyAddress[128];
        char reverseProxyPort[8];
    } ZeltoClientRequestConnectivityInfo_;

    typedef struct ZeltoClientPrivateRequestGetBandwidthInfo_
    { // 101602
        // Sixteen words in four groups of four: available send, actual send, available receive,
        // actual receive. Within a group the order is video, audio, application, maximum, so
        // actualRecvVideo is word 12, at offset 48.
        uint32_t availSendVideo, availSendAudio, availSendApplication, availSendMax;
        uint32_t actualSendVideo, actualSendAudio, actualSendApplication, actualSendMax;
        uint32_t availRecvVideo, availRecvAudio, availRecvApplication, availRecvMax;
        uint32_t actualRecvVideo, actualRecvAudio, actualRecvApplication, actualRecvMax;
    } ZeltoClientPrivateRequestGetBandwidthInfo_;

    typedef struct ZeltoClientRateShaperQueue_
    {
        // Four words, 16 bytes, so queue[2] of the record below, application normal, starts at
        // offset 32.
        uint32_t delay;
        uint32_t numPackets;
        uint32_t numFrames;
        uint32_t numDropped;
    } ZeltoClientRateShaperQueue_;

    // Queues: video normal, video retransmit, application normal, application
    // retransmit.
    typedef struct ZeltoClientPrivateRequestGetRateShaperInfo_
    { // 101606
        ZeltoClientRateShaperQueue_ queue[4];
    } ZeltoClientPrivateRequestGetRateShaperInfo_;

// Slot 0 of both lists holds no share; shares occupy slots 1..39.
#define ZELTO_CLIENT_WINDOW_SHARES_MAX 40
    // One record type for both the get and the set request; requestType inside it is a field of
    // its own, not the request code.
    typedef struct ZeltoClientRequestWindowShares_
    { // 100500, 100501
        int32_t requestType;
        // Slot i starts at 4 + 257 * i. The name table has the same slots, so a URI and its name
        // are found with one index, from 1 to 39.
        char remoteAppUri[ZELTO_CLIENT_WINDOW_SHARES_MAX][257];
        char remoteAppName[ZELTO_CLIENT_WINDOW_SHARES_MAX][257];
        // The two tables of 10280 bytes end at 20564, where this word is aligned. Because slot 0
        // is unused, there is room for 39 shares and not 40.
        int32_t numApp;
        int32_t currApp;
        // Ends at 20829, so three padding bytes come before newApp at 20832.
        char eventUri[257];
        int32_t newApp;
    } ZeltoClientRequestWindowShares_;

    typedef struct ZeltoClientRect_
    {
        // The position is signed, since a window on a monitor left of or above the main one has
        // negative coordinates. Width and height are unsigned, so cast before mixing the two in a
        // subtraction.
        int32_t x;
        int32_t y;
        uint32_t width;
        uint32_t height;
    } ZeltoClientRect_;

// Shared with the paged window list of 270002. Changing it resizes that record as well as this
// request's.
#define ZELTO_CLIENT_WINDOWS_MAX 128
#define ZELTO_CLIENT_DESKTOPS_MAX 16
    typedef struct ZeltoClientRequestGetWindowsAndDesktops_
    { // 102200
        // Counts the entries used in the four window arrays, which run in parallel: windowName[i],
        // appName[i], windowId[i] and windowRect[i] are one window. The desktop arrays further
        // down have their own count.
        uint32_t numApplicationWindows;
        char windowName[ZELTO_CLIENT_WINDOWS_MAX][257];
        char appName[ZELTO_CLIENT_WINDOWS_MAX][257];
        // At offset 65796 after two name tables of 32896 bytes, which is aligned without padding.
        // The complete record is 74780 bytes, so it is better allocated than placed on a small
        // stack.
        uint32_t windowId[ZELTO_CLIENT_WINDOWS_MAX];
        ZeltoClientRect_ windowRect[ZELTO_CLIENT_WINDOWS_MAX];
        uint32_t numSystemDesktops;
        char desktopName[ZELTO_CLIENT_DESKTOPS_MAX][257];
        // Desktops are identified by text, while windows have a 32-bit number. The share in-event
        // has a field for each kind.
        char desktopId[ZELTO_CLIENT_DESKTOPS_MAX][128];
        ZeltoClientRect_ desktopRect[ZELTO_CLIENT_DESKTOPS_MAX];
        ZeltoClientBool8 appSharesDisabled;
    } ZeltoClientRequestGetWindowsAndDesktops_;

// Sizes the microphone, speaker and camera tables alike. The device-list records use
// ZELTO_CLIENT_DEVICES_MAX, a separate constant of the same value, so changing one does not change
// the other.
#define ZELTO_CLIENT_CONFIG_DEVICES_MAX 30
#define ZELTO_CLIENT_CONFIG_PROXIES_MAX 8
// Twenty-two 32-bit words, 88 bytes. Their position in the array is their meaning, so a switch
// cannot be inserted in the middle.
#define ZELTO_CLIENT_CONFIG_SWITCHES 22
    typedef struct ZeltoClientRequestConfiguration_
    { // 100100, 100101
        char microphones[ZELTO_CLIENT_CONFIG_DEVICES_MAX][128];
        char microphonePhyDeviceName[ZELTO_CLIENT_CONFIG_DEVICES_MAX][128];
        // Thirty one-byte flags after 7680 bytes of names end at 7710, so two padding bytes come
        // before numberMicrophones at 7712.
        ZeltoClientBool8 microphoneVoiceProcessingSupport[ZELTO_CLIENT_CONFIG_DEVICES_MAX];
        uint32_t numberMicrophones;
        // An index into microphones. Check it against numberMicrophones before using it, also when
        // the list is empty and 0 is no valid entry.
        uint32_t currentMicrophone;
        char speakers[ZELTO_CLIENT_CONFIG_DEVICES_MAX][128];
        char speakerPhyDeviceName[ZELTO_CLIENT_CONFIG_DEVICES_MAX][128];
        uint32_t numberSpeakers;
        uint32_t currentSpeaker;
        char cameras[ZELTO_CLIENT_CONFIG_DEVICES_MAX][128];
        uint32_t numberCameras;
        uint32_t currentCamera;
        uint32_t enableFeccEndpoint;
        uint32_t enableFeccController;
        // Each entry has 137 bytes, and eight of them take 1096, which keeps numberZeltoProxies
        // aligned at 20360.
        char zeltoProxies[ZELTO_CLIENT_CONFIG_PROXIES_MAX][137];
        uint32_t numberZeltoProxies;
        uint32_t currentZeltoProxy;
        char userID[64];
        char password[64];
        char serverAddress[257];
        // Six bytes hold a port of up to five digits and its NUL, such as 65535.
        char serverPort[6];
        char zeltoProxyAddress[257];
        char zeltoProxyPort[6];
        char webProxyAddress[257];
        char webProxyPort[6];
        char webProxyUsername[64];
        char webProxyPassword[64];
        char webProxyIeAddress[257];
        char webProxyIePort[6];
        char portalAddress[64];
        char ringtoneDeviceName[64];
        char verifyCertPortalAcct[385];
        char webProxyScriptUrl[257];
        // The byte fields from userID to here end at 22703, and one padding byte puts mediaLowPort
        // at 22704. A change to a text width in this run can go unnoticed in the size if the
        // padding absorbs it, while the fields behind it still move.
        char webProxyIeScriptUrl[257];
        uint32_t mediaLowPort;
        uint32_t mediaHighPort;
        uint32_t proxySettings;
        uint32_t videoPreferences;
        // enableLogging .. selfViewLoopbackPolicy, in that order.
        uint32_t switches[ZELTO_CLIENT_CONFIG_SWITCHES];
        // Together with the word after it, this closes the record at 22816. Private in-events
        // 200700 and 200701 carry the same record behind an 8-byte head, so a new field has to be
        // reflected there too.
        uint32_t enableLowBackgroundTimeout;
        uint32_t allowLetterBoxVideoScaling;
    } ZeltoClientRequestConfiguration_;

    // Private sub-request data buffers.
    typedef struct ZeltoClientPrivateRequestAudioEnergy_
    { // 302000, stated size 8
        int32_t rendererEnergy;
        int32_t capturerEnergy;
    } ZeltoClientPrivateRequestAudioEnergy_;

    // 300715: the layers the video encoder produces, each 1..3 or 0.
    typedef struct ZeltoClientPrivateRequestEncoderLayers_
    {
        uint32_t temporalLayers;
        uint32_t spatialLayers;
    } ZeltoClientPrivateRequestEncoderLayers_;

    // 302510: the echo canceller and gain control as set and as the
    // microphone offers them (cleared before it is filled).
    typedef struct ZeltoClientPrivateRequestAecAgcInformation_
    {
        // This word and twelve one-byte flags fill 16 bytes exactly. A thirteenth flag would grow
        // the record to 20.
        uint32_t aecAgcMethod;
        ZeltoClientBool8 aecOn;
        ZeltoClientBool8 agcOn;
        ZeltoClientBool8 hasVoiceProcessing;
        ZeltoClientBool8 hasAutoGain;
        // Having a feature, being able to set it and having it on are three separate flags, so a
        // reader should look at the settable one before it offers the switch.
        ZeltoClientBool8 voiceProcessingSettable;
        ZeltoClientBool8 autoGainSettable;
        ZeltoClientBool8 joined;
        ZeltoClientBool8 microphoneUsable;
        ZeltoClientBool8 voiceProcessingOn;
        ZeltoClientBool8 autoGainOn;
        ZeltoClientBool8 echoSuppressorOn;
        ZeltoClientBool8 oldAgcOn;
    } ZeltoClientPrivateRequestAecAgcInformation_;

    typedef struct ZeltoClientPrivateRequestCameraResolution_
    { // 307003, stated size 8
        // Goes through the private request envelope, so 8 is the value for its dataSize field.
        int32_t width;
        int32_t height;
    } ZeltoClientPrivateRequestCameraResolution_;

    // 300400: all five values are filled, so the stated size is the record's
    // size (20) and the library checks it.
    typedef struct ZeltoClientPrivateRequestLayout_
    {
        // Carries the five values of private in-event 200100 in the same order, but unsigned. A
        // negative value sent through the event would show up here as a very large number.
        uint32_t layoutNum;
        uint32_t participantsLimitManual;
        uint32_t participantsLimitRender;
        uint32_t participantsLimitSafe;
        uint32_t layoutWide;
    } ZeltoClientPrivateRequestLayout_;

// 307001: the NUL-terminated domain text at the start; the library sets the
// last byte to 1 when the domain is approved.
#define ZELTO_CLIENT_DOMAIN_TEXT_MAX 257
    // The flag sits at 257, straight after the text, so the stated size is 258. The save request
    // 307002 takes the 257-byte text without the flag.
    typedef struct ZeltoClientPrivateRequestIsApprovedDomain_
    {
        char domain[ZELTO_CLIENT_DOMAIN_TEXT_MAX];
        // Belongs to the library's answer; the sender's zero-fill is what makes an unapproved
        // domain read as 0.
        ZeltoClientBool8 approved;
    } ZeltoClientPrivateRequestIsApprovedDomain_;

    typedef struct ZeltoClientPrivateRequestSaveApprovedDomain_
    { // 307002
        char domain[ZELTO_CLIENT_DOMAIN_TEXT_MAX];
    } ZeltoClientPrivateRequestSaveApprovedDomain_;

// Five entries of 392 bytes and the count make 5 * 392 + 4 = 1964.
#define ZELTO_CLIENT_PORTAL_HISTORY_MAX 5
    typedef struct ZeltoClientRequestPortalHistory_
    { // 100700, 100701
        char portalAddress[ZELTO_CLIENT_PORTAL_HISTORY_MAX][392];
        // Comes after the table, at 1960. A sender of 100701 has to set it along with the entries,
        // and a reader must not go past five.
        uint32_t numPortals;
    } ZeltoClientRequestPortalHistory_;

    typedef struct ZeltoClientRequestPid_
    { // 100202
        char pid[129];
    } ZeltoClientRequestPid_;

    typedef struct ZeltoClientRequestSecureConnection_
    { // 101200
        // A full 32-bit word, not a one-byte flag. The text after it ends at 389, padded to 392.
        uint32_t secured;
        char verifyCertPortalAcct[385];
    } ZeltoClientRequestSecureConnection_;

    // 100800: width and height are written back; mode at most 2.
    typedef struct ZeltoClientRequestSnapResize_
    {
        // Both an input and an output: the caller's size goes in and the adjusted one comes back
        // in the same fields. Keep a copy if the original is still needed.
        uint32_t width;
        uint32_t height;
        uint32_t windowWidth;
        uint32_t windowHeight;
        uint32_t minWidth;
        uint32_t minHeight;
        uint32_t maxWidth;
        uint32_t maxHeight;
        uint32_t mode;
    } ZeltoClientRequestSnapResize_;

// Sized as the other 24-entry participant tables, but through a constant of its own.
#define ZELTO_CLIENT_PARTICIPANTS_MAX 24
    typedef struct ZeltoClientRequestParticipants_
    { // 101503, 101509
        // uri comes first here and name second, with 64 bytes for a name instead of the 128 used
        // in most participant records. The two tables end at 7704, where numParticipants follows
        // aligned.
        char uri[ZELTO_CLIENT_PARTICIPANTS_MAX][257];
        char name[ZELTO_CLIENT_PARTICIPANTS_MAX][64];
        uint32_t numParticipants;
        // Two flags at 7708 and 7709 are padded to 7712. They speak of the whole conference view
        // and not of one table row.
        ZeltoClientBool8 haveContentsShare;
        ZeltoClientBool8 haveFloatingContentsShare;
    } ZeltoClientRequestParticipants_;

#define ZELTO_CLIENT_AUDIO_ACTIVE_USERS_MAX 3
    // The 257-byte name is padded to 260 and level follows, so an entry is 264 bytes and the three
    // of request 101615 take 792.
    typedef struct ZeltoClientAudioActiveUser_
    {
        char name[257];
        int32_t level; // ms
    } ZeltoClientAudioActiveUser_;
    typedef struct ZeltoClientRequestAudioActiveUsers_
    { // 101615
        ZeltoClientAudioActiveUser_ users[ZELTO_CLIENT_AUDIO_ACTIVE_USERS_MAX];
    } ZeltoClientRequestAudioActiveUsers_;

    typedef struct ZeltoClientRequestString_
    { // 101700
        int32_t index;
        // A pointer and not a text array, so the record holds an address that is valid within one
        // process and its size depends on the pointer width.
        const char* text;
    } ZeltoClientRequestString_;

    typedef struct ZeltoClientRequestDockCounts_
    { // 102100
        uint32_t docked;
        uint32_t floating;
    } ZeltoClientRequestDockCounts_;

// The table dominates the record: 4 + 64 * 257 = 16452. It goes both ways, so a caller that adds
// an entry has to fetch the list first and write all of it back.
#define ZELTO_CLIENT_WHITE_LIST_MAX 64
    typedef struct ZeltoClientRequestSharableWindowWhiteList_
    { // 102210, 102211
        uint32_t count;
        char entries[ZELTO_CLIENT_WHITE_LIST_MAX][257];
    } ZeltoClientRequestSharableWindowWhiteList_;

    typedef struct ZeltoClientRequestAlarms_
    { // 102500
        // Fourteen flag bytes are followed by two padding bytes, so level starts at 16 and ends at
        // 72. raised[i] and level[i] describe the same alarm; for example index 13 is the proxy
        // alarm.
        ZeltoClientBool8 raised[ZELTO_CLIENT_ALARM_MAX];
        int32_t level[ZELTO_CLIENT_ALARM_MAX];
    } ZeltoClientRequestAlarms_;

    typedef struct ZeltoClientRequestLayout_
    { // 102515
        uint32_t layout_num;
        // One byte here, while layoutWide in the private layout records is a 32-bit word. Copying
        // this record over one of those would misplace the value.
        ZeltoClientBool8 layout_wide;
    } ZeltoClientRequestLayout_;

    typedef struct ZeltoClientRequestCommunicationStatus_
    { // 102525
        // Six flags, three for the manager link and three for the media link. The two links are
        // reported apart because one can run through a proxy while the other does not.
        ZeltoClientBool8 managerConnected;
        ZeltoClientBool8 managerViaZeltoProxy;
        ZeltoClientBool8 managerViaWebProxy;
        ZeltoClientBool8 mediaConnected;
        ZeltoClientBool8 mediaViaZeltoProxy;
        ZeltoClientBool8 mediaViaWebProxy;
    } ZeltoClientRequestCommunicationStatus_;

    typedef struct ZeltoClientPrivateRequestSelfAccountData_
    { // 302150
        ZeltoClientBool8 valid;
        // Places account at offset 4, a multiple of the alignment ZeltoClientAccountData_ needs: 1
        // + 3 + 1164 = 1168.
        uint8_t reserved[3];
        // Held as bytes because the account record is declared further down. The width has to
        // follow sizeof(ZeltoClientAccountData_), and as this record itself has alignment 1, copy
        // the bytes into an account record instead of casting the address.
        uint8_t account[1164]; // a ZeltoClientAccountData_
    } ZeltoClientPrivateRequestSelfAccountData_;

    typedef struct ZeltoClientPrivateRequestGuestTag_
    { // 300718
        // One word and a 20-byte tag make 24 with no padding.
        uint32_t flag;
        char tag[20];
    } ZeltoClientPrivateRequestGuestTag_;

    typedef struct ZeltoClientPrivateRequestEntityInfo_
    { // 302105
        // The id's 129 bytes and the name's 128 add up to 257, which is the same size as a plain
        // URI text, so the sub-code must decide how to read it.
        char entityID[129];
        char displayName[128];
    } ZeltoClientPrivateRequestEntityInfo_;

    typedef struct ZeltoClientPrivateRequestBuffer_
    { // 302204: the caller's buffer and its size
        // An indirection inside an indirection: data of the private request points to this record,
        // which in turn points to the caller's buffer. size is that buffer's, while dataSize is
        // the size of this record.
        char* buffer;
        uint64_t size;
    } ZeltoClientPrivateRequestBuffer_;

    typedef struct ZeltoClientPrivateRequestCertificate_
    { // 302526
        // 512 is a multiple of 4, so number follows at once and the record is 516 bytes.
        char certificate[512];
        int32_t number;
    } ZeltoClientPrivateRequestCertificate_;

    typedef struct ZeltoClientPrivateRequestLectureModeStatus_
    { // 302450
        // Three separate bytes, so the stated size is 3 and not a rounded 4.
        ZeltoClientBool8 active;
        ZeltoClientBool8 restorePending;
        ZeltoClientBool8 stageHeld;
    } ZeltoClientPrivateRequestLectureModeStatus_;

    // ---------------------------------------------------------------------------
    // In-event records (ZeltoClientSendEvent)

    typedef struct ZeltoClientInEventResize_
    { // 800
        // All four are signed here, unlike ZeltoClientRect_, whose width and height are unsigned.
        // Convert field by field and mind a negative size.
        int32_t x;
        int32_t y;
        int32_t width;
        int32_t height;
    } ZeltoClientInEventResize_;

    typedef struct ZeltoClientInEventParticipantsLimit_
    { // 900, at most 8
        // The limit of 8 applies to this public event. Private in-event 201114 sets a participant
        // limit through a signed one-word record.
        uint32_t maxNumParticipants;
    } ZeltoClientInEventParticipantsLimit_;

    typedef struct ZeltoClientInEventLayout_
    { // 901, at most 1
        uint32_t numPreferred;
    } ZeltoClientInEventLayout_;

    typedef struct ZeltoClientInEventGroupChat_
    { // 2000
        // A message of 1024 characters and its NUL fit, the same width as message in out-event
        // 2600, so a text need not be cut on the way through.
        char message[1025];
    } ZeltoClientInEventGroupChat_;

    typedef struct ZeltoClientInEventPrivateChat_
    { // 2001
        char uri[257];
        // Starts at 257, straight after the address; the record is 1282 bytes and byte-aligned.
        char message[1025];
    } ZeltoClientInEventPrivateChat_;

    typedef struct ZeltoClientInEventMute_
    { // 500, 501, 502
        // States the wanted end state and does not toggle, so sending the same value twice has no
        // opposite effect.
        ZeltoClientBool8 willMute;
    } ZeltoClientInEventMute_;

    typedef struct ZeltoClientInEventEnable_
    { // 1100, 1101, 1200, 1700, 1701
        ZeltoClientBool8 enable;
    } ZeltoClientInEventEnable_;

    enum
    {
        // The actions start at 1, so a record that was zero-filled and not completed asks for
        // neither a start nor a stop.
        ZELTO_CLIENT_DEVICE_TEST_START = 1,
        ZELTO_CLIENT_DEVICE_TEST_STOP = 2
    };
    typedef struct ZeltoClientInEventDeviceTest_
    { // 3245, 3246
        int32_t action;
    } ZeltoClientInEventDeviceTest_;

    typedef struct ZeltoClientInEventSetDisplayName_
    { // 3000
        // The address selects the participant; 257 + 128 gives 385 bytes. Resetting a name needs
        // the address alone and has a record of its own.
        char uri[257];
        char displayName[128];
    } ZeltoClientInEventSetDisplayName_;

    typedef struct ZeltoClientInEventResetDisplayName_
    { // 3100
        char uri[257];
    } ZeltoClientInEventResetDisplayName_;

    typedef struct ZeltoClientInEventSetParticipantVideoMode_
    { // 1401
        // A leading word that puts uri at 4. After the text's end at 261 come three padding bytes
        // and mode at 264, so the record is 268 bytes.
        int32_t reserved;
        char uri[257];
        int32_t mode;
    } ZeltoClientInEventSetParticipantVideoMode_;

    typedef struct ZeltoClientInEventControlCamera_
    { // 1400
        // Matches the first four fields of out-event 2101 in order and width, so both have
        // cameraCommand at 260 and commandData at 392. This record adds preset at 520 and is
        // therefore 524 bytes and not 520.
        char uri[257];
        int32_t cameraCommand;
        char commandId[128];
        char commandData[128];
        uint8_t preset;
    } ZeltoClientInEventControlCamera_;

    typedef struct ZeltoClientInEventSendBandwidth_
    { // 1502
        // Two words, 8 bytes; layers is a value of its own and not part of the bandwidth figure.
        int32_t sendBandwidth;
        int32_t layers;
    } ZeltoClientInEventSendBandwidth_;

    typedef struct ZeltoClientInEventRoomSettings_
    { // 3240
        // Signed here, while requestId in the answering record of out-event 2820 is unsigned.
        // Compare the two after a cast. The three words and the 17-byte PIN take 29 bytes, padded
        // to 32.
        int32_t requestId;
        int32_t roomType;
        int32_t roomSettingId;
        char moderatorPin[17];
    } ZeltoClientInEventRoomSettings_;

    typedef struct ZeltoClientInEventDtmfTone_
    { // 1301
        char tone[8];
    } ZeltoClientInEventDtmfTone_;

    typedef struct ZeltoClientInEventPreview_
    { // 400
        int32_t previewMode;
        int32_t reserved;
    } ZeltoClientInEventPreview_;

    typedef struct ZeltoClientInEventLogin_
    { // 1600
        // The three texts end at 642, and two padding bytes put the reserved word at 644, for a
        // record of 648.
        char portalUri[257];
        char userName[128];
        char userPass[257];
        int32_t reserved;
    } ZeltoClientInEventLogin_;

    enum
    {
        // The share type decides which of the next fields counts: windowId for a window, desktopId
        // for a desktop.
        ZELTO_CLIENT_SHARE_TYPE_WINDOW = 1,
        ZELTO_CLIENT_SHARE_TYPE_DESKTOP = 2
    };
    typedef struct ZeltoClientInEventShare_
    { // 600
        // Two words and two 128-byte areas give 264. The reserved bytes belong to the stated size
        // and have to be sent as well.
        int32_t shareType;
        uint32_t windowId; // 1 for a desktop
        char desktopId[128];
        uint8_t reserved[128];
    } ZeltoClientInEventShare_;

// 3247: the sound file's bytes and their count. The host owns the buffer
// until the library reports the sound's end (private out-event 201100 with
// the data pointer); the library never reads beyond dataSize.
#define ZELTO_CLIENT_SPEAKER_TEST_FILE_MAX (8u * 1024u * 1024u)
    typedef struct ZeltoClientInEventStartPrecallTestSpeaker_
    {
        // The record holds the address, not the sound, so the buffer must outlive the call.
        // Freeing it as soon as the event is sent would leave the library reading released memory.
        const uint8_t* data;
        // With an 8-byte pointer the size sits at 8 and the record is 16 bytes. The largest test
        // file allowed is 8 * 1024 * 1024 = 8388608 bytes.
        uint64_t dataSize;
    } ZeltoClientInEventStartPrecallTestSpeaker_;

    // 1000, 1001, 1002: a WAV image and its length, under the same ownership
    // as 3247's (the host's buffer until private out-event 201100 hands the
    // pointer back); nothing past dataSize is read.
    typedef ZeltoClientInEventStartPrecallTestSpeaker_ ZeltoClientInEventPlaySound_;

    typedef struct ZeltoClientInEventDialTone_
    { // 1300: the key (its first byte) and how long it sounds
        // Eight bytes are reserved although one key is used, which keeps durationMs aligned at
        // offset 8.
        char tone[8];
        uint32_t durationMs;
    } ZeltoClientInEventDialTone_;

    typedef struct ZeltoClientInEventSetMonitors_
    { // 1501: two monitors as (first, second) display indexes, else one
        // The number tells whether both slots of monitors count; with one monitor the second slot
        // is not meaningful.
        int32_t numMonitors;
        int32_t monitors[2];
    } ZeltoClientInEventSetMonitors_;

    // 1604: the room-link record up to the guest text (1606's record is the
    // same with the guest text, 644 bytes).
#define ZELTO_CLIENT_IN_EVENT_ROOM_LINK_SIZE 604u

    typedef struct ZeltoClientInEventClientVersion_
    { // 1605
        // Ends at 257, so clientType lies at 260 after three padding bytes, and the flag at 264 is
        // padded to 268. Both the size and the middle offset are checked below.
        char portalUri[257];
        int32_t clientType;
        ZeltoClientBool8 userInitiated;
    } ZeltoClientInEventClientVersion_;

    typedef struct ZeltoClientInEventFontFile_
    { // 1705: an empty path changes nothing
        // A path of 1024 characters fills the array and leaves no NUL, so it cannot be handed to
        // fopen directly without a copy into a larger buffer.
        char path[1024];
    } ZeltoClientInEventFontFile_;

    typedef struct ZeltoClientInEventConferenceControl_
    { // 3260
        // The two texts behind the words end at 8 + 17 + 129 = 154, padded to 156. moderatorPin
        // has 129 bytes here and 17 in the room-settings record.
        int32_t requestId;
        int32_t command; // 1 to 7
        char conferenceId[17];
        char moderatorPin[129];
    } ZeltoClientInEventConferenceControl_;

    // What a sign-in comes from.
    typedef enum ZeltoClientSignInEnum_
    {
        ZELTO_CLIENT_SIGN_IN_INTERNAL = 1, // again with the stored parameters
        ZELTO_CLIENT_SIGN_IN_BROWSER = 2,  // the local helper server
        ZELTO_CLIENT_SIGN_IN_CLIENT = 3,   // the page, or the portal login's result
    } ZeltoClientSignInEnum_;

// Applies to each of the four proxy tables, which makes them 1024 bytes for addresses and 64 for
// ports.
#define ZELTO_CLIENT_SIGN_IN_PROXIES_MAX 8
    typedef struct ZeltoClientInEventSignIn_
    { // 100
        // The nine texts from here to clientExternalIPAddress add up to exactly 1184, where
        // proxyType is aligned without padding. Changing one width by a byte would push it to
        // another offset, which a check below guards.
        char serverAddress[192];
        char serverPort[8];
        char userName[190];
        char portalAccessKey[257];
        char portalAddress[128];
        char portalVersion[256];
        char vmIdentity[64];
        char locationTag[40];
        char clientExternalIPAddress[49];
        int32_t proxyType; // 1: the proxy lists, 2: the reverse-proxy lists
        // Entry i of this table goes with entry i of zeltoProxyPort; the reverse-proxy tables pair
        // up in the same way. proxyType says which pair of tables to read.
        char zeltoProxyAddress[ZELTO_CLIENT_SIGN_IN_PROXIES_MAX][128];
        char zeltoProxyPort[ZELTO_CLIENT_SIGN_IN_PROXIES_MAX][8];
        char reverseProxyAddress[ZELTO_CLIENT_SIGN_IN_PROXIES_MAX][128];
        char reverseProxyPort[ZELTO_CLIENT_SIGN_IN_PROXIES_MAX][8];
        char passphrase[1024];
        char externalAccessToken[1024];
        // Bounds the walk over the chosen tables and must not exceed 8. It lies at 5412, after
        // 1188 + 2 * 1088 bytes of tables and words and 2048 bytes of passphrase and token.
        int32_t numberProxies;
        uint32_t ravoSecured;
        // Three flags at 5420 to 5422 and one padding byte put linkValue at 5424.
        ZeltoClientBool8 guestLogin;
        ZeltoClientBool8 showDialpad;
        ZeltoClientBool8 showStartmeeting;
        int32_t linkValue;
        ZeltoClientBool8 hasCookie;
        // Directly after its flag, at the odd offset 5429. It ends at 5941, and three padding
        // bytes make the record 5944.
        char cookie[512];
    } ZeltoClientInEventSignIn_;

    // 200100
    typedef struct ZeltoClientPrivateInEventLayout_
    {
        // Five signed words, 20 bytes. The matching private request 300400 returns them unsigned
        // in the same order.
        int32_t layoutNum;
        int32_t participantsLimitManual;
        int32_t participantsLimitRender;
        int32_t participantsLimitSafe;
        int32_t layoutWide;
    } ZeltoClientPrivateInEventLayout_;

    // 201600: the int32 the pointer names (allocated with malloc) passes to
    // the library when ZeltoClientSendEvent returns true; the library frees it
    // once it has read it. When the call returns false it stays the caller's.
    typedef struct ZeltoClientPrivateInEventGetWindowsExt_
    {
        // Copying the record copies the address and not the number, so exactly one side may free
        // it. Use the return value of the send call to decide: freeing after a successful send
        // would free the block twice.
        int32_t* requestId;
    } ZeltoClientPrivateInEventGetWindowsExt_;

    // 201000: a portal request; the host sends only the guest link (type 57).
    enum
    {
        // Goes into typeRequest of the record below; the answer of the same type uses
        // ZeltoClientSoapGuestLink_.
        ZELTO_CLIENT_PORTAL_REQUEST_GUEST_LINK = 57
    };
    typedef struct ZeltoClientPrivateInEventZcsoap_
    {
        // Three words come first, so portalUri is at 12, roomKey at 269, guestName at 397 and pin
        // at 525. The fields end at 542 and the record is 544 bytes.
        uint32_t typeRequest;
        // The head of a portal result has a requestId too, which lets the sender match an answer
        // to its request. It is unsigned there.
        int32_t requestId;
        int32_t reserved;
        char portalUri[257];
        char roomKey[128];
        char guestName[128];
        char pin[17];
    } ZeltoClientPrivateInEventZcsoap_;

    // 4000: a portal request of the page: its first word is the public
    // portal-service function; the request's fields follow with the layout of
    // 201000's record, and a longer record may carry the library's further
    // request fields.
    typedef ZeltoClientPrivateInEventZcsoap_ ZeltoClientInEventPortalService_;

    typedef struct ZeltoClientPrivateInEventValue_
    { // 200400 (bandwidth level), 201114 (participant limit)
        // One record for two unrelated events, so the event code has to be known before the number
        // is read.
        int32_t value;
    } ZeltoClientPrivateInEventValue_;

    // 200600: a background picture; the pixels (allocated with the logic's
    // allocator, 3 or 4 bytes a pixel) pass to the library with the event.
    typedef struct ZeltoClientPrivateInEventSetBackground_
    {
        // Decides how many bytes a pixel has, so it must be set before the pixel buffer is
        // measured: 3 for 24BG and 4 otherwise. A wrong text would make the reader run past a
        // 3-byte picture's end.
        char format[8]; // "24BG", else ARGB
        uint32_t width;
        uint32_t height;
        // With an 8-byte pointer it lies at 16 and the record is 24 bytes. After the event is
        // accepted the sender must neither free nor change the pixels.
        uint8_t* pixels;
    } ZeltoClientPrivateInEventSetBackground_;

    // 200700, 200701: an 8-byte head, then the configuration record.
    typedef struct ZeltoClientPrivateInEventConfiguration_
    {
        uint8_t head[8];
        // The width equals sizeof(ZeltoClientRequestConfiguration_) and has to be changed with it.
        // As bytes at offset 8 of a byte-aligned record they carry no alignment guarantee, so copy
        // them into a configuration record before reading.
        uint8_t configuration[22816];
    } ZeltoClientPrivateInEventConfiguration_;

    // 200800: join a conference on a given router.
    typedef struct ZeltoClientPrivateInEventJoinSvcs_
    {
        // Byte members only, so nothing is padded: port at 257, conferenceId at 263, secure at
        // 520, and 521 bytes in all.
        char host[257];
        char port[6];
        char conferenceId[257];
        ZeltoClientBool8 secure;
    } ZeltoClientPrivateInEventJoinSvcs_;

    // ---------------------------------------------------------------------------
    // Private out-event records

    typedef struct ZeltoClientPrivateOutEventText_
    { // 201200, 201600
        // The same 257-byte text serves the web proxy and the console log event; longer log lines
        // have to be cut to fit.
        char text[257];
    } ZeltoClientPrivateOutEventText_;

    typedef struct ZeltoClientPrivateOutEventLinkRequest_
    { // 201700
        // The flag comes first, so portalUri starts at offset 1 and roomKey at 258, ending at 386.
        ZeltoClientBool8 hasPin;
        char portalUri[257];
        char roomKey[128];
    } ZeltoClientPrivateOutEventLinkRequest_;

    typedef struct ZeltoClientPrivateOutEventPortalCommStatus_
    { // 201900
        ZeltoClientBool8 status;
        ZeltoClientBool8 useToken;
    } ZeltoClientPrivateOutEventPortalCommStatus_;

    typedef struct ZeltoClientPrivateOutEventReason_
    { // 202000, 202002
        int32_t reason;
    } ZeltoClientPrivateOutEventReason_;

    typedef struct ZeltoClientPrivateOutEventLoginStarting_
    { // 202001
        // The word and the two texts end at 389, where the flag follows at once; 390 bytes are
        // padded to 392.
        int32_t loginType;
        char portalUri[257];
        char userName[128];
        ZeltoClientBool8 guestLogin;
    } ZeltoClientPrivateOutEventLoginStarting_;

    typedef struct ZeltoClientPrivateOutEventDeviceState_
    { // 202100, 202110
        // Two words and the name, 136 bytes. The public selection event 602 begins with the same
        // two words but carries two names.
        int32_t deviceType;
        int32_t changeType;
        char deviceName[128];
    } ZeltoClientPrivateOutEventDeviceState_;

    // The private device-list requests: the devices of one kind with their
    // properties (a DeviceDetail's bits), their number, the current index
    // (30: none; -1 for an empty list filled from the selection manager) and
    // the kind (ZeltoClientDeviceType_).
#define ZELTO_CLIENT_DEVICES_MAX 30
    // The name and id end at 385, three padding bytes follow, and properties at 388 closes the
    // entry at 392.
    typedef struct ZeltoClientRequestDeviceEntry_
    {
        char deviceName[128];
        char deviceId[257];
        uint32_t properties;
    } ZeltoClientRequestDeviceEntry_;

    // Private request 302520: the cameras, a disabled entry for each one
    // that is suspended.
    typedef struct ZeltoClientPrivateDeviceEntry_
    {
        // An entry is 129 bytes with alignment 1, so entries are packed and entry i of the list
        // below begins at 12 + 129 * i.
        char name[128];
        ZeltoClientBool8 enabled;
    } ZeltoClientPrivateDeviceEntry_;
    typedef struct ZeltoClientPrivateRequestGetDevices_
    {
        // Twelve bytes of head and 30 * 129 = 3870 bytes of entries make 3882, padded to 3884. The
        // stated size must include those two bytes.
        int32_t deviceType;
        uint32_t numDevices;
        // Signed so that -1 can stand for no choice. Test for it before indexing devices.
        int32_t currentIndex;
        ZeltoClientPrivateDeviceEntry_ devices[ZELTO_CLIENT_DEVICES_MAX];
    } ZeltoClientPrivateRequestGetDevices_;
    // Private request 302521: the camera the page picked, as the index of
    // the list 302520 gave (-1: none).
    typedef ZeltoClientPrivateRequestGetDevices_ ZeltoClientPrivateRequestSetDevices_;

    typedef struct ZeltoClientRequestDevices_
    {
        // The list comes first here and the counters after it, the reverse of
        // ZeltoClientPrivateRequestGetDevices_. Thirty entries of 392 bytes put numDevices at
        // 11760.
        ZeltoClientRequestDeviceEntry_ devices[ZELTO_CLIENT_DEVICES_MAX];
        uint32_t numDevices;
        // Two values mean that nothing is selected, 30 and -1, so a test against just one of them
        // is not enough. Comparing for 0 <= index < numDevices covers both.
        int32_t currentIndex;
        int32_t deviceType;
    } ZeltoClientRequestDevices_;

    // Whether to prefer a recommended audio device on the first automatic
    // choice and on later ones (1 = prefer).
    typedef struct ZeltoClientPrivateDeviceSelectionPreference_
    {
        // Two words, so that the first automatic choice can follow a different rule from the later
        // ones.
        uint32_t firstPreference;
        uint32_t laterPreference;
    } ZeltoClientPrivateDeviceSelectionPreference_;

    typedef struct ZeltoClientPrivateOutEventSoundEnded_
    { // 201100
        // The address that came in with the play event, returned as a token of ownership. The host
        // can compare it with the buffers it holds and release the one that matches.
        const uint8_t* data;
    } ZeltoClientPrivateOutEventSoundEnded_;

    // 270002: one page of the extended window list.
    typedef struct ZeltoClientPrivateOutEventWindowList_
    {
        // Matches a page to its request when several lists are under way.
        uint32_t requestId;
        // How many pages make up the answer. With at most 128 windows a page, 300 windows need at
        // least three.
        uint32_t totalResponseMessages;
        uint32_t thisMessageNumberInSequance;
        uint32_t totalNumApplicationWindows;
        // The number of used rows in this page's arrays, not in the entire list, which is
        // totalNumApplicationWindows. Being signed, it needs a check against below zero as well as
        // above 128.
        int32_t numOfRecordsInThisMessage;
        uint32_t sharingState[ZELTO_CLIENT_WINDOWS_MAX];
        uint32_t layer[ZELTO_CLIENT_WINDOWS_MAX];
        // Fills the space from 1044 to 34452, so that windowId stays at the offset checked below.
        uint8_t reserved[33408];
        uint32_t windowId[ZELTO_CLIENT_WINDOWS_MAX];
        // Together with windowOwnerName it takes 65792 bytes, from 34964 to 100756. The rectangles
        // follow aligned there and end the record at 102804.
        char windowName[ZELTO_CLIENT_WINDOWS_MAX][257];
        char windowOwnerName[ZELTO_CLIENT_WINDOWS_MAX][257];
        ZeltoClientRect_ windowRect[ZELTO_CLIENT_WINDOWS_MAX];
    } ZeltoClientPrivateOutEventWindowList_;

    // Portal client account record (a user, room or contact).
    typedef struct ZeltoClientAccountData_
    {
        // The two ids end at 258, and two padding bytes put entityType at 260. Further gaps are
        // one byte before memberStatus at 848 and two before roomStatus at 860.
        char entityID[129];
        char participantID[129];
        int32_t entityType;
        char ownerID[129];
        char displayName[128];
        char extension[64];
        char emailAddress[128];
        char tenant[128];
        char language[6];
        int32_t memberStatus;
        int32_t memberMode;
        // Two flags at 856 and 857 force the two padding bytes before the next word; the later
        // flags lie among byte fields and cost none.
        ZeltoClientBool8 canCallDirect;
        ZeltoClientBool8 canJoinMeeting;
        int32_t roomStatus;
        char roomURL[257];
        ZeltoClientBool8 isRoomLocked;
        ZeltoClientBool8 hasPIN;
        char roomPIN[17];
        ZeltoClientBool8 hasModeratorPIN;
        char moderatorPIN[17];
        ZeltoClientBool8 canControl;
        ZeltoClientBool8 isInMyContacts;
        ZeltoClientBool8 audio;
        ZeltoClientBool8 video;
        // The last byte in use is 1162, and one padding byte makes 1164. One more flag would fit
        // there without changing the size, so the size check would not notice it.
        ZeltoClientBool8 appShare;
    } ZeltoClientAccountData_;

    typedef struct ZeltoClientPrivateSoapConferenceParticipantData_
    {
        // The account is first, so its address is also the participant's. The URI and the flag end
        // at 1422, padded to 1424.
        ZeltoClientAccountData_ account;
        char uri[257];
        ZeltoClientBool8 isGuestParticipant;
    } ZeltoClientPrivateSoapConferenceParticipantData_;

    // An alias of the out-event 2715 record, so a change to that record changes this one too.
    typedef ZeltoClientEventPortalFeatures_ ZeltoClientPrivatePortalFeatures_;

// 201000: an answer of the portal directory cache.
#define ZELTO_CLIENT_PORTAL_CACHE_SLOTS 50
    // Four bytes of index before a 1164-byte account give 1168 bytes a slot, and 50 slots take
    // 58400.
    typedef struct ZeltoClientPortalCacheSlot_
    {
        // The position in the complete list, not in this answer's slot array, so it need not equal
        // the slot number.
        uint32_t absoluteIndex;
        ZeltoClientAccountData_ entry;
    } ZeltoClientPortalCacheSlot_;

    typedef struct ZeltoClientPrivateOutEventPortalCache_
    {
        // Eleven words come before the slots, 44 bytes, which gives 44 + 58400 = 58444 for the
        // record.
        uint32_t kind; // 3: retrieve
        uint32_t requestId;
        uint32_t cacheId;
        uint32_t start;
        // A reader that walks slot has to stop at 50 even if this number is larger.
        uint32_t count;
        uint32_t reserved;
        int32_t result;
        uint32_t syncState;
        uint32_t max;
        uint32_t portalRec;
        uint32_t cacheRec;
        ZeltoClientPortalCacheSlot_ slot[ZELTO_CLIENT_PORTAL_CACHE_SLOTS];
    } ZeltoClientPrivateOutEventPortalCache_;

    // 200900: every portal result begins with this head.
    typedef struct ZeltoClientPrivateSoapOutEventMandatoryPart_
    {
        // Selects which of the records below the payload really is. Read the 16-byte head first
        // and cast to the full record after that.
        uint32_t typeRequest; // ZeltoClientPrivateSoapRequestType_, 1..81
        uint32_t error;
        // The transport's answer, kept apart from error and from the per-type result, so success
        // at the HTTP level does not by itself mean that the portal carried out the request.
        uint32_t httpStatusCode;
        uint32_t requestId;
    } ZeltoClientPrivateSoapOutEventMandatoryPart_;

    typedef enum ZeltoClientPrivateSoapResultCode_
    {
        // None of the result codes is 0, so a zero-filled result does not read as success. This
        // 500 is a result code and not the HTTP status in the head.
        ZELTO_CLIENT_SOAP_RESULT_NOT_IMPLEMENTED = 500,
        ZELTO_CLIENT_SOAP_RESULT_SUCCESS = 1000,
        ZELTO_CLIENT_SOAP_RESULT_FAILURE = 1001
    } ZeltoClientPrivateSoapResultCode_;

    typedef enum ZeltoClientPrivateSoapFault_
    {
        // The values are not dense: 2 and 5 have no name. Use a switch with a default rather than
        // a table indexed by the fault.
        ZELTO_CLIENT_SOAP_FAULT_NONE = 0,
        ZELTO_CLIENT_SOAP_FAULT_INVALID_ARGUMENT = 1,
        ZELTO_CLIENT_SOAP_FAULT_GENERAL = 3,
        ZELTO_CLIENT_SOAP_FAULT_CONFERENCE_LOCKED = 4,
        ZELTO_CLIENT_SOAP_FAULT_WRONG_PIN = 6,
        ZELTO_CLIENT_SOAP_FAULT_RESOURCES_NOT_AVAILABLE = 7,
        ZELTO_CLIENT_SOAP_FAULT_ACCESS_RESTRICTED = 8,
        ZELTO_CLIENT_SOAP_FAULT_USER_NOT_BOUND = 9,
        ZELTO_CLIENT_SOAP_FAULT_ROOM_IS_FULL = 10,
        ZELTO_CLIENT_SOAP_FAULT_PORTAL_PREFIX_NOT_CONFIGURED = 11,
        ZELTO_CLIENT_SOAP_FAULT_CONTROL_MEETING_FAILED = 12
    } ZeltoClientPrivateSoapFault_;

    // Per-type records of 200900 (head first).
    typedef struct ZeltoClientSoapClientVersion_
    { // 1, 60
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        ZeltoClientBool8 userInitiated;
        // Starts at 17 behind the one-byte flag; installerUri follows at 49 and ends at 985,
        // padded to 988.
        char currentTag[32];
        // Much wider than the 257 bytes of installerUri in out-event 2306, so an address that fits
        // here may have to be cut for the public event.
        char installerUri[936];
    } ZeltoClientSoapClientVersion_;

    typedef struct ZeltoClientSoapFileDownload_
    { // 2
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t stateDownload;
        // A double aligned to 8, so four padding bytes separate it from stateDownload: 16 for the
        // state, 24 for the progress.
        double progrDownload;
        void* file;
        // Counts 16-bit units and not bytes: 256 units take 512 bytes. wchar_t has 32 bits on some
        // platforms, so the array cannot be passed as a wchar_t string everywhere.
        uint16_t installerPathW[256];
    } ZeltoClientSoapFileDownload_;

    typedef struct ZeltoClientSoapBrowserAccessKey_
    { // 4
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        char BAK[257];
    } ZeltoClientSoapBrowserAccessKey_;

    typedef struct ZeltoClientSoapResult_
    { // result-only types
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        // Directly behind the head, at 16. Not all portal records keep it there, so code that
        // wants the result must know the type first.
        int32_t result;
    } ZeltoClientSoapResult_;

    typedef struct ZeltoClientSoapResultFault_
    { // 5, 56, 58
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // Follows result at 20, so the first 20 bytes agree with ZeltoClientSoapResult_ and can be
        // read in the same way.
        int32_t fault;
    } ZeltoClientSoapResultFault_;

    typedef struct ZeltoClientSoapLogin_
    { // 8
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // The texts from here to loctag end at 1280, already a multiple of 4, so proxyType needs
        // no padding. The record ends at 1589 and is padded to 1592.
        char portalAddress[257];
        char userName[128];
        char pak[257];
        char vmAddress[257];
        char proxyaddress[257];
        char vmIdentity[64];
        char loctag[40];
        int32_t proxyType;
        char reverseProxyAddress[257];
        char clientExternalIPAddress[48];
    } ZeltoClientSoapLogin_;

    typedef struct ZeltoClientSoapAccount_
    { // 10, 20, 25, 59
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        // The account starts at 20, so the record is 20 + 1164 = 1184 bytes.
        int32_t result;
        ZeltoClientAccountData_ account;
    } ZeltoClientSoapAccount_;

// Caps one page of both the search and the participant record. A larger answer is read in pages
// with total and start: 70 matches need at least three.
#define ZELTO_CLIENT_SOAP_ENTRIES_MAX 32
    typedef struct ZeltoClientSoapSearch_
    { // 12, 13, 15, 16, 17
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        uint32_t total;
        uint32_t start;
        // Counts the entries in this page, while total counts the matches. It lies at 24 and
        // result at 28; ZeltoClientSoapParticipants_ has these two the other way round.
        uint32_t numEntries;
        int32_t result;
        ZeltoClientAccountData_ account[ZELTO_CLIENT_SOAP_ENTRIES_MAX];
    } ZeltoClientSoapSearch_;

    typedef struct ZeltoClientSoapParticipants_
    { // 24, 74
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        uint32_t total;
        uint32_t start;
        // At 24, where the search record has its entry count. Reading a participant answer as a
        // search answer would take the result code for a number of entries.
        int32_t result;
        int32_t numEntries;
        // Thirty-two participants of 1424 bytes after a 32-byte front make 45600.
        ZeltoClientPrivateSoapConferenceParticipantData_ participant[ZELTO_CLIENT_SOAP_ENTRIES_MAX];
    } ZeltoClientSoapParticipants_;

    typedef struct ZeltoClientSoapText257_
    { // 39, 53, 75 (result and one text)
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // Ends at 277 and is padded to 280, the same size as ZeltoClientSoapUrlPin_. The request
        // type has to tell the two apart.
        char text[257];
    } ZeltoClientSoapText257_;

    typedef struct ZeltoClientSoapUrlPin_
    { // 45, 62
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        char url[257];
        // Lies at 277, a byte that is padding in the text record of equal size, so it must not be
        // read for types 39, 53 and 75.
        ZeltoClientBool8 hasPin;
    } ZeltoClientSoapUrlPin_;

    typedef struct ZeltoClientSoapScheduledRoom_
    { // 50
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // The two short texts take 22 bytes and put invite at 42 and subject at 1542. The record
        // is 3300 bytes with one byte of tail padding.
        char roomExtn[17];
        // Room for four characters and a NUL, against 17 bytes for roomPIN in the account record.
        // Do not copy between them without a width check.
        char roomPin[5];
        char invite[1500];
        char subject[1500];
        char roomURL[257];
    } ZeltoClientSoapScheduledRoom_;

    typedef struct ZeltoClientSoapInviteContent_
    { // 51
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // At 20 here and not at 42 as in the scheduled-room record, since no extension and PIN
        // come before it.
        char invite[1500];
        char subject[1500];
    } ZeltoClientSoapInviteContent_;

    typedef struct ZeltoClientSoapConferenceId_
    { // 52
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // Ends at 149, padded to 152. The portal-features record below also has 152 bytes, so size
        // does not tell them apart.
        char conferenceID[129];
    } ZeltoClientSoapConferenceId_;

    typedef struct ZeltoClientSoapPortalFeatures_
    { // 54, 55
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // Signed here and unsigned in the 2715 record. Reject a negative or over-16 value before
        // it is copied there, or it becomes a huge count.
        int32_t featureCount;
        ZeltoClientPortalFeatureEntry_ features[ZELTO_CLIENT_PORTAL_FEATURES_MAX];
    } ZeltoClientSoapPortalFeatures_;

    typedef struct ZeltoClientSoapGuestLink_
    { // 57
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t guestID;
        // The two flags at 20 and 21 are followed at 22 by the texts, which run to 2242. Two
        // padding bytes put proxyType at 2244.
        ZeltoClientBool8 isLocked;
        ZeltoClientBool8 hasPin;
        // 1024 bytes wide, while vmAddress in the login record has 257. Code shared by the two has
        // to take the width from the field and not from a constant.
        char vmaddress[1024];
        char proxyaddress[257];
        char loctag[40];
        char un[128];
        char pak[257];
        char portal[257];
        char portalVersion[257];
        int32_t proxyType;
        char reverseProxyAddress[257];
        char clientExternalIPAddress[48];
        // Almost at the end of the record, at 2556, while most records have it at 16. What lies at
        // 16 here is guestID.
        int32_t result;
        int32_t fault;
    } ZeltoClientSoapGuestLink_;

#define ZELTO_CLIENT_SOAP_LOGIN_HISTORY_MAX 5
    typedef struct ZeltoClientSoapLoginHistory_
    {
        // A text in the history entry, although the enclosing banner record has an integer result
        // as well.
        char result[64];
        char ipAddress[64];
        char timeOfResult[64];
    } ZeltoClientSoapLoginHistory_;

    typedef struct ZeltoClientSoapLoginBanner_
    { // 61
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        char loginBanner[2048];
        char welcomeBanner[2048];
        char passwordExpiration[64];
        // Limits the walk over loginHistory and must stay at or below 5. Being signed, it needs a
        // lower check too.
        int32_t numEntries;
        int32_t result;
        // Five entries of 192 bytes from 4184 on, ending the record at 5144.
        ZeltoClientSoapLoginHistory_ loginHistory[ZELTO_CLIENT_SOAP_LOGIN_HISTORY_MAX];
    } ZeltoClientSoapLoginBanner_;

    typedef struct ZeltoClientSoapRoomAccessOptions_
    { // 63
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // Stands before the texts at 20 and counts options; it is not the length of an array in
        // this record.
        int32_t accessOptionCount;
        char roomURL[257];
        char extension[17];
        char pin[5];
        char dialInNumber[15];
    } ZeltoClientSoapRoomAccessOptions_;

    typedef struct ZeltoClientSoapRecordingId_
    { // 68
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        int32_t recorderID;
        // Bytes 24 to 151, then the two flags at 152 and 153, with padding to 156.
        char recorderName[128];
        ZeltoClientBool8 recorderPaused;
        ZeltoClientBool8 webCast;
    } ZeltoClientSoapRecordingId_;

// Sixteen profiles of 128 bytes and 24 bytes before them give 2072 for the record.
#define ZELTO_CLIENT_SOAP_RECORDING_PROFILES_MAX 16
    typedef struct ZeltoClientSoapRecordingProfile_
    {
        char prefix[64];
        char description[64];
    } ZeltoClientSoapRecordingProfile_;

    typedef struct ZeltoClientSoapRecordingPrefixes_
    { // 69
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        int32_t profileCount;
        ZeltoClientSoapRecordingProfile_ profile[ZELTO_CLIENT_SOAP_RECORDING_PROFILES_MAX];
    } ZeltoClientSoapRecordingPrefixes_;

    typedef struct ZeltoClientSoapPortalPrefix_
    { // 70
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        // The same 17 bytes as in out-event 2710, so the prefix can be passed on without being
        // cut.
        char portalPrefix[17];
    } ZeltoClientSoapPortalPrefix_;

    typedef struct ZeltoClientSoapControlAll_
    { // 77, 79
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        // One byte at 16 with three padding bytes behind it, which moves result to 20. A reader
        // that expects the result right after the head would get the flag.
        ZeltoClientBool8 control;
        int32_t result;
    } ZeltoClientSoapControlAll_;

    typedef struct ZeltoClientSoapLoginUrl_
    { // 81
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        char loginUrl[257];
        // Lies at 280, after the text's end at 277 and three padding bytes.
        int32_t loginType;
    } ZeltoClientSoapLoginUrl_;

#ifdef __cplusplus
}
#endif

// ---------------------------------------------------------------------------
// Size checks: these sizes are shared with the library's peers.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventSignIn_) == 5944, "sign-in record");
// Checks the alias, and with it the speaker-test record it stands for. Eight of the 16 bytes are
// the pointer, or pointer and padding in a narrower build.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventPlaySound_) == 16, "in-events 1000-1002");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventDialTone_) == 12, "in-event 1300");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventSetMonitors_) == 12, "in-event 1501");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventClientVersion_) == 268, "in-event 1605");
// The three padding bytes before the word are part of the contract, so its offset is pinned along
// with the size.
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientInEventClientVersion_, clientType) == 260,
                           "in-event 1605 value");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventFontFile_) == 1024, "in-event 1705");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventConferenceControl_) == 156, "in-event 3260");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventLogin_) == 648, "in-event 1600");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventShare_) == 264, "in-event 600");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientInEventRoomSettings_) == 32, "in-event 3240");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateInEventZcsoap_) == 544,
                           "in-events 201000, 4000");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateInEventLayout_) == 20, "in-event 200100");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateInEventValue_) == 4,
                           "in-events 200400, 201114");
// Holds with 8-byte pointers only: 8 + 4 + 4 + 8. A 4-byte pointer would give 20.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateInEventSetBackground_) == 24,
                           "in-event 200600");
// The sum of the 8-byte head and the 22816 bytes of the configuration record, whose own size is
// checked further down.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateInEventConfiguration_) == 22824,
                           "in-events 200700, 200701");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateInEventJoinSvcs_) == 521, "in-event 200800");
// The record has no padding, so a one-byte change in host or port would shift both of these
// offsets.
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientPrivateInEventJoinSvcs_, conferenceId) == 263 &&
                               offsetof(ZeltoClientPrivateInEventJoinSvcs_, secure) == 520,
                           "in-event 200800 fields");
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientInEventSignIn_, proxyType) == 1184,
                           "sign-in proxy type");
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientInEventSignIn_, numberProxies) == 5412,
                           "sign-in proxy count");
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientInEventSignIn_, cookie) == 5429, "sign-in cookie");
// Other records are built on this number: the participant record, the cache slots, the search
// pages and the byte array in the self-account request. If it changes, their checks fail with it.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientAccountData_) == 1164, "account record");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateSoapConferenceParticipantData_) == 1424,
                           "participant record");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivatePortalFeatures_) == 132, "portal features");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestConfiguration_) == 22816,
                           "configuration record");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateOutEventPortalCache_) == 58444,
                           "private out-event 201000");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateOutEventWindowList_) == 102804,
                           "private out-event 270002");
// Guards the width of the reserved area, which the size check alone would not place.
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientPrivateOutEventWindowList_, windowId) == 34452,
                           "270002 window ids");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestLayout_) == 20,
                           "private request 300400");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestIsApprovedDomain_) == 258,
                           "private request 307001");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestSaveApprovedDomain_) == 257,
                           "private request 307002");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestAudioEnergy_) == 8,
                           "private request 302000");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestEncoderLayers_) == 8,
                           "encoder layers record");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestAecAgcInformation_) == 16,
                           "echo and gain record");
// This is the alias of the 302520 record, so the check covers the list that comes back and the
// choice that is sent.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestSetDevices_) == 3884,
                           "camera choice record (with its tail padding)");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestCameraResolution_) == 8,
                           "private request 307003");
// Fails for 32-bit pointers, where data would take 4 bytes and need no padding before it.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestPrivate_) == 32, "private request record");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientParticipantStatistics_) == 436,
                           "participant statistics");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestParticipantDetailsAt_) == 660,
                           "request 101614");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestParticipantStatisticsList_) == 55816,
                           "request 101613");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestParticipantInfo_) == 9440, "request 101608");
// Pins the 12-byte head and the packed entry, which together give the position of any entry in the
// list.
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientPrivateRequestGetDevices_, devices) == 12 &&
                               sizeof(ZeltoClientPrivateDeviceEntry_) == 129,
                           "private request 302520");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestPortalHistory_) == 1964, "portal history");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestGuestTag_) == 24,
                           "private request 300718");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestEntityInfo_) == 257,
                           "private request 302105");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestCertificate_) == 516,
                           "private request 302526");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestLectureModeStatus_) == 3,
                           "private request 302450");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestParticipants_) == 7712, "participant list");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientAudioActiveUser_) == 264, "active audio user");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestAlarms_) == 72, "alarm record");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestLayout_) == 8, "layout record");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestCommunicationStatus_) == 6,
                           "communication status");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestSelfAccountData_) == 1168,
                           "private request 302150");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestSharableWindowWhiteList_) == 16452,
                           "sharable window white list");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestDeviceEntry_) == 392, "device entry");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientRequestDevices_) == 11772, "devices request");
// With the list in front, this offset is 30 * 392, so it also catches a change in the entry's size
// or the number of entries.
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientRequestDevices_, numDevices) == 11760,
                           "devices request count");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateDeviceSelectionPreference_) == 8,
                           "device selection preference");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestGetBandwidthInfo_) == 64,
                           "bandwidth info");
// The same 64 bytes as the bandwidth record above, so a mix-up of the two would pass a size
// comparison; the request code has to be right.
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateRequestGetRateShaperInfo_) == 64,
                           "rate shaper info");
ZELTO_CLIENT_STATIC_ASSERT(sizeof(ZeltoClientPrivateSoapOutEventMandatoryPart_) == 16,
                           "portal result head");
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientPrivateInEventZcsoap_, portalUri) == 12,
                           "guest link portal address");
ZELTO_CLIENT_STATIC_ASSERT(offsetof(ZeltoClientSoapControlAll_, result) == 20,
                           "control-all result");

#endif

/*
 * Maps a numeric result code to a fixed English phrase with a single switch. The phrases are
 * string literals, so the caller never frees them and may keep the pointer. The result is never
 * null, whatever the number.
 */
#include "QelRavuResultCode.h"

// A code added to the protocol needs its own case here, or it will read as an unknown error.
const char* QelRavuResultCodeToStr(int32_t code)
{
    switch (code)
    {
    case QEL_RAVU_RESULT_OK:
        return "OK";
    case QEL_RAVU_RESULT_MISC_CLIENT_ERROR:
        return "Misc. Client Error";
    case QEL_RAVU_RESULT_VERSION_NOT_SUPPORTED:
        return "Version not supported";
    case QEL_RAVU_RESULT_PROTOCOL_VIOLATION:
        return "Protocol violation";
    case QEL_RAVU_RESULT_PERMISSION_DENIED:
        return "Permission denied";
    case QEL_RAVU_RESULT_UNKNOWN_DIALOG:
        return "Unknown dialog";
    case QEL_RAVU_RESULT_DIALOG_TERMINATING:
        return "Dialog terminating";
    case QEL_RAVU_RESULT_INVALID_STATE:
        return "Invalid state";
    case QEL_RAVU_RESULT_INTERVAL_TOO_BRIEF:
        return "Interval too brief";
    case QEL_RAVU_RESULT_CAPABILITIES_NOT_SUPPORTED:
        return "Capabilities not supported";
    case QEL_RAVU_RESULT_UPDATE_IN_PROGRESS:
        return "Update already in progress";
    case QEL_RAVU_RESULT_UNKNOWN_PACKAGE:
        return "Unknown package";
    case QEL_RAVU_RESULT_PACKAGE_SYNTAX_ERROR:
        return "Package syntax error";
    case QEL_RAVU_RESULT_UNKNOWN_RESOURCE:
        return "Unknown resource";
    case QEL_RAVU_RESULT_MISC_SERVER_ERROR:
        return "Misc. server error";
    case QEL_RAVU_RESULT_NOT_IMPLEMENTED:
        return "Not implemented";
    case QEL_RAVU_RESULT_SHUTTING_DOWN:
        return "Shutting down";
    case QEL_RAVU_RESULT_OUT_OF_RESOURCES:
        return "Out of resources";
    case QEL_RAVU_RESULT_NO_CRYPTO_SUPPORT:
        return "No cryptographic support";
    case QEL_RAVU_RESULT_BUSY:
        return "Busy";
    case QEL_RAVU_RESULT_GLARE:
        return "Glare";
    // Gaps between the listed codes end up here too: 406, 409 and 419 give this text, as do 0 and
    // negative numbers.
    default:
        return "Unknown error";
    }
}

// Portal results to out-event 200900: the record of each request type, the
// client result codes, the one client error code of a failed exchange and
// the account and participant conversions. Runs on the request thread on
// data only that thread owns.
#include "AppLogicInternal.h"
#include "AppPortalClient.h"
#include "AppFecc.h"

#include <cstring>

namespace
{

// Portal texts go into fixed fields: at most the field less one, terminated.
template <size_t N> void Put(char (&out)[N], const char* text)
{
    // The search for the end stops at N - 1, so a text that fills or exceeds the field is cut,
    // never overrun: 200 characters into a 128-byte field keep the first 127, and the zero goes to
    // index 127. The text itself must not be null, since it is read at once.
    const size_t n = strnlen(text, N - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// A count of the answer, within 0..max.
int32_t Count(int32_t n, int32_t max)
{
    // The result bounds the loops that fill the records' arrays. With a max of 32, -1 gives 0, 7
    // stays 7 and 40 gives 32; surplus entries are dropped without a log line.
    return n < 0 ? 0 : n > max ? max : n;
}

// A value outside low..high is replaced by other, not moved to the nearer bound: Keep(7, 1, 2, 3)
// gives 3, not 2.
int32_t Keep(int32_t value, int32_t low, int32_t high, int32_t other)
{
    return value >= low && value <= high ? value : other;
}

// The function name is fixed in the macro, so it suits only lines logged from
// ZeltoClientPrivateMakeSoapResponse; the result code mapping logs under its own name.
#define RESULTS_LOG(level, ...)                                                                    \
    APP_LOGIC_LOG(level, "ZeltoClientPrivateMakeSoapResponse", __VA_ARGS__)

// Views the caller's buffer as the record of one request type and clears nothing. The records
// overlay the mandatory part written through head, so each has to begin with that part or the case
// would overwrite it.
template <typename Record> Record* As(void* out)
{
    return static_cast<Record*>(out);
}

} // namespace

// Passes 500 and 1000..1026 through, except 1020 and 1025; everything else becomes 1001. So 1026
// stays 1026, while 0 and 1020 both give 1001, and only the log line still shows which number came
// in.
int32_t ZeltoClientPrivateMapResultCode(int32_t code)
{
    if (code == 500 || (code >= 1000 && code <= 1026 && code != 1020 && code != 1025))
        return code;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ZeltoClientPrivateMapResultCode",
                  "SOAP response has unexpected result = %d", code);
    return 1001;
}

// Folds the three values into one code by tests in a fixed order, the first match winning; 0
// stands for success. An error of 1..99 comes first, so error 7 with an HTTP status of 200 still
// gives 7.
uint32_t FormZeltoClientError(int32_t error, int32_t httpStatus, int32_t result)
{
    if (error >= 1 && error <= 99)
        return static_cast<uint32_t>(error);
    // Either of the two values may hold an HTTP status, so both are tested. If neither does, only
    // an error of 2000..2999 keeps its number: 2005 gives 2005, while 0 with status 0 gives 65535.
    const bool errorHttp = error >= 100 && error <= 599;
    const bool statusHttp = httpStatus >= 100 && httpStatus <= 599;
    if (!errorHttp && !statusHttp)
        return error >= 2000 && error <= 2999 ? static_cast<uint32_t>(error) : 65535u;
    // A 200 in either value is tested before 301 and 500, so it outweighs them: error 500 with
    // httpStatus 200 gives 0. The result argument plays no part here.
    if (error == 200 || httpStatus == 200)
        return 0;
    // A 301 is reported as 302. An httpStatus of 302 passes through the last line unchanged, so
    // the two redirects look the same to the reader.
    if (error == 301 || httpStatus == 301)
        return 302;
    // With a 500 the portal's own result says more than the status, so that is returned: result
    // 1005 gives 1005. A result of 1000 would read as success, so then the 500 itself is kept.
    if (error == 500 || httpStatus == 500)
        return result == 1000 ? 500u : static_cast<uint32_t>(result);
    return static_cast<uint32_t>(httpStatus);
}

// Texts are cut to the client's fields by Put, numbers with a known range go through Keep and
// flags are copied unchanged. If either pointer is null, the output stays as it was, so the caller
// must have cleared it beforehand.
void ZeltoClientPrivateMapSingleAccountData(const AppZcsoapAccountData_* in,
                                            ZeltoClientAccountData_* out)
{
    if (in == nullptr || out == nullptr)
        return;
    Put(out->entityID, in->entityID);
    Put(out->participantID, in->participantID);
    // An unknown entityType such as 0 or 9 becomes 3, one past its range, and memberMode and
    // roomStatus do the same. The substitute for memberStatus is 2, which lies inside its range
    // 1..10, so a reader cannot tell it from a reported 2.
    out->entityType = Keep(in->entityType, 1, 2, 3);
    Put(out->ownerID, in->ownerID);
    Put(out->displayName, in->displayName);
    Put(out->extension, in->extension);
    Put(out->emailAddress, in->emailAddress);
    Put(out->tenant, in->tenant);
    Put(out->language, in->language);
    out->memberStatus = Keep(in->memberStatus, 1, 10, 2);
    out->memberMode = Keep(in->memberMode, 1, 2, 3);
    out->canCallDirect = in->canCallDirect;
    out->canJoinMeeting = in->canJoinMeeting;
    out->roomStatus = Keep(in->roomStatus, 1, 2, 3);
    Put(out->roomURL, in->roomURL);
    out->isRoomLocked = in->isLocked;
    out->hasPIN = in->hasPin;
    Put(out->roomPIN, in->roomPIN);
    out->hasModeratorPIN = in->hasModeratorPIN;
    Put(out->moderatorPIN, in->moderatorPIN);
    out->canControl = in->canControl;
    out->isInMyContacts = in->isInMyContacts;
    out->audio = in->audio;
    out->video = in->video;
    out->appShare = in->appshare;
}

// The count is trusted to fit both arrays, so callers limit it first, as
// ZeltoClientPrivateMakeSoapResponse does with Count. Zero or a negative count writes nothing.
void ZeltoClientPrivateMapMultipleAccountData(int32_t count, const AppZcsoapAccountData_* in,
                                              ZeltoClientAccountData_* out)
{
    for (int32_t i = 0; i < count; ++i)
        ZeltoClientPrivateMapSingleAccountData(&in[i], &out[i]);
}

// Wraps the account conversion and adds the two fields an account lacks. The same rule holds for
// the count: it must fit both arrays.
void ZeltoClientPrivateMapMultipleParticipantData(
    int32_t count, const AppZcsoapAccountData_* in,
    ZeltoClientPrivateSoapConferenceParticipantData_* out)
{
    for (int32_t i = 0; i < count; ++i)
    {
        ZeltoClientPrivateMapSingleAccountData(&in[i], &out[i].account);
        // The guest flag comes from the extension text, matched anywhere in it and by case:
        // "Guest12" gives 1, "guest12" gives 0. The input is searched, not the output copy, which
        // Put may have cut.
        out[i].isGuestParticipant = std::strstr(in[i].extension, "Guest") != nullptr ? 1 : 0;
        out[i].uri[0] = '\0';
    }
}

// Returns the size of the record written to out, or 0 if an argument is null or the type has no
// record. Whatever the type, out must hold ZELTO_CLIENT_SOAP_OUT_EVENT_MAX bytes, because that
// many are cleared.
uint32_t ZeltoClientPrivateMakeSoapResponse(ZeltoClientSoapPayload_* payload, void* out)
{
    if (payload == nullptr || out == nullptr)
        return 0;
    // The cases below leave fields unset when a request failed or a value is missing. Clearing
    // first makes those read as zero or empty text instead of bytes from the buffer's earlier use.
    std::memset(out, 0, ZELTO_CLIENT_SOAP_OUT_EVENT_MAX);
    const int32_t type = payload->effectiveType;
    const AppZcsoapRequest_* r = &payload->op;
    auto* head = static_cast<ZeltoClientPrivateSoapOutEventMandatoryPart_*>(out);
    // These values hold for most types. Types 1, 60 and 2 replace the error and HTTP status in
    // their cases, and type 54 rewrites the request type, so this has to come before the switch.
    head->typeRequest = static_cast<uint32_t>(type);
    head->error = static_cast<uint32_t>(r->pluginStatus);
    head->httpStatusCode = static_cast<uint32_t>(r->httpStatus);
    head->requestId = payload->requestId;
    // Mapped for every type, so an unexpected code is logged even for a type such as 71 whose
    // record has no result.
    const int32_t result = ZeltoClientPrivateMapResultCode(r->resultCode);
    const bool ok = r->resultCode == 1000;
    switch (type)
    {
    case 1:
    case 60:
    {
        auto* o = As<ZeltoClientSoapClientVersion_>(out);
        // A version check keeps its own statuses beside the portal request, and these replace the
        // ones taken from op above.
        head->error = static_cast<uint32_t>(payload->version.pluginStatus);
        head->httpStatusCode = static_cast<uint32_t>(payload->version.httpStatus);
        o->userInitiated = payload->userInitiated == 1 ? 1 : 0;
        Put(o->currentTag, payload->version.currentTag);
        Put(o->installerUri, payload->version.installerURI);
        return sizeof(*o);
    }
    case 2:
    {
        auto* o = As<ZeltoClientSoapFileDownload_>(out);
        head->error = static_cast<uint32_t>(payload->download.pluginStatus);
        head->httpStatusCode = static_cast<uint32_t>(payload->download.httpStatus);
        const int32_t state = payload->downloadState;
        // An unknown state is only logged: stateDownload stays 0 from the clearing, and the rest
        // of the record is still filled.
        if (state >= 2 && state <= 5)
            o->stateDownload = state;
        else
            RESULTS_LOG(QEL_LOG_LEVEL_ERROR, "File download response has unexpected state = %d",
                        state);
        o->progrDownload = payload->downloadProgress;
        o->file = payload->downloadFile;
        // Copies as many bytes as the record's field has, so the payload's path buffer must be at
        // least that wide.
        std::memcpy(o->installerPathW, payload->downloadPathW, sizeof(o->installerPathW));
        if (state >= 3 && state <= 5 && payload->downloadFile != nullptr)
        {
            std::fclose(payload->downloadFile);
            payload->downloadFile = nullptr;
        }
        return sizeof(*o);
    }
    case 4:
    {
        auto* o = As<ZeltoClientSoapBrowserAccessKey_>(out);
        Put(o->BAK, r->browserAccessKey);
        return sizeof(*o);
    }
    case 5:
    case 56:
    {
        auto* o = As<ZeltoClientSoapResultFault_>(out);
        o->result = result;
        o->fault = r->errorClass;
        return sizeof(*o);
    }
    case 8:
    {
        auto* o = As<ZeltoClientSoapLogin_>(out);
        o->result = result;
        Put(o->portalAddress, payload->portalAddress);
        Put(o->userName, r->username);
        Put(o->pak, r->pak);
        // The address is split at its first '@', and anything from a second one on is dropped:
        // "abc@host@x" gives vmIdentity "abc" and vmAddress "host". The parts have no terminator
        // of their own, so they are cut by length here instead of by Put. An empty address leaves
        // both fields empty.
        if (r->vmaddress[0] != '\0')
        {
            const char* at = std::strchr(r->vmaddress, '@');
            if (at != nullptr)
            {
                const size_t identity = static_cast<size_t>(at - r->vmaddress);
                const size_t n =
                    identity < sizeof(o->vmIdentity) - 1 ? identity : sizeof(o->vmIdentity) - 1;
                std::memcpy(o->vmIdentity, r->vmaddress, n);
                o->vmIdentity[n] = '\0';
                const char* host = at + 1;
                const char* end = std::strchr(host, '@');
                const size_t length = end ? static_cast<size_t>(end - host) : std::strlen(host);
                const size_t m =
                    length < sizeof(o->vmAddress) - 1 ? length : sizeof(o->vmAddress) - 1;
                std::memcpy(o->vmAddress, host, m);
                o->vmAddress[m] = '\0';
            }
            else
            {
                RESULTS_LOG(QEL_LOG_LEVEL_ERROR, "Sign In Response: VM ID is unknown:<%s>",
                            r->vmaddress);
                // Without an '@' the whole text is taken as the address, and vmIdentity stays
                // empty.
                Put(o->vmAddress, r->vmaddress);
            }
        }
        Put(o->proxyaddress, r->proxyAddress);
        Put(o->loctag, r->locTag);
        o->proxyType = r->proxyKind == 1 || r->proxyKind == 2 ? r->proxyKind : 0;
        Put(o->reverseProxyAddress, r->reverseProxy);
        Put(o->clientExternalIPAddress, r->clientIPAddress);
        return sizeof(*o);
    }
    case 10:
    case 20:
    case 25:
    case 59:
    {
        auto* o = As<ZeltoClientSoapAccount_>(out);
        o->result = result;
        ZeltoClientPrivateMapSingleAccountData(&r->accountData, &o->account);
        return sizeof(*o);
    }
    case 12:
    case 13:
    case 15:
    case 16:
    case 17:
    {
        auto* o = As<ZeltoClientSoapSearch_>(out);
        const int32_t count = Count(r->entityCount, 32);
        // The total is passed on as the portal gave it, while numEntries counts what this record
        // holds: a total of 120 with 40 entities gives 120 and 32.
        o->total = static_cast<uint32_t>(r->total);
        // Type 15 reports a start of 0 whatever the answer says; the other searches pass theirs
        // on.
        o->start = type == 15 ? 0u : static_cast<uint32_t>(r->start);
        o->numEntries = static_cast<uint32_t>(count);
        o->result = result;
        ZeltoClientPrivateMapMultipleAccountData(count, r->entities, o->account);
        return sizeof(*o);
    }
    case 24:
    case 74:
    {
        auto* o = As<ZeltoClientSoapParticipants_>(out);
        const int32_t count = Count(r->entityCount, 32);
        o->total = static_cast<uint32_t>(r->total);
        o->start = static_cast<uint32_t>(r->start);
        o->result = result;
        o->numEntries = count;
        ZeltoClientPrivateMapMultipleParticipantData(count, r->entities, o->participant);
        // Has to follow the conversion, which empties each uri. For type 24 they stay empty.
        if (type == 74)
            AppFeccFillParticipantsUri(o);
        return sizeof(*o);
    }
    case 29:
    case 30:
    case 31:
    case 32:
    {
        auto* o = As<ZeltoClientSoapResult_>(out);
        // These four types put the folded code in result, so success reads as 0 here and not as
        // 1000: pluginStatus 0 with HTTP status 200 gives 0.
        o->result = static_cast<int32_t>(
            FormZeltoClientError(r->pluginStatus, r->httpStatus, r->resultCode));
        return sizeof(*o);
    }
    case 45:
    case 62:
    {
        auto* o = As<ZeltoClientSoapUrlPin_>(out);
        o->result = result;
        if (type == 62)
        {
            Put(o->url, r->moderatorURL);
            o->hasPin = r->hasModeratorPIN;
        }
        else if (ok)
        {
            // The flag tells whether the string is there, so it is tested before the string is
            // read. Without it the url stays empty, but hasPin is still copied.
            if (r->hasWebCastURL)
                Put(o->url, QelStringGetCStr(&r->webCastURL));
            o->hasPin = r->hasWebCastPIN;
        }
        return sizeof(*o);
    }
    case 50:
    {
        auto* o = As<ZeltoClientSoapScheduledRoom_>(out);
        o->result = result;
        if (ok)
        {
            Put(o->roomExtn, r->scheduledExtension);
            Put(o->roomPin, r->scheduledPin);
            Put(o->invite, r->inviteContent);
            Put(o->subject, r->inviteSubject);
            Put(o->roomURL, r->roomURL);
        }
        return sizeof(*o);
    }
    case 51:
    {
        auto* o = As<ZeltoClientSoapInviteContent_>(out);
        o->result = result;
        if (ok)
        {
            Put(o->invite, r->inviteContent);
            Put(o->subject, r->inviteSubject);
        }
        return sizeof(*o);
    }
    case 52:
    {
        auto* o = As<ZeltoClientSoapConferenceId_>(out);
        o->result = result;
        if (ok)
            Put(o->conferenceID, r->conferenceIDOut);
        return sizeof(*o);
    }
    case 53:
    case 75:
    {
        // One text field serves both types. It stays empty if the request failed, or if a 75 came
        // without its url.
        auto* o = As<ZeltoClientSoapText257_>(out);
        o->result = result;
        if (ok && type == 53)
            Put(o->text, r->authToken);
        if (ok && type == 75 && r->hasChangePasswordHtmlUrlWithToken)
            Put(o->text, QelStringGetCStr(&r->changePasswordHtmlUrlWithToken));
        return sizeof(*o);
    }
    case 54:
    {
        auto* o = As<ZeltoClientSoapPortalFeatures_>(out);
        // Replaces the type written above: a reportOnly of 1 turns 54 into 55, which lets the
        // receiver tell the two apart.
        head->typeRequest = payload->reportOnly == 1 ? 55u : 54u;
        o->result = result;
        if (ok)
        {
            const int32_t count = Count(r->featureCount, 16);
            o->featureCount = count;
            for (int32_t i = 0; i < count; ++i)
            {
                int32_t name = r->features[i].feature;
                // An unknown name becomes 16 but keeps its place and its flag, so featureCount
                // still matches the entries: names 3, 20, 7 are sent as 3, 16, 7.
                if (name < 1 || name > 15)
                {
                    RESULTS_LOG(QEL_LOG_LEVEL_ERROR,
                                "SOAP response has unexpected portal feature name = %d", name);
                    name = 16;
                }
                o->features[i].featureName = name;
                o->features[i].isEnabled = r->features[i].enable;
            }
        }
        return sizeof(*o);
    }
    case 61:
    {
        auto* o = As<ZeltoClientSoapLoginBanner_>(out);
        o->result = result;
        if (ok)
        {
            Put(o->loginBanner, r->loginBannerText);
            Put(o->welcomeBanner, r->welcomeBannerText);
            Put(o->passwordExpiration, r->welcomeBannerPasswordExpiryDate);
            // Keeps at most the first five attempts of the answer, in its order.
            const int32_t count = Count(r->loginAttemptCount, 5);
            o->numEntries = count;
            for (int32_t i = 0; i < count; ++i)
            {
                Put(o->loginHistory[i].result, r->loginAttempts[i].result);
                Put(o->loginHistory[i].ipAddress, r->loginAttempts[i].sourceIPAddress);
                Put(o->loginHistory[i].timeOfResult, r->loginAttempts[i].attemptTime);
            }
        }
        return sizeof(*o);
    }
    case 63:
    {
        auto* o = As<ZeltoClientSoapRoomAccessOptions_>(out);
        o->result = result;
        if (ok)
        {
            const int32_t count = Count(r->accessOptionCount, 16);
            o->accessOptionCount = count;
            for (int32_t i = 0; i < count; ++i)
            {
                const AppZcsoapAccessOption_& option = r->accessOptions[i];
                // The options arrive as code and text pairs in any order, each with its own field,
                // and a repeated code overwrites the earlier text. An unknown code still counts:
                // codes 1, 3 and 9 give an accessOptionCount of 3 with two texts filled.
                switch (option.code)
                {
                case 1:
                    Put(o->roomURL, option.text);
                    break;
                case 2:
                    Put(o->extension, option.text);
                    break;
                case 3:
                    Put(o->pin, option.text);
                    break;
                case 4:
                    Put(o->dialInNumber, option.text);
                    break;
                default:
                    RESULTS_LOG(QEL_LOG_LEVEL_ERROR,
                                "SOAP response has unexpected room access option name = %d",
                                option.code);
                    break;
                }
            }
        }
        return sizeof(*o);
    }
    case 68:
    {
        auto* o = As<ZeltoClientSoapRecordingId_>(out);
        o->result = result;
        if (ok)
        {
            o->recorderID = r->recorderIDOut;
        }
        return sizeof(*o);
    }
    case 69:
    {
        auto* o = As<ZeltoClientSoapRecordingPrefixes_>(out);
        o->result = result;
        if (ok)
        {
            const int32_t count = Count(r->recorderCount, 16);
            o->profileCount = count;
            for (int32_t i = 0; i < count; ++i)
            {
                Put(o->profile[i].prefix, r->recorders[i].recorderPrefix);
                Put(o->profile[i].description, r->recorders[i].description);
            }
        }
        return sizeof(*o);
    }
    case 70:
    {
        auto* o = As<ZeltoClientSoapPortalPrefix_>(out);
        o->result = result;
        Put(o->portalPrefix, r->portalPrefix);
        return sizeof(*o);
    }
    case 71:
        // The mandatory part is the whole record; the outcome is read from its error and HTTP
        // status.
        return sizeof(*head);
    case 77:
    case 79:
    {
        auto* o = As<ZeltoClientSoapControlAll_>(out);
        // Taken from the payload and not from the answer.
        o->control = payload->control;
        o->result = result;
        return sizeof(*o);
    }
    case 81:
    {
        auto* o = As<ZeltoClientSoapLoginUrl_>(out);
        o->result = result;
        Put(o->loginUrl, r->loginUrl);
        // A login type of 0 is sent as 1; other values pass unchecked.
        o->loginType = r->loginTypeOut != 0 ? r->loginTypeOut : 1;
        return sizeof(*o);
    }
    // These types answer with a result alone. A new type without data of its own belongs in this
    // list, or it ends in the default and yields no record.
    case 7:
    case 9:
    case 11:
    case 18:
    case 21:
    case 22:
    case 23:
    case 26:
    case 27:
    case 28:
    case 33:
    case 35:
    case 36:
    case 37:
    case 38:
    case 40:
    case 41:
    case 42:
    case 43:
    case 44:
    case 46:
    case 47:
    case 48:
    case 49:
    case 64:
    case 65:
    case 66:
    case 67:
    case 72:
    case 73:
    case 76:
    case 78:
    case 80:
    {
        auto* o = As<ZeltoClientSoapResult_>(out);
        o->result = result;
        return sizeof(*o);
    }
    default:
        RESULTS_LOG(QEL_LOG_LEVEL_INFO, "Make Soap response for %d is not handled", type);
        // The mandatory part is already in the buffer by now, so only the returned size tells the
        // caller that there is no record.
        return 0;
    }
}

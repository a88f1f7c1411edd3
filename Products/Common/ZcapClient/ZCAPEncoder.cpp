// Builders of the Zcap messages the client sends. Each step builds a
// temporary that the next one copies; the temporaries are freed whatever
// the outcome, so a failed build leaves nothing allocated.
#include "ZCAPEncoder.h"

#include <functional>

#include "AppZcapClientInternal.h"
#include "AppZcapTransaction.h"

namespace
{

// Destroys the temporaries of one build in reverse order of construction.
// The records it destroys are declared before it, so that they outlive it.
class Temporaries
{
  public:
    // Starts with no destructors recorded, so a build that fails at its first step unwinds
    // nothing.
    Temporaries() = default;
    // A copy would hold the same callbacks, and each temporary would then be destroyed twice.
    Temporaries(const Temporaries&) = delete;
    Temporaries& operator=(const Temporaries&) = delete;
    ~Temporaries()
    {
        // A later temporary was built from the earlier ones, so the newest goes first. With five
        // kept, as in the publish request, this runs destructs_[4] down to destructs_[0]; with
        // none kept the loop body does not run.
        for (int i = count_ - 1; i >= 0; --i)
            destructs_[i]();
    }
    // Records a constructed temporary; returns whether it was constructed.
    template <typename T> bool Keep(T* constructed, void (*destruct)(T*))
    {
        // The caller runs the construct call inside the argument list, so a null pointer here
        // means that call failed. Nothing is recorded for it, which keeps a half-made record from
        // being destructed later.
        if (!constructed)
            return false;
        // Only the address of the record is captured, so the record must stay where it is until
        // this object is destroyed. That is why the builders keep their records as plain locals of
        // the same function.
        destructs_[count_++] = [constructed, destruct] { destruct(constructed); };
        return true;
    }

  private:
    // Eight slots are the limit for one build. The longest one here, the publish request, keeps
    // five; Finish and FinishRequest keep theirs in a Temporaries of their own. A build with more
    // than eight steps needs a larger array.
    std::function<void()> destructs_[8];
    int count_ = 0;
};

// Always returns false, so the bool builders can return it directly. The builders that return a
// pointer write it before a comma and nullptr: the comma operator runs the logging first and then
// yields the null result.
bool Fail(const char* text)
{
    QEL_LOG_ERROR(AppZcapLog(), "%s", text);
    return false;
}

ZCAP20CameraControlType CameraControlOf(int32_t code)
{
    // Indexed by the caller's code, with slot 0 as a filler that the range check never reads. Code
    // 2 gives 5, code 5 gives 2 and code 7 gives 3, while 0, 8 or a negative code gives 0.
    static const int kWire[] = {0, 1, 5, 6, 7, 2, 4, 3};
    return static_cast<ZCAP20CameraControlType>(code >= 1 && code <= 7 ? kWire[code] : 0);
}

// The last two steps of every build: the message selection holding the
// value, built by `construct`, and the message.
template <typename T>
ZCAP20Message* Finish(ZCAP20Message* message,
                      ZCAP20MessageSelection* (*construct)(ZCAP20MessageSelection*, const T*,
                                                           QelAllocator*),
                      const T* value, const char* selectionFailure, const char* messageFailure,
                      QelAllocator* allocator)
{
    ZCAP20MessageSelection selection;
    Temporaries temps;
    // T is deduced from both the function pointer and the value, so a selection constructor that
    // does not match the value's type fails to compile.
    if (!temps.Keep(construct(&selection, value, allocator), ZCAP20MessageSelectionDestruct))
        return Fail(selectionFailure), nullptr;
    // The message is not handed to temps, because on success it belongs to the caller. The
    // selection is destroyed on return, and the caller's own temporaries only after that, since
    // they were built earlier.
    if (!ZCAP20MessageConstruct(message, &selection, allocator))
        return Fail(messageFailure), nullptr;
    return message;
}

// A request with RequestID 0 around a body already in its selection.
ZCAP20Message* FinishRequest(ZCAP20Message* message, const ZCAP20RequestSelection* body,
                             const char* requestFailure, const char* selectionFailure,
                             const char* messageFailure, QelAllocator* allocator)
{
    ZCAP20RequestMessage request;
    Temporaries temps;
    // The 0 is a placeholder. ZCAPEncoderSetRequestId replaces it in the finished message, so the
    // builders of requests need no ID parameter.
    if (!temps.Keep(ZCAP20RequestMessageConstruct(&request, 0, body, allocator),
                    ZCAP20RequestMessageDestruct))
        return Fail(requestFailure), nullptr;
    return Finish(message, ZCAP20MessageSelectionConstructRequest, &request, selectionFailure,
                  messageFailure, allocator);
}

} // namespace

// Builds a response that answers requestId. The code is used twice: reduced to OK or Error for the
// response code, and mapped by ResponseCodeToReasonCode for the reason code, so the exact cause of
// an error still travels with the message.
ZCAP20Message* ZCAPEncoderResponseConstruct(ZCAP20Message* message, uint32_t requestId,
                                            int32_t code, const char* reasonText,
                                            QelAllocator* allocator)
{
    ZCAP20ResponseMessage response;
    Temporaries temps;
    ZCAP20ResponseCodeType responseCode = static_cast<ZCAP20ResponseCodeType>(
        code == APPZCAP_RESPONSE_SUCCESS ? ZCAP20RESPONSECODETYPE_OK
                                         : ZCAP20RESPONSECODETYPE_Error);
    // The order of the three conditions matters: the setters run only once the response is
    // constructed. If a setter fails, temps already holds the response and destructs it on return.
    // A null reasonText leaves the reason text unset and is no failure.
    if (!temps.Keep(ZCAP20ResponseMessageConstruct(&response, requestId, responseCode, allocator),
                    ZCAP20ResponseMessageDestruct) ||
        !ZCAP20ResponseMessageSetReasonCode(&response, ResponseCodeToReasonCode(code)) ||
        (reasonText && !ZCAP20ResponseMessageSetReasonText(&response, reasonText)))
        return Fail("Response message construct failed"), nullptr;
    return Finish(message, ZCAP20MessageSelectionConstructResponse, &response,
                  "MessageSelection construct failed for response",
                  "Message construct failed for response", allocator);
}

// Adds a BindUser body to a response that is already built, for example by
// ZCAPEncoderResponseConstruct. The message is changed in place and stays the caller's; only the
// body and selection made here are destroyed on return.
bool ZCAPEncoderSetBindUserChallengeResponse(ZCAP20Message* message, const char* challengeResponse,
                                             QelAllocator* allocator)
{
    ZCAP20ResponseMessage* response = ZCAP20MessageGetResponse(message);
    // A message that yields no response gives false without a log line, unlike the failures below.
    if (!response)
        return false;
    ZCAP20BindUserResponse body;
    ZCAP20ResponseSelection selection;
    Temporaries temps;
    if (!temps.Keep(ZCAP20BindUserResponseConstruct(&body, allocator),
                    ZCAP20BindUserResponseDestruct))
        return Fail("Failed to construct BindUser");
    // The text must be set before the selection is built from the body, because the selection
    // takes the body as it is at that moment. A null challenge response is sent as an empty text.
    if (!ZCAP20BindUserResponseSetChallengeResponse(&body,
                                                    challengeResponse ? challengeResponse : ""))
        return Fail("Could not set challenge response");
    if (!temps.Keep(ZCAP20ResponseSelectionConstructBindUser(&selection, &body, allocator),
                    ZCAP20ResponseSelectionDestruct))
        return Fail("Failed to construct BindUser selection");
    if (!ZCAP20ResponseMessageSetResponseSelection(response, &selection))
        return Fail("Failed to set BindUser selection");
    return true;
}

// Nests the values from the inside out: camera, capability, publish selection, publish request,
// request selection. FinishRequest then adds the request message, the message selection and the
// message. Each level needs the finished one below it, so the steps cannot be reordered. A null
// camera identifier becomes an empty text.
ZCAP20Message* ZCAPEncoderPublishCapabilitiesRequestConstruct(ZCAP20Message* message,
                                                              const char* cameraIdentifier,
                                                              QelAllocator* allocator)
{
    ZCAP20ControllableCameraType camera;
    ZCAP20ControllableCameraCapabilityType capability;
    ZCAP20PublishRequestSelection publishSelection;
    ZCAP20PublishRequest publish;
    ZCAP20RequestSelection body;
    Temporaries temps;
    if (!temps.Keep(ZCAP20ControllableCameraTypeConstruct(
                        &camera, cameraIdentifier ? cameraIdentifier : "", allocator),
                    ZCAP20ControllableCameraTypeDestruct))
        return Fail("ControllableCameraType construct failed"), nullptr;
    if (!temps.Keep(
            ZCAP20ControllableCameraCapabilityTypeConstruct(&capability, &camera, 1, allocator),
            ZCAP20ControllableCameraCapabilityTypeDestruct))
        return Fail("ControllableCameraCapabilityType construct failed"), nullptr;
    if (!temps.Keep(ZCAP20PublishRequestSelectionConstructControllableCameraCapability(
                        &publishSelection, &capability, allocator),
                    ZCAP20PublishRequestSelectionDestruct))
        return Fail("PublishCapabilitySelectionConstructControllableCameraCapability construct "
                    "failed"),
               nullptr;
    if (!temps.Keep(ZCAP20PublishRequestConstruct(&publish, &publishSelection, allocator),
                    ZCAP20PublishRequestDestruct))
        return Fail("PublishCapabilitiesRequest construct failed"), nullptr;
    if (!temps.Keep(ZCAP20RequestSelectionConstructPublishCapabilities(&body, &publish, allocator),
                    ZCAP20RequestSelectionDestruct))
        return Fail("Request selection construct failed for PublishCapabilities"), nullptr;
    return FinishRequest(message, &body, "Request message construct failed for PublishCapabilities",
                         "MessageSelection construct failed for PublishCapabilitiesRequest",
                         "Message construct failed for PublishCapabilitiesRequest", allocator);
}

ZCAP20Message* ZCAPEncoderEventSubscribeRequestConstruct(ZCAP20Message* message, int32_t notifyType,
                                                         bool subscribe, QelAllocator* allocator)
{
    ZCAP20EventNotifyType eventType;
    // The event type is settled before anything is constructed, so an unknown notifyType returns
    // null with nothing to unwind. A new event needs a branch here, or its subscription is
    // refused.
    if (notifyType == APPZCAP_EVENT_NOTIFY_FECC_ENDPOINT_UPDATE)
        eventType = static_cast<ZCAP20EventNotifyType>(ZCAP20EVENTNOTIFYTYPE_FeccEndpointUpdate);
    else if (notifyType == APPZCAP_EVENT_NOTIFY_CONFERENCE_INFO_UPDATE)
        eventType = static_cast<ZCAP20EventNotifyType>(ZCAP20EVENTNOTIFYTYPE_ConferenceInfoUpdate);
    else
        return Fail("Unknown event requested to subscribe"), nullptr;
    ZCAP20EventSubscribeRequest request;
    ZCAP20RequestSelection body;
    Temporaries temps;
    if (!temps.Keep(ZCAP20EventSubscribeRequestConstruct(&request, eventType, subscribe, allocator),
                    ZCAP20EventSubscribeRequestDestruct))
        return Fail("EventSubscribeRequest construct failed"), nullptr;
    if (!temps.Keep(ZCAP20RequestSelectionConstructEventSubscribe(&body, &request, allocator),
                    ZCAP20RequestSelectionDestruct))
        return Fail("Request selection construct failed for EventSubscribe"), nullptr;
    return FinishRequest(message, &body, "Request message construct failed for EventSubscribe",
                         "MessageSelection construct failed for EventSubscribeRequest",
                         "Message construct failed for EventSubscribeRequest", allocator);
}

// Builds an indication, not a request, so it goes straight to Finish and gets its ID from
// ZCAPEncoderSetIndicationId. Null URIs become empty texts, while a null commandId or commandData
// leaves that optional field unset.
ZCAP20Message* ZCAPEncoderRemoteControlIndicationConstruct(
    ZCAP20Message* message, const char* sourceUri, const char* destinationUri,
    int32_t cameraControl, const char* commandId, const char* commandData, QelAllocator* allocator)
{
    ZCAP20CameraCommandType command;
    ZCAP20RemoteControlIndication remoteControl;
    ZCAP20IndicationSelection body;
    ZCAP20IndicationMessage indication;
    Temporaries temps;
    if (!temps.Keep(
            ZCAP20CameraCommandTypeConstruct(&command, CameraControlOf(cameraControl), allocator),
            ZCAP20CameraCommandTypeDestruct))
        return Fail("CameraCommand construct failed for RemoteControl"), nullptr;
    // Both optional fields must be set before remoteControl is built from the command. That step
    // copies the command, so a later change would not reach the message.
    if (commandId && !ZCAP20CameraCommandTypeSetCameraCommandId(&command, commandId))
        return Fail("CameraCommandId construct failed for RemoteControl"), nullptr;
    if (commandData && !ZCAP20CameraCommandTypeSetCameraCommandData(&command, commandData))
        return Fail("CameraCommandData construct failed for RemoteControl"), nullptr;
    if (!temps.Keep(ZCAP20RemoteControlIndicationConstruct(&remoteControl, &command, allocator),
                    ZCAP20RemoteControlIndicationDestruct))
        return Fail("Indication construct failed for RemoteControl"), nullptr;
    if (!temps.Keep(
            ZCAP20IndicationSelectionConstructRemoteControl(&body, &remoteControl, allocator),
            ZCAP20IndicationSelectionDestruct))
        return Fail("Indication selection construct failed for RemoteControl"), nullptr;
    if (!temps.Keep(ZCAP20IndicationMessageConstruct(&indication, sourceUri ? sourceUri : "",
                                                     destinationUri ? destinationUri : "", 0, &body,
                                                     allocator),
                    ZCAP20IndicationMessageDestruct))
        return Fail("Indication message construct failed for RemoteControl"), nullptr;
    return Finish(message, ZCAP20MessageSelectionConstructIndication, &indication,
                  "MessageSelection construct failed for RemoteControlIndication",
                  "Message construct failed for RemoteControlIndication", allocator);
}

// Sends free text as an extension message: the text becomes a string, the string the one element
// of a vector, and the vector the unparsed content of the extension. A null text is sent as one
// empty string, not as an empty vector.
ZCAP20Message* ZCAPEncoderExtensionMessageConstruct(ZCAP20Message* message, const char* text,
                                                    QelAllocator* allocator)
{
    QelString content;
    QelVector_QelString contents;
    ZCAP20ExtensionMessage extension;
    Temporaries temps;
    if (!temps.Keep(QelStringConstructCStr(&content, text ? text : "", allocator),
                    QelStringDestruct))
        return Fail("QelStringConstructCStr returned error"), nullptr;
    temps.Keep(QelVector_QelStringConstructDefault(&contents, allocator),
               QelVector_QelStringDestruct);
    if (!QelVector_QelStringPushBack(&contents, &content))
        return Fail("QelVectorPushBack returned error"), nullptr;
    if (!temps.Keep(ZCAP20ExtensionMessageConstruct(&extension, allocator),
                    ZCAP20ExtensionMessageDestruct))
        return Fail("ZCAP20ExtensionMessageConstruct returned error"), nullptr;
    if (!ZCAP20ExtensionMessageSetUnparsedWithString_(&extension, &contents))
        return Fail("ZCAP20ExtensionMessageSetUnparsedWithString_ returned error"), nullptr;
    return Finish(message, ZCAP20MessageSelectionConstructExtension, &extension,
                  "MessageSelection construct failed for ExtensionMessage",
                  "Message construct failed for ExtensionMessage", allocator);
}

bool ZCAPEncoderSetRequestId(ZCAP20Message* message, uint32_t id)
{
    // A null message, or one that holds no request, gives false and is left unchanged. Responses
    // carry the ID passed to their builder instead.
    ZCAP20RequestMessage* request = message ? ZCAP20MessageGetRequest(message) : nullptr;
    return request && ZCAP20RequestMessageSetRequestID(request, id);
}

bool ZCAPEncoderSetIndicationId(ZCAP20Message* message, uint32_t id)
{
    // The counterpart of ZCAPEncoderSetRequestId for indications, with the same result of false
    // for a null message or one of another kind.
    ZCAP20IndicationMessage* indication = message ? ZCAP20MessageGetIndication(message) : nullptr;
    return indication && ZCAP20IndicationMessageSetIndicationID(indication, id);
}

// The focus, the relay and the Zcap engine of the conference router.
#include "ConferenceServices.h"

#include <algorithm>

#include "Products/Common/ZcapClient/AppZcapClient.h"
#include "Products/Common/ZcapClient/AppZcapTransaction.h"
#include "Products/Common/ZcapClient/ZCAPEncoder.h"
#include "SDK/Qel/ConferenceServer/ConfData/QelCsConfData.h"
#include "SDK/Qel/ConferenceServer/ConfData/QelCsConfDataTables.h"

namespace
{

// Plays the server end of a conference: a focus that takes in published ConfData and sends out
// Notify messages, a relay for ConfMsg, and a Zcap engine that records what arrives and
// acknowledges the requests it knows. Joined, Left, ConferenceData and ParticipantData bring
// events in, lock the state's mutex and work on State, whose methods expect that lock to be held.
// Output leaves through the two functions in ConferenceServicesSends, also under the lock, so they
// must not call back into the services on the same thread.
const char kZcapRoot[] = "<ZCAP20:Root xmlns:ZCAP20=\"http://schemas.zelto.invalid/ZCAP20.xsd\">";
const char kZcapEnd[] = "</ZCAP20:Root>";
const char kCameraId[] = "Camera";       // Zcap as participant data
const char kRecordingId[] = "Recording"; // Zcap as conference data

QelAllocator* Allocator()
{
    return QelMallocAllocatorGet();
}

// Turns a null C string into an empty one, since a std::string must not be built from null.
std::string Text(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

// Builds the document by joining text, one element per URI in the order given. The URIs go in as
// they are, so they have to be valid XML text already; an empty list gives an update element with
// nothing in it.
std::string ZcapFeccEndpointUpdate(const std::vector<std::string>& uris, unsigned requestId)
{
    std::string body;
    for (const std::string& uri : uris)
        body += "<FeccEndpointUri>" + uri + "</FeccEndpointUri>";
    // The parentheses make the inner part a std::string first; without them two character arrays
    // would be added, which does not compile.
    return kZcapRoot +
           ("<Request><RequestID>" + std::to_string(requestId) +
            "</RequestID><EventNotify><ResourceIdentifer>sip:r</"
            "ResourceIdentifer><FeccEndpointUpdate>" +
            body + "</FeccEndpointUpdate></EventNotify></Request>") +
           kZcapEnd;
}

// An empty argument leaves its element out, so a caller can report one state without touching the
// other. Recording is written before webcasting, the reverse of the parameter order.
std::string ZcapConferenceInfoUpdate(const std::string& webcasting, const std::string& recording,
                                     unsigned requestId)
{
    std::string body;
    if (!recording.empty())
        body += "<Recording>" + recording + "</Recording>";
    if (!webcasting.empty())
        body += "<Webcasting>" + webcasting + "</Webcasting>";
    return kZcapRoot +
           ("<Request><RequestID>" + std::to_string(requestId) +
            "</RequestID><EventNotify><ConferenceInfoUpdate>" + body +
            "</ConferenceInfoUpdate></EventNotify></Request>") +
           kZcapEnd;
}

struct ConferenceServices::State
{
    ConferenceServicesSends sends;
    std::mutex mutex;
    QelCsConfData focus;
    // Taken for each join, leave and parsed publish, even when no Notify goes out, so members can
    // see gaps: a join takes 1, a publish that changes nothing takes 2, and the next leave sends
    // 3.
    QelUint notifyId = 1;
    // One counter for both kinds of request the services send, whoever the recipient is; the
    // number comes back in the member's response and shows up in the zcap record.
    unsigned requestId = 1;
    std::vector<std::string> members; // in the order they joined
    // The record the test reads: each Zcap document received adds exactly one line, whether it was
    // understood or not.
    std::vector<std::string> zcap;

    // One Notify, to every member when `to` is empty.
    void SendConfData(QelCsConfDataParserMessage* message, const std::string& to)
    {
        // The encoder fills this string; it is destructed below only after encoding succeeded,
        // once its text has been copied.
        QelString text;
        if (QelCsConfDataMessageEncodeToXml(&text, message) == nullptr)
            return;
        const std::string notify = QelStringGetCStr(&text);
        QelStringDestruct(&text);
        // A recipient that is not in members gets nothing, so a member has to be listed before
        // anything is sent to it.
        for (const std::string& member : members)
            if (to.empty() || member == to)
                sends.conferenceData(member, "", "ConfData", notify);
    }

    // Feeds a publish to the focus and, if the tables changed, sends the resulting Notify to every
    // member, the publisher included. Content that does not parse or is not a publish is dropped
    // without a reply.
    void Publish(const std::string& from, const std::string& content)
    {
        QelCsConfDataParserMessage* publish =
            QelCsConfDataMessageCreateFromXml(content.data(), content.size());
        if (publish == nullptr)
            return;
        if (QelCsConfDataMessageGetType(publish) == QELCSCONFDATAPARSERMESSAGETYPES_Pub)
        {
            QelCsConfDataParserMessage result;
            QelCsConfDataMessageConstruct(&result, notifyId++,
                                          QELCSCONFDATAPARSERMESSAGETYPES_Notify);
            QelString uri;
            QelStringConstructCStr(&uri, from.c_str(), Allocator());
            QelBool changed = false;
            // The changed flag counts only when the focus accepted the publish; a repeat that
            // alters nothing is not announced.
            if (QelCsConfDataRecvdPublish(&focus, publish, &uri, &result, &changed) && changed)
                SendConfData(&result, "");
            QelStringDestruct(&uri);
            QelCsConfDataParserMessageDestruct(&result);
        }
        QelCsConfDataParserMessageDestroy(publish);
    }

    // A request is answered on the path it came by.
    void Answer(const std::string& to, const std::string& path, QelUint requestId)
    {
        ZCAP20Message message;
        if (ZCAPEncoderResponseConstruct(&message, requestId, APPZCAP_RESPONSE_SUCCESS, nullptr,
                                         Allocator()) == nullptr)
            return;
        QelString text;
        QelStringConstructDefault(&text, Allocator());
        if (ZCAP20MessageEncodeRoot(&message, true, true, &text))
            SendZcap(to, path, QelStringGetCStr(&text));
        QelStringDestruct(&text);
        ZCAP20MessageDestruct(&message);
    }

    // The path is the data id the document travels under: Recording goes as conference data with
    // an empty sender, anything else as participant data under Camera.
    bool SendZcap(const std::string& to, const std::string& path, const std::string& text)
    {
        return path == kRecordingId ? sends.conferenceData(to, "", kRecordingId, text)
                                    : sends.participantData(to, kCameraId, text);
    }

    // Records the request and acknowledges the two kinds it knows. Other kinds are recorded as
    // unparsed and get no answer, so their sender is left waiting.
    void Request(const std::string& from, const std::string& path, ZCAP20RequestMessage* request)
    {
        ZCAP20RequestSelection* body = ZCAP20RequestMessageGetRequestSelection(request);
        const QelUint id = *ZCAP20RequestMessageGetRequestID(request);
        switch (body != nullptr ? ZCAP20RequestSelectionGetSelector(body) : 0)
        {
        case ZCAP20REQUESTSELECTION_eventSubscribe:
        {
            const ZCAP20EventNotifyType* type = ZCAP20EventSubscribeRequestGetEventType(
                ZCAP20RequestSelectionGetEventSubscribe(body));
            zcap.push_back("EventSubscribe " + from + " " +
                           Text(ZCAP20EventNotifyTypeToCStr(type != nullptr ? *type : 0)));
            Answer(from, path, id);
            break;
        }
        case ZCAP20REQUESTSELECTION_publishCapabilities:
            zcap.push_back("PublishCapabilities " + from);
            Answer(from, path, id);
            break;
        default:
            zcap.push_back("unparsed " + from);
            break;
        }
    }

    // Records a camera command and sends nothing back. The line holds the sender as the router
    // reported it, then the source and destination named in the document, the control type, and
    // the command id and data in brackets, so that empty values still show, as in [] [].
    void Indication(const std::string& from, ZCAP20IndicationMessage* indication)
    {
        ZCAP20IndicationSelection* body = ZCAP20IndicationMessageGetIndicationSelection(indication);
        if (body == nullptr ||
            ZCAP20IndicationSelectionGetSelector(body) != ZCAP20INDICATIONSELECTION_remoteControl)
        {
            zcap.push_back("unparsed " + from);
            return;
        }
        ZCAP20CameraCommandType* command = ZCAP20RemoteControlIndicationGetCameraCommand(
            ZCAP20IndicationSelectionGetRemoteControl(body));
        const ZCAP20CameraControlType* control = ZCAP20CameraCommandTypeGetCameraContol(command);
        zcap.push_back("RemoteControl " + from + " " +
                       Text(ZCAP20IndicationMessageGetSourceUri(indication)) + " " +
                       Text(ZCAP20IndicationMessageGetDestinationUri(indication)) + " " +
                       Text(ZCAP20CameraControlTypeToCStr(control != nullptr ? *control : 0)) +
                       " [" + Text(ZCAP20CameraCommandTypeGetCameraCommandId(command)) + "] [" +
                       Text(ZCAP20CameraCommandTypeGetCameraCommandData(command)) + "]");
    }

    // Parses one document and hands it on by kind. The parts passed to Request and Indication
    // belong to the message, which is destroyed at the end, so they must not be kept.
    void Zcap(const std::string& from, const std::string& path, const std::string& text)
    {
        ZCAP20Message* message = ZCAP20MessageCreateFromXml(text.c_str(), Allocator());
        if (message == nullptr)
        {
            // The same wording is used for text that does not parse and for documents of an
            // unexpected kind, so the record does not tell them apart.
            zcap.push_back("unparsed " + from);
            return;
        }
        switch (ZCAP20MessageSelectionGetSelector(ZCAP20MessageGetMessageSelection(message)))
        {
        case ZCAP20MESSAGESELECTION_request:
            Request(from, path, ZCAP20MessageGetRequest(message));
            break;
        case ZCAP20MESSAGESELECTION_response:
        {
            ZCAP20ResponseMessage* response = ZCAP20MessageGetResponse(message);
            const ZCAP20ResponseCodeType* code = ZCAP20ResponseMessageGetResponseCode(response);
            zcap.push_back("Response " + from + " " +
                           std::to_string(*ZCAP20ResponseMessageGetRequestID(response)) + " " +
                           Text(ZCAP20ResponseCodeTypeToCStr(code != nullptr ? *code : 0)));
            break;
        }
        case ZCAP20MESSAGESELECTION_indication:
            Indication(from, ZCAP20MessageGetIndication(message));
            break;
        default:
            zcap.push_back("unparsed " + from);
            break;
        }
        ZCAP20MessageDestroy(message);
    }
};

ConferenceServices::ConferenceServices(ConferenceServicesSends sends) : state_(new State)
{
    // Both libraries are initialized before the focus is constructed, and the destructor undoes
    // the steps in reverse.
    QelCsConfDataInitialize();
    AppZcapClientInitialize();
    state_->sends = std::move(sends);
    QelCsConfDataConstruct(&state_->focus);
}

ConferenceServices::~ConferenceServices()
{
    QelCsConfDataDestruct(&state_->focus);
    AppZcapClientUninitialize();
    QelCsConfDataUninitialize();
}

void ConferenceServices::Joined(const std::string& uri)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Added before the snapshot is sent, because SendConfData passes over anyone not in the list.
    s.members.push_back(uri);
    // The newcomer gets the tables as they stand.
    QelCsConfDataParserMessage snapshot;
    QelCsConfDataMessageConstruct(&snapshot, s.notifyId++, QELCSCONFDATAPARSERMESSAGETYPES_Notify);
    if (QelCsConfDataEndpointAdded(&s.focus, &snapshot))
        s.SendConfData(&snapshot, uri);
    QelCsConfDataParserMessageDestruct(&snapshot);
}

void ConferenceServices::Left(const std::string& uri)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Drops every entry equal to the URI, and does so before the send, so the Notify about the
    // leaving goes to those who remain.
    s.members.erase(std::remove(s.members.begin(), s.members.end(), uri), s.members.end());
    QelCsConfDataParserMessage result;
    QelCsConfDataMessageConstruct(&result, s.notifyId++, QELCSCONFDATAPARSERMESSAGETYPES_Notify);
    QelString u;
    QelStringConstructCStr(&u, uri.c_str(), Allocator());
    QelBool changed = false;
    if (QelCsConfDataEndpointLeft(&s.focus, &u, &result, &changed) && changed)
        s.SendConfData(&result, "");
    QelStringDestruct(&u);
    QelCsConfDataParserMessageDestruct(&result);
}

// Chooses the service by data id; ids other than these three are ignored. The recipient matters
// only for ConfMsg, as publishes and Recording documents are meant for the services themselves.
void ConferenceServices::ConferenceData(const std::string& from, const std::string& to,
                                        const std::string& dataId, const std::string& content)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (dataId == "ConfData")
        s.Publish(from, content);
    else if (dataId == "ConfMsg")
    {
        // The sender does not get its own message back. With members a, b and c, a message from a
        // with no recipient reaches b and c, one addressed to b reaches b alone, and one addressed
        // to a reaches nobody.
        for (const std::string& member : s.members)
            if (member != from && (to.empty() || to == member))
                s.sends.conferenceData(member, from, dataId, content);
    }
    else if (dataId == kRecordingId)
        s.Zcap(from, kRecordingId, content);
}

void ConferenceServices::ParticipantData(const std::string& from, const std::string& dataId,
                                         const std::string& data)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Camera is the one participant data id handled; others are dropped.
    if (dataId == kCameraId)
        s.Zcap(from, kCameraId, data);
}

// Sends under the Camera path and returns what the send function reports. The recipient is not
// checked against the members, and the request id is used up even if the send fails.
bool ConferenceServices::SendFeccEndpointUpdate(const std::string& to,
                                                const std::vector<std::string>& uris)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.SendZcap(to, kCameraId, ZcapFeccEndpointUpdate(uris, s.requestId++));
}

bool ConferenceServices::SendConferenceInfoUpdate(const std::string& to,
                                                  const std::string& webcasting,
                                                  const std::string& recording)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Goes under the Recording path, as conference data, unlike the endpoint update above.
    return s.SendZcap(to, kRecordingId,
                      ZcapConferenceInfoUpdate(webcasting, recording, s.requestId++));
}

std::vector<std::string> ConferenceServices::Zcap()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Returns a copy made under the lock, so the caller can read it while further documents are
    // being recorded.
    return state_->zcap;
}

/*
 * Stands in for the endpoint's participant so that tests can drive the client without a real
 * conference. Constructing a RecordingParticipant reroutes the client's participant operations to
 * static functions, which reach the live object through one static pointer and log every send. The
 * string helpers at the end compose ConfData and ConfMsg documents, usable as input for the client
 * or as expected text. A test creates the participant before the client uses it and keeps it alive
 * until the client is done.
 */
#pragma once
// The conference client on a recording participant: what it sends (data id,
// addressee, text) is kept, remote participants are found by URI from a
// scripted set, and the application's callbacks are recorded in order.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QelCsConfClient.h"
#include "QelCsConfClientTesting.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace confclienttest
{

struct Sent
{
    std::string dataId;
    std::string to; // "" for the whole conference
    std::string text;
};

// The participant the client talks to. One at a time (the hook is process-wide).
class RecordingParticipant
{
  public:
    // A null uri, or one that does not parse, leaves haveUri_ false; GetUri then returns null,
    // which gives the client a participant without a URI.
    explicit RecordingParticipant(const char* uri)
    {
        haveUri_ =
            uri != nullptr && QelUriConstructCStr(&uri_, uri, QelMallocAllocatorGet()) != nullptr;
        // Set before the hook is installed, because Send, Find and Release dereference it
        // unchecked. The destructor undoes the two in reverse order.
        s_current = this;
        QelCsConfClientSetParticipantOpsForTesting(&kOps);
    }
    ~RecordingParticipant()
    {
        QelCsConfClientSetParticipantOpsForTesting(nullptr);
        s_current = nullptr;
        if (haveUri_)
            QelUriDestruct(&uri_);
    }
    RecordingParticipant(const RecordingParticipant&) = delete;
    RecordingParticipant& operator=(const RecordingParticipant&) = delete;

    // The result is only a handle: GetUri casts it back, and nothing may read it as a real
    // QelLocalParticipant.
    QelLocalParticipant* Get() { return reinterpret_cast<QelLocalParticipant*>(this); }
    // Find compares text exactly, so uri must be spelled the way QelUriAsStr writes it.
    void AddRemote(const std::string& uri) { remotes_.insert(uri); }
    // Applies to every later send; a send given an error result is still recorded.
    void SetSendResult(int32_t result) { sendResult_ = result; }
    std::vector<Sent> Sends()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends_;
    }
    // Successful finds minus releases, so 0 means that each reference the client took was given
    // back.
    int OutstandingReferences() const { return references_; }

  private:
    static const QelUri* GetUri(const QelLocalParticipant* p)
    {
        auto* self = reinterpret_cast<const RecordingParticipant*>(p);
        return self->haveUri_ ? &self->uri_ : nullptr;
    }
    static int32_t Send(QelLocalParticipant*, const QelRemoteParticipant* remote,
                        const char* dataId, const char* text)
    {
        RecordingParticipant* self = s_current;
        std::lock_guard<std::mutex> lock(self->mutex_);
        std::string to;
        // impl holds the pointer to the URI text that Find stored there, not a real implementation
        // object.
        if (remote != nullptr)
            to = *reinterpret_cast<const std::string*>(remote->impl);
        self->sends_.push_back({dataId, to, text});
        return self->sendResult_;
    }
    static QelRemoteParticipant* Find(QelLocalParticipant*, QelRemoteParticipant* out,
                                      const QelUri* uri)
    {
        RecordingParticipant* self = s_current;
        char text[512];
        QelUriAsStr(uri, text, sizeof text);
        auto it = self->remotes_.find(text);
        if (it == self->remotes_.end())
            return nullptr;
        // Counted only on a match; a failed find hands out no reference and needs no release.
        ++self->references_;
        // Set elements keep their address when others are inserted, so the pointer survives later
        // AddRemote calls. The const_cast only satisfies the field's type; Send just reads the
        // text.
        out->impl = reinterpret_cast<QelRemoteParticipantImpl*>(const_cast<std::string*>(&*it));
        return out;
    }
    static void Release(QelRemoteParticipant*) { --s_current->references_; }

    static inline RecordingParticipant* s_current = nullptr;
    // Initialised by position, so the order must follow the fields of
    // QelCsConfClientParticipantOps.
    static constexpr QelCsConfClientParticipantOps kOps = {GetUri, Send, Find, Release};

    QelUri uri_;
    bool haveUri_ = false;
    std::set<std::string> remotes_;
    int32_t sendResult_ = 0;
    int references_ = 0;
    // Guards sends_ alone; remotes_, sendResult_ and references_ are accessed without it.
    std::mutex mutex_;
    std::vector<Sent> sends_;
};

class ConfClientModule : public ::testing::Test
{
  public:
    static void SetUpTestSuite() { ASSERT_TRUE(QelCsConfClientInitialize()); }
    static void TearDownTestSuite() { QelCsConfClientUninitialize(); }
};

class ConfClientLog : public qeltest::LogCapture
{
  public:
    ConfClientLog()
        : LogCapture("QelCsConfClient", qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_INFO))
    {
    }
};

// Null becomes "<null>", which keeps it distinct from an empty string in assertions.
inline std::string Text(const QelString* s)
{
    return s == nullptr ? "<null>" : std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Left open for ConfData to close. The message id is fixed, so every document built from it
// carries MessageId 1.
inline const std::string kConfDataRoot =
    "<QelCsConfDataParser:ConfDataMessage "
    "xmlns:QelCsConfDataParser=\"" QELCSCONFDATAPARSER_NAMESPACE
    "\"><Version>1.0.1.0</Version><MessageId>1</MessageId>";
inline const std::string kConfDataEnd = "</QelCsConfDataParser:ConfDataMessage>";

// A ConfData document of the given type and body.
inline std::string ConfData(const std::string& type, const std::string& body)
{
    // Nothing is escaped here or in the item helpers, so arguments must already be valid XML text.
    return kConfDataRoot + "<MessageType>" + type + "</MessageType>" + body + kConfDataEnd;
}

// The camera id is always "camera"; items differ by altId and uri. Several can be concatenated for
// CameraTable.
inline std::string CameraItem(const std::string& infoType, const std::string& altId,
                              const std::string& uri, const std::string& control = "Camera")
{
    return "<Cameras><InfoType>" + infoType + "</InfoType><AltId>" + altId +
           "</AltId><CameraId>camera</CameraId><CameraName>n</CameraName><CameraType>t</"
           "CameraType><CameraControl>" +
           control +
           "</CameraControl><CameraSource></CameraSource><CameraStatus>Ready</"
           "CameraStatus><ParticipantUri>" +
           uri + "</ParticipantUri></Cameras>";
}

inline std::string CameraTable(const std::string& items, bool full = false)
{
    return std::string("<CameraTable><Full>") + (full ? "true" : "false") + "</Full><Updates>" +
           items + "</Updates></CameraTable>";
}

// The endpoint id derives from altId: "bob" gives "e-bob". Only video is blocked, so a mix-up with
// the audio or share flag shows.
inline std::string ParticipantTable(const std::string& altId, const std::string& uri,
                                    const std::string& userId = "user",
                                    const std::string& clientType = "Guest")
{
    return "<ParticipantTable><Full>false</Full><Updates><Participants><InfoType>Add</"
           "InfoType><AltId>" +
           altId + "</AltId><EndpointId>e-" + altId + "</EndpointId><ParticipantUri>" + uri +
           "</ParticipantUri><UserId>" + userId + "</UserId><ClientType>" + clientType +
           "</ClientType><Clearance>Owner</Clearance><Job>None</Job><VideoBlocked>true</"
           "VideoBlocked><AudioBlocked>false</AudioBlocked><ShareBlocked>false</ShareBlocked></"
           "Participants></Updates></ParticipantTable>";
}

// The ids are fixed, so two calls with different statuses describe the same recorder.
inline std::string RecorderTable(const std::string& status, const std::string& control = "")
{
    return "<RecorderTable><Full>false</Full><Updates><Recorders><InfoType>Add</"
           "InfoType><AltId>rec</AltId><RecorderId>r1</RecorderId><RecorderName>n</"
           "RecorderName><RecorderType>t</RecorderType><RecorderControl>" +
           control + "</RecorderControl><RecorderSource></RecorderSource><RecorderStatus>" +
           status +
           "</RecorderStatus><ParticipantUri>sip:rec@h</ParticipantUri></Recorders></"
           "Updates></RecorderTable>";
}

// The document of a conference message, built with the ConfMsg builders.
template <class Build> std::string ConfMsgText(Build build)
{
    // Starts unconstructed: build must construct it and return non-null, or return null with
    // nothing left to destruct.
    QelCsConfMsgParserMessage m;
    if (build(&m) == nullptr)
        return "<failed>";
    QelString out;
    std::string text = "<failed>";
    if (QelCsConfMsgEncodeToXml(&out, &m) != nullptr)
    {
        text = Text(&out);
        QelStringDestruct(&out);
    }
    // Reached whether or not encoding succeeded, since the message was built either way; out is
    // destructed only after a successful encode.
    QelCsConfMsgParserMessageDestruct(&m);
    return text;
}

} // namespace confclienttest

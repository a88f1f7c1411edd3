/*
 * Camera control tests run here without a network or a real local participant. A test passes
 * FakeParticipant::Get() with kFeccOps or kConfOps to the code under test, whose registrations and
 * sends come back through those tables into one locked record. The Deliver methods go the other
 * way and call what was registered, as a peer or the conference would. Remote objects are held by
 * plain pointer once added, so they have to outlive the lookups made through the fake. OutEvents
 * and ConfClientCalls collect callbacks, and the free functions build the commands and XML
 * messages a test feeds in.
 */
#pragma once
// The far-end camera control glue on a scripted call: a local participant
// whose generic-data registrations and sends are recorded (for the glue and
// for its conference client), remote participants the renderer reports,
// a logic record with its out-events recorded, and the Zcap
// client driven on the test's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Products/Client/ClientLib/AppFecc.h"
#include "Products/Client/ClientLib/AppFeccTesting.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "Products/Common/ZcapClient/AppZcapClientTesting.h"
#include "SDK/Qel/AppFramework/QelAppRendererParticipantsTesting.h"
#include "SDK/Qel/ConferenceServer/ConfClient/QelCsConfClient.h"
#include "SDK/Qel/ConferenceServer/ConfClient/QelCsConfClientTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "Tests/Peers/ConferenceRouter/ConferenceServices.h"

namespace fecc_test
{

// Both send paths of FakeParticipant append to the same list, so the order between them is kept.
// An empty "to" does not by itself mean a conference message, because Send leaves it empty too;
// the "conference" flag decides.
struct Sent
{
    std::string dataId;
    std::string to; // "" for the conference
    std::string text;
    bool conference; // conference generic data (else participant data)
};

inline std::string UriText(const QelUri* uri)
{
    char text[512];
    // A result of 512 or more is taken as text that did not fit and gives "", just as a null URI
    // does, so a caller cannot tell the two apart.
    if (uri == nullptr || QelUriAsStr(uri, text, sizeof text) >= sizeof text)
        return "";
    return text;
}

// A remote participant as the renderer reports it.
class Remote
{
  public:
    // listed: the renderer reports it.
    Remote(const std::string& uri, const std::string& name, bool video, int32_t userIndex,
           bool listed = true)
    {
        QelUri u;
        EXPECT_NE(nullptr, QelUriConstructCStr(&u, uri.c_str(), QelMallocAllocatorGet()));
        EXPECT_NE(nullptr, QelRemoteParticipantConstruct(&p_, name.c_str(), &u, nullptr, nullptr,
                                                         nullptr, QelMallocAllocatorGet()));
        // The temporary URI is needed only while p_ is constructed; Uri() later reads the address
        // back from p_.
        QelUriDestruct(&u);
        // The user index and the video source are put in place before the participant is listed,
        // so the renderer is handed a finished one.
        QelRemoteParticipantSetUserIndex_(&p_, userIndex);
        if (video)
            AddVideo();
        if (listed)
            QelAppRendererAddParticipantForTesting(&p_);
    }
    // A source holds its participant: take the sources off first.
    ~Remote()
    {
        QelVector_QelRemoteSource sources{QelMallocAllocatorGet(), nullptr, nullptr, nullptr};
        QelRemoteParticipantClearSources_(&p_, &sources);
        // The sources taken off still hold p_, so this vector has to go before the participant is
        // destructed.
        QelVector_QelRemoteSourceDestruct(&sources);
        QelRemoteParticipantDestruct(&p_);
    }
    // A copy would lead two destructors to destruct the same participant, and the renderer and
    // FakeParticipant know a Remote by its address.
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;
    void AddVideo()
    {
        QelSource record;
        // The counter is raised before use: the first source gets id 1, the next one 2. The ids
        // are unique within one Remote, not across several.
        QelSourceConstruct(&record, QEL_SOURCETYPE_VIDEO, ++nextId_, QelMallocAllocatorGet());
        QelRemoteSource source;
        EXPECT_NE(nullptr,
                  QelRemoteSourceConstruct(&source, &record, p_.impl, QelMallocAllocatorGet()));
        QelRemoteParticipantAddSource(&p_, &source);
        QelRemoteSourceDestruct(&source);
        QelSourceDestruct(&record);
    }
    const QelRemoteParticipant* Get() const { return &p_; }
    std::string Uri() const { return UriText(QelRemoteParticipantGetUri(&p_)); }

  private:
    QelRemoteParticipant p_;
    uint32_t nextId_ = 0;
};

// The local participant: what the glue and its conference client register
// and send. Heap-allocated so that a use after it is gone shows.
class FakeParticipant
{
  public:
    explicit FakeParticipant(const std::string& uri) : uriText_(uri)
    {
        EXPECT_NE(nullptr, QelUriConstructCStr(&uri_, uri.c_str(), QelMallocAllocatorGet()));
    }
    ~FakeParticipant() { QelUriDestruct(&uri_); }
    FakeParticipant(const FakeParticipant&) = delete;
    FakeParticipant& operator=(const FakeParticipant&) = delete;

    // The handle is just the fake's own address under another type, and Of() turns it back. It
    // means something only to the functions in the two tables; code that used it as a real
    // QelLocalParticipant would read the fake's members instead.
    QelLocalParticipant* Get() { return reinterpret_cast<QelLocalParticipant*>(this); }
    static FakeParticipant* Of(const QelLocalParticipant* p)
    {
        return reinterpret_cast<FakeParticipant*>(const_cast<QelLocalParticipant*>(p));
    }
    // The list is read and written without the mutex, so remotes have to be added before another
    // thread can reach Find.
    void AddRemote(const Remote* remote) { remotes_.push_back(remote); }

    // Returns a copy made under the lock, so a test can walk through it while other threads go on
    // sending.
    std::vector<Sent> Sends()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends_;
    }
    void ClearSends()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sends_.clear();
    }
    bool HasCameraCallback()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return camera_ != nullptr;
    }
    bool HasReceiver()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return receiver_ != nullptr;
    }
    // Participant data "Camera" as it arrives from a peer.
    bool DeliverCamera(const std::string& text)
    {
        // The callback and its user data are copied together under the lock, and the call is made
        // after the lock is released. The callback may answer through Send, which takes the same
        // mutex; std::mutex is not recursive, so a call made under the lock would hang. With
        // nothing registered the result is false.
        QelGenericDataCallback callback;
        void* userData;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            callback = camera_;
            userData = cameraUserData_;
        }
        return callback != nullptr &&
               callback("Camera", text.data(), static_cast<uint32_t>(text.size()), userData, Get());
    }
    // Conference generic data (sender NULL: the conference itself).
    void DeliverConference(const char* sender, const char* dataId, const std::string& text)
    {
        QelLocalParticipantGenericDataReceivedCallback receiver;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            receiver = receiver_;
        }
        // The receiver is called outside the lock for the same reason as in DeliverCamera. It gets
        // terminated text and no length, and without a receiver the message is dropped.
        if (receiver != nullptr)
            receiver(Get(), sender, dataId, text.c_str(), nullptr);
    }

    static const AppFeccParticipantOps kFeccOps;
    static const QelCsConfClientParticipantOps kConfOps;

  private:
    // There is one slot: a second registration replaces the first, and a null callback makes
    // HasCameraCallback false again. An id other than "Camera" fails the test, but the callback is
    // still stored.
    static bool Register(QelLocalParticipant* p, const char* dataId,
                         QelGenericDataCallback callback, void* userData)
    {
        FakeParticipant* self = Of(p);
        std::lock_guard<std::mutex> lock(self->mutex_);
        EXPECT_STREQ("Camera", dataId);
        self->camera_ = callback;
        self->cameraUserData_ = userData;
        return true;
    }
    static void SetReceiver(QelLocalParticipant* p,
                            QelLocalParticipantGenericDataReceivedCallback receiver)
    {
        FakeParticipant* self = Of(p);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->receiver_ = receiver;
    }
    // The text is built from data and length, so it needs no terminator and keeps embedded zero
    // bytes, unlike SendConference, which reads a C string.
    static int32_t Send(QelLocalParticipant* p, const char* dataId, const char* data,
                        uint32_t length)
    {
        FakeParticipant* self = Of(p);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->sends_.push_back({dataId, "", std::string(data, length), false});
        return 0;
    }
    // Both tables point here, so conference messages from the glue and from the conference client
    // land in one list. A null remote stands for the whole conference and is recorded with an
    // empty "to".
    static int32_t SendConference(QelLocalParticipant* p, const QelRemoteParticipant* remote,
                                  const char* dataId, const char* text)
    {
        FakeParticipant* self = Of(p);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->sends_.push_back(
            {dataId, remote != nullptr ? UriText(QelRemoteParticipantGetUri(remote)) : "", text,
             true});
        return 0;
    }
    static const QelUri* GetUri(const QelLocalParticipant* p) { return &Of(p)->uri_; }
    // Addresses are matched by their exact text. A match is copied into the caller's "out", which
    // the caller gives back through Release; without a match "out" is left untouched and the
    // result is null.
    static QelRemoteParticipant* Find(QelLocalParticipant* p, QelRemoteParticipant* out,
                                      const QelUri* uri)
    {
        const std::string text = UriText(uri);
        for (const Remote* r : Of(p)->remotes_)
            if (r->Uri() == text)
                return QelRemoteParticipantConstructCopy(out, r->Get());
        return nullptr;
    }
    static void Release(QelRemoteParticipant* remote) { QelRemoteParticipantDestruct(remote); }

    std::string uriText_;
    QelUri uri_;
    std::mutex mutex_;
    std::vector<Sent> sends_;
    std::vector<const Remote*> remotes_;
    QelGenericDataCallback camera_ = nullptr;
    void* cameraUserData_ = nullptr;
    QelLocalParticipantGenericDataReceivedCallback receiver_ = nullptr;
};

// Both tables are filled by position, so the entries have to follow the field order of the ops
// structs. They are members of FakeParticipant, which lets them name its private functions.
inline const AppFeccParticipantOps FakeParticipant::kFeccOps = {
    FakeParticipant::Register, FakeParticipant::SetReceiver, FakeParticipant::Send,
    FakeParticipant::SendConference};
inline const QelCsConfClientParticipantOps FakeParticipant::kConfOps = {
    FakeParticipant::GetUri, FakeParticipant::SendConference, FakeParticipant::Find,
    FakeParticipant::Release};

struct OutEvent
{
    int32_t code;
    std::vector<uint8_t> bytes;
    // A size mismatch fails the test but does not stop it, so the copy is limited to the smaller
    // of the two sizes. Bytes the event did not supply stay zero from the initialisation. T has to
    // be trivially copyable.
    template <class T> T As() const
    {
        T value{};
        EXPECT_EQ(sizeof(T), bytes.size()) << code;
        memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
        return value;
    }
};

class OutEvents
{
  public:
    static void Callback(int32_t code, const void* data, uint32_t size, void* userData)
    {
        auto* self = static_cast<OutEvents*>(userData);
        std::lock_guard<std::mutex> lock(self->mutex_);
        const auto* bytes = static_cast<const uint8_t*>(data);
        self->events_.push_back({code, std::vector<uint8_t>(bytes, bytes + size)});
    }
    // The swap empties the record, so each call returns only the events that came since the one
    // before.
    std::vector<OutEvent> Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<OutEvent> taken;
        taken.swap(events_);
        return taken;
    }

  private:
    std::mutex mutex_;
    std::vector<OutEvent> events_;
};

// What a member's conference client is told, one line each, from any
// thread: "start <sender> <camera> pan=<pan> <timeout>" and
// "text <sender> <text> <broadcast>". Its callbacks take the recorder as
// their user data.
class ConfClientCalls
{
  public:
    static QelCsConfClientCallbacks Callbacks()
    {
        // Value initialisation leaves the callbacks not set here null, so only camera starts and
        // text messages are recorded.
        QelCsConfClientCallbacks callbacks{};
        callbacks.cameraDefaultControlStart = Start;
        callbacks.textMessageReceived = Text;
        return callbacks;
    }
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> All()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    // Tilt, zoom and focus are not recorded, and a missing pan is written as "-". Sender
    // "sip:a@h", id "camera", no pan and a timeout of 500 give "start sip:a@h camera pan=- 500".
    static void Start(QelCsConfClient*, void* u, const char* sender, const QelString* id,
                      const QelCsConfMsgParserCameraPanType* pan,
                      const QelCsConfMsgParserCameraTiltType*,
                      const QelCsConfMsgParserCameraZoomType*,
                      const QelCsConfMsgParserCameraFocusType*, QelUint timeout)
    {
        static_cast<ConfClientCalls*>(u)->Add(
            std::string("start ") + sender + " " + QelStringGetCStr(id) +
            " pan=" + (pan ? std::to_string(*pan) : "-") + " " + std::to_string(timeout));
    }
    static void Text(QelCsConfClient*, void* u, const char* sender, const QelString* text,
                     QelBool broadcast)
    {
        static_cast<ConfClientCalls*>(u)->Add(std::string("text ") + sender + " " +
                                              QelStringGetCStr(text) + " " +
                                              std::to_string(broadcast));
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A VISCA command of the published command list, CAM_Zoom Tele (standard),
// with its completion, in the two 128-byte halves of one buffer, sent by a
// member's conference client.
inline bool SendViscaZoomTele(QelCsConfClient* client, const char* destination)
{
    QelDataBuffer bytes;
    QelDataBufferConstruct(&bytes, 256, QelMallocAllocatorGet());
    QelDataBufferSetLength(&bytes, 256);
    // The zeros fill what the two short strings leave free in each half. The command is written as
    // hex text, not as raw bytes: 17 characters and a terminator at offset 0, then 8 characters
    // and a terminator at offset 128.
    memset(QelDataBufferGetData(&bytes), 0, 256);
    strcpy(reinterpret_cast<char*>(QelDataBufferGetData(&bytes)), "81 01 04 07 02 FF");
    strcpy(reinterpret_cast<char*>(QelDataBufferGetData(&bytes)) + 128, "90 51 FF");
    const bool sent =
        QelCsConfClientCameraViscaControlCommand(client, destination, "camera", &bytes);
    QelDataBufferDestruct(&bytes);
    return sent;
}

// Opens the element that kZcapEnd closes and declares the ZCAP20 prefix used by both tags, so the
// two have to be used as a pair.
inline const std::string kZcapRoot =
    "<ZCAP20:Root xmlns:ZCAP20=\"http://schemas.zelto.invalid/ZCAP20.xsd\">";
inline const std::string kZcapEnd = "</ZCAP20:Root>";

// The server's EventNotify requests, as the conference router sends them.
inline std::string FeccEndpointUpdate(const std::vector<std::string>& uris, int id = 5)
{
    return ZcapFeccEndpointUpdate(uris, static_cast<unsigned>(id));
}

// Each of webcasting and recording: "" absent, else "true" or "false".
inline std::string ConferenceInfoUpdate(const std::string& webcasting, const std::string& recording,
                                        int id = 6)
{
    return ZcapConferenceInfoUpdate(webcasting, recording, static_cast<unsigned>(id));
}

// Builds an Indication from "source" to the fixed address sip:a@h. The arguments are inserted
// without XML escaping, so they have to be valid element text already.
inline std::string RemoteControl(const std::string& source, const std::string& control,
                                 const std::string& commandId = "",
                                 const std::string& commandData = "")
{
    std::string command = "<CameraContol>" + control + "</CameraContol>";
    // An empty id or data leaves its element out altogether instead of writing an empty one, so a
    // test can send a command that lacks either.
    if (!commandId.empty())
        command += "<CameraCommandId>" + commandId + "</CameraCommandId>";
    if (!commandData.empty())
        command += "<CameraCommandData>" + commandData + "</CameraCommandData>";
    return kZcapRoot + "<Indication><SourceUri>" + source +
           "</SourceUri><DestinationUri>sip:a@h</DestinationUri><IndicationID>8</"
           "IndicationID><RemoteControl><CameraCommand>" +
           command + "</CameraCommand></RemoteControl></Indication>" + kZcapEnd;
}

// Counts the blocks the Zcap client and the glue take from the logic's
// allocator.
struct CountingAllocator
{
    QelAllocator base;
    std::atomic<long> live{0};
    // The allocator carries this object's address as its user data, so the object has to stay in
    // place and outlive everything allocated through it. The atomic member already rules out
    // copying.
    CountingAllocator() { QelAllocatorConstruct(&base, Allocate, Deallocate, SIZE_MAX, this); }
    static void* Allocate(QelAllocator* a, size_t size)
    {
        static_cast<CountingAllocator*>(a->userData)->live++;
        return malloc(size);
    }
    static void Deallocate(QelAllocator* a, void* block, size_t)
    {
        // Freeing null is allowed and was never counted as a block, so it must not lower the
        // count. "live" is back at 0 once every counted block has been freed.
        if (block != nullptr)
            static_cast<CountingAllocator*>(a->userData)->live--;
        free(block);
    }
};

} // namespace fecc_test

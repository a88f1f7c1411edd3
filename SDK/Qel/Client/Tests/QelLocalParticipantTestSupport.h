/*
 * Lets tests drive the participant without real signalling. Each double embeds the library's base
 * object with a table of static functions; a call through the table finds its way back to the
 * double with Of, is noted in plain fields and answered from others. The stack hands out the
 * session or membership a test has placed in it, with a reference added, or null if there is none.
 * ParticipantTest owns the doubles, the timers and the participant, and releases them in an order
 * that keeps the module initialised until the last. NetworkParticipantTest adds a running socket
 * engine and two transports, which tests register themselves.
 */
#pragma once
// Scripted stand-ins of what the local participant and the client conference
// call: a signalling stack (9 operations), a session (20) and a conference
// membership (13), each with exactly the slot order of the real tables,
// recording what they are asked and answering as the test scripts them.
// The fixture builds a participant over them with the virtual network back
// end and a timer manager that nobody drives.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QelClientInit.h"
#include "SDK/Qel/MediaPayload/Tests/QelMediaConnectionTestSupport.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Transport/QelTransportManager.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "QelLocalParticipant.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Signaling/QelMembership.h"
#include "SDK/Qel/Signaling/QelSessionCapabilities.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"

namespace lptest
{

inline QelAllocator* Allocator()
{
    return QelMallocAllocatorGet();
}

// ---------------------------------------------------------------- session
// Heap sessions (New) delete themselves with their last reference, so that a
// use after release shows under the sanitizers; the others live in the test.
struct ScriptedSession
{
    // The counter and the session must stay direct members: Destroy and Of get back to the whole
    // struct by subtracting their offsets.
    QelReferenceCountedObject object;
    QelSession session;
    // Counts each announcement, including one that repeats the previous content.
    int capabilitiesSet = 0;
    std::vector<uint32_t> shown;
    std::vector<uint32_t> hidden;
    std::vector<std::string> sourceNames; // of the last capabilities set
    std::vector<std::string> extensions;  // of the last capabilities set
    int32_t lastBandwidth = 0;
    // Returned after the operation has been recorded, so a refused operation still shows in ops.
    bool initiateResult = true;
    bool acceptResult = true;
    bool terminateResult = true;
    bool sendResult = true;
    std::string remoteUri = "ravu:peer@192.0.2.9:5071";
    std::string remoteName = "Peer";
    QelSessionCapabilities* remoteCaps = nullptr; // owned; NULL until Caps()
    // Guards ops. The other fields are read and written without it.
    std::mutex mutex;
    std::vector<std::string> ops; // Initiate, Accept, Terminate, AcceptUpdate, Send <id> <text>
    // Tells Destroy whether the memory is its own to delete.
    bool heap = false;

    static ScriptedSession* New()
    {
        // Ends through its reference count, not through a delete by the caller, as Destroy does
        // that.
        auto* s = new ScriptedSession;
        s->heap = true;
        return s;
    }
    static ScriptedSession* Of(QelSession* s)
    {
        // The library hands over the address of the session member; taking off its offset gives
        // the start of the struct.
        return reinterpret_cast<ScriptedSession*>(reinterpret_cast<char*>(s) -
                                                  offsetof(ScriptedSession, session));
    }
    // The reference counter's destroy function, registered in the constructor. For a session that
    // is a member of a fixture it does nothing, since deleting that memory would be an error.
    static int32_t Destroy(QelReferenceCountedObject* o)
    {
        auto* self = reinterpret_cast<ScriptedSession*>(reinterpret_cast<char*>(o) -
                                                        offsetof(ScriptedSession, object));
        if (self->heap)
            delete self;
        return 0;
    }
    void Record(const std::string& op)
    {
        // Operations may come from a different thread than the one reading them with Ops.
        std::lock_guard<std::mutex> lock(mutex);
        ops.push_back(op);
    }
    std::vector<std::string> Ops()
    {
        // The result is a copy made under the lock, so a test can walk through it while more
        // operations arrive.
        std::lock_guard<std::mutex> lock(mutex);
        return ops;
    }
    int32_t References() const { return object.referenceCount; }
    // The capabilities the peer announces from now on.
    QelSessionCapabilities* Caps()
    {
        // Created at the first call. Later calls return the same object, so a test can change
        // single fields between announcements.
        if (remoteCaps == nullptr)
        {
            remoteCaps = new QelSessionCapabilities;
            QelSessionCapabilitiesConstructDefault(remoteCaps, Allocator());
            // A peer that supports source selection and offers a bandwidth of 2000000, unless the
            // test changes it.
            remoteCaps->sourceSelection = true;
            remoteCaps->bandwidth = 2000000;
        }
        return remoteCaps;
    }
    static void SetLocalCapabilities(QelSession* s, const QelSessionCapabilities* caps)
    {
        ScriptedSession* self = Of(s);
        ++self->capabilitiesSet;
        self->lastBandwidth = caps->bandwidth;
        // Emptied first, so that the names are those of the latest call and not a sum of several.
        self->sourceNames.clear();
        for (const QelSource* src = caps->sources.begin; src != caps->sources.end; ++src)
            self->sourceNames.push_back(QelSourceGetNameCStr(src));
        self->extensions.clear();
        // Without the flag the list stays empty, which looks the same to a test as a list that is
        // present but has no entries.
        if (caps->extensionsPresent)
            for (const QelString* e = caps->extensions.begin; e != caps->extensions.end; ++e)
                self->extensions.push_back(QelStringGetCStr(e));
    }
    static void SetLocalDisplayName(QelSession*, const char*) {}
    static bool SetLocalUri(QelSession*, const QelUri*) { return true; }
    static void SetLocalIdentity(QelSession*, const QelVector_QelIdentity*) {}
    static void SetLocalEndpointId(QelSession*, const char*) {}
    static bool GetRemoteCapabilities(QelSession* s, QelSessionCapabilities* caps)
    {
        ScriptedSession* self = Of(s);
        // False before Caps has been called, which plays a peer that has not announced anything
        // yet. Otherwise the capabilities are assigned to the caller's object.
        return self->remoteCaps != nullptr &&
               QelSessionCapabilitiesAssign(caps, self->remoteCaps) != nullptr;
    }
    static bool GetRemoteDisplayName(QelSession* s, QelString* text)
    {
        return QelStringAssignCStr(text, Of(s)->remoteName.c_str()) != nullptr;
    }
    static bool GetRemoteUri(QelSession* s, QelString* text)
    {
        return QelStringAssignCStr(text, Of(s)->remoteUri.c_str()) != nullptr;
    }
    // Fills two slots of the table, the ninth and the eleventh, which share this signature.
    static bool GetText(QelSession*, QelString*) { return false; }
    static bool GetIdentity(QelSession*, QelVector_QelIdentity*) { return false; }
    static bool Initiate(QelSession* s, const QelVector_QelString*)
    {
        Of(s)->Record("Initiate");
        return Of(s)->initiateResult;
    }
    static bool Accept(QelSession* s)
    {
        Of(s)->Record("Accept");
        return Of(s)->acceptResult;
    }
    static bool Terminate(QelSession* s)
    {
        Of(s)->Record("Terminate");
        return Of(s)->terminateResult;
    }
    // Leaves no trace in ops, unlike Terminate.
    static void Stop(QelSession*) {}
    static bool AcceptUpdate(QelSession* s, bool)
    {
        Of(s)->Record("AcceptUpdate");
        return true;
    }
    static bool ShowSource(QelSession* s, uint32_t id, const QelShowParameters*)
    {
        // The ids stay in call order with repeats kept; the show parameters are not looked at.
        Of(s)->shown.push_back(id);
        return true;
    }
    static bool HideSource(QelSession* s, uint32_t id)
    {
        Of(s)->hidden.push_back(id);
        return true;
    }
    static bool SendMessage(QelSession* s, const char* id, const char* text, uint32_t)
    {
        // The id "7" and the text "hello" give the entry "Send 7 hello".
        Of(s)->Record(std::string("Send ") + id + " " + text);
        return Of(s)->sendResult;
    }
    // Reports success but records nothing and does not invoke the callback, so a test cannot wait
    // for it.
    static bool SendMessageEx(QelSession*, const char*, const char*, uint32_t,
                              QelSessionSendMessageCallback, void*)
    {
        return true;
    }

    ScriptedSession()
    {
        // One table serves all sessions. It is filled by position, and neighbours such as
        // GetRemoteDisplayName and GetRemoteUri have the same signature, so the compiler would not
        // notice if two of them were swapped.
        static const QelSessionPlugIn table = {
            SetLocalCapabilities,
            SetLocalDisplayName,
            SetLocalUri,
            SetLocalIdentity,
            SetLocalEndpointId,
            GetRemoteCapabilities,
            GetRemoteDisplayName,
            GetRemoteUri,
            GetText,
            GetIdentity,
            GetText,
            Initiate,
            Accept,
            Terminate,
            Stop,
            AcceptUpdate,
            ShowSource,
            HideSource,
            SendMessage,
            SendMessageEx,
        };
        // The counter comes first because the session is then tied to it as its owner.
        QelReferenceCountedObjectConstruct(&object, Destroy);
        QelSessionConstructBase(&session, &object, &table);
    }
    // Finds nothing left to do when TearDown has already released the capabilities.
    ~ScriptedSession() { ReleaseCaps(); }
    // Before the module is uninitialised.
    void ReleaseCaps()
    {
        // May be called repeatedly: the pointer is cleared below, and a later call to Caps would
        // build a new object.
        if (remoteCaps != nullptr)
        {
            QelSessionCapabilitiesDestruct(remoteCaps);
            delete remoteCaps;
        }
        remoteCaps = nullptr;
    }
    // A copy would share remoteCaps and delete it twice, and its session would still refer to the
    // counter of the original.
    ScriptedSession(const ScriptedSession&) = delete;
    ScriptedSession& operator=(const ScriptedSession&) = delete;
};

// ---------------------------------------------------------------- membership
struct ScriptedMembership
{
    // As in the session, both parts are embedded, and Of subtracts the offset of the second.
    QelReferenceCountedObject object;
    QelMembership membership;
    // Answers for Join and Leave. The remaining operations with a result return true.
    bool joinResult = true;
    bool leaveResult = true;
    std::mutex mutex;
    std::vector<std::string> calls; // operation names in call order

    static ScriptedMembership* Of(QelMembership* m)
    {
        return reinterpret_cast<ScriptedMembership*>(reinterpret_cast<char*>(m) -
                                                     offsetof(ScriptedMembership, membership));
    }
    // Leaves the memory alone even with the last reference, because the test owns the object.
    static int32_t Destroy(QelReferenceCountedObject*) { return 0; }
    // Locked for the same reason as in the session; Calls is the matching reader.
    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    static bool Join(QelMembership* m)
    {
        Of(m)->Record("Join");
        return Of(m)->joinResult;
    }
    static bool Leave(QelMembership* m)
    {
        Of(m)->Record("Leave");
        return Of(m)->leaveResult;
    }
    static void Terminate(QelMembership* m) { Of(m)->Record("Terminate"); }
    static bool AddLocalSource(QelMembership* m, const QelSource*)
    {
        Of(m)->Record("AddLocalSource");
        return true;
    }
    static bool RemoveLocalSource(QelMembership* m, const QelSource*)
    {
        Of(m)->Record("RemoveLocalSource");
        return true;
    }
    static bool ShowRemoteSource(QelMembership* m, uint32_t id, const QelShowParameters*)
    {
        // The id follows the name after a space: id 5 gives "ShowRemoteSource 5".
        Of(m)->Record("ShowRemoteSource " + std::to_string(id));
        return true;
    }
    static bool ShowRemoteSourceAuto(QelMembership* m, uint32_t id)
    {
        Of(m)->Record("ShowRemoteSourceAuto " + std::to_string(id));
        return true;
    }
    static bool HideRemoteSource(QelMembership* m, uint32_t id)
    {
        Of(m)->Record("HideRemoteSource " + std::to_string(id));
        return true;
    }
    static bool SetDynamicAudio(QelMembership* m, uint32_t n)
    {
        Of(m)->Record("SetDynamicAudio " + std::to_string(n));
        return true;
    }
    static bool SetDynamicVideo(QelMembership* m, const uint32_t*, const bool*, bool show,
                                const QelShowParameters*, uint32_t count, bool hideOthers)
    {
        // Writes the flags as 0 or 1: showing two sources without hiding the others gives
        // "SetDynamicVideo 1 2 0". The ids themselves are not recorded.
        Of(m)->Record("SetDynamicVideo " + std::to_string(show) + " " + std::to_string(count) +
                      " " + std::to_string(hideOthers));
        return true;
    }
    static bool SetSelfViewPolicy(QelMembership* m, QelSelfViewPolicy policy)
    {
        // The policy appears as the number of its enumerator, so an expectation has to be written
        // with that number.
        Of(m)->Record("SetSelfViewPolicy " + std::to_string(policy));
        return true;
    }
    static bool SetDynamicViewPolicy(QelMembership* m, QelDynamicViewPolicy policy)
    {
        Of(m)->Record("SetDynamicViewPolicy " + std::to_string(policy));
        return true;
    }
    static bool SendGenericData(QelMembership* m, const char*, const char*, const char* id,
                                const char*)
    {
        // Keeps the third of the four strings, the id; the others are dropped.
        Of(m)->Record(std::string("SendGenericData ") + id);
        return true;
    }

    ScriptedMembership()
    {
        // Filled by position like the session's table, so a new operation belongs at exactly its
        // place in the real one.
        static const QelMembershipPlugIn table = {
            Join,
            Leave,
            Terminate,
            AddLocalSource,
            RemoveLocalSource,
            ShowRemoteSource,
            ShowRemoteSourceAuto,
            HideRemoteSource,
            SetDynamicAudio,
            SetDynamicVideo,
            SetSelfViewPolicy,
            SetDynamicViewPolicy,
            SendGenericData,
        };
        QelReferenceCountedObjectConstruct(&object, Destroy);
        // Sets the owner and the table directly, without a base constructor as the session has.
        // The owner must be set before a reference can be added through the membership.
        membership.owner = &object;
        membership.table = &table;
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// ---------------------------------------------------------------- signalling stack
struct ScriptedStack
{
    // Must stay the first member, because Of casts the pointer without taking off an offset.
    QelSignalingStack stack;
    // One listener by default; its port goes into the endpoint id. An empty list plays a stack
    // that listens nowhere.
    std::vector<std::string> listeners = {"ravu:lp@192.0.2.2:5071"};
    // Not owned: the test keeps the membership alive as long as the stack can hand it out.
    ScriptedMembership* membership = nullptr; // what CreateMembership hands out
    QelMembershipHandler* memberHandler = nullptr;
    std::string conferenceName;
    QelSessionHandler* handler = nullptr;   // the registered session handler
    ScriptedSession* nextSession = nullptr; // what CreateSession hands out
    // Set even when no session is handed out, so a failed call can be checked as well.
    std::string calledUri;
    // Counts registrations of a real handler; clearing the handler does not add to it.
    int handlerRegistrations = 0;

    static ScriptedStack* Of(QelSignalingStack* s) { return reinterpret_cast<ScriptedStack*>(s); }
    // An empty list is a success that adds nothing. A text that cannot be parsed ends the call
    // with false, and the URIs added before it stay in the vector.
    static bool GetListeners(QelSignalingStack* s, QelVector_QelUri* uris)
    {
        for (const std::string& text : Of(s)->listeners)
        {
            QelUri uri;
            if (QelUriConstructCStr(&uri, text.c_str(), Allocator()) == nullptr)
                return false;
            QelVector_QelUriPushBack(uris, &uri);
            // Releases the local URI right after it was added, in each round of the loop.
            QelUriDestruct(&uri);
        }
        return true;
    }
    // Hands out nextSession (with a reference for the caller), or NULL.
    static QelSession* CreateSession(QelSignalingStack* s, const QelUri* uri,
                                     const QelTransportAddress*, QelSessionHandler*)
    {
        ScriptedStack* self = Of(s);
        QelString text;
        QelStringConstructDefault(&text, Allocator());
        QelUriAsString(uri, &text);
        self->calledUri = QelStringGetCStr(&text);
        QelStringDestruct(&text);
        // A test that leaves nextSession empty gets the path where the stack cannot create a
        // session.
        if (self->nextSession == nullptr)
            return nullptr;
        // This reference belongs to the caller, who has to release it. The same session is handed
        // out again on the next call.
        QelSessionAddReference(&self->nextSession->session);
        return &self->nextSession->session;
    }
    static QelMembership* CreateMembership(QelSignalingStack* s, const char* conference,
                                           QelSession*, QelMembershipHandler* handler, const char*)
    {
        ScriptedStack* self = Of(s);
        // Name and handler are kept before the check for null, so they can be read after a failed
        // creation too. Through memberHandler a test can play events to the participant's side.
        self->conferenceName = conference;
        self->memberHandler = handler;
        if (self->membership == nullptr)
            return nullptr;
        QelMembershipAddReference(&self->membership->membership);
        return &self->membership->membership;
    }
    static QelSubscription* CreateSubscription(QelSignalingStack*, const QelUri*,
                                               const QelTransportAddress*, const char*,
                                               const QelVector_QelString*, QelSubscriptionHandler*)
    {
        // Subscriptions and publications are not scripted; a caller gets the answer of a stack
        // that could not create one.
        return nullptr;
    }
    static QelPublication* CreatePublication(QelSignalingStack*, const QelUri*,
                                             const QelTransportAddress*, QelPublicationHandler*)
    {
        return nullptr;
    }
    static void SetSessionHandler(QelSignalingStack* s, QelSessionHandler* handler, const QelUri*)
    {
        // Stores null as well, which is how a test sees that the handler was withdrawn. The URI
        // argument is ignored, so one handler is kept at a time.
        Of(s)->handler = handler;
        // The comparison adds 1 for a handler and 0 for null.
        Of(s)->handlerRegistrations += handler != nullptr;
    }
    static void SetMembershipHandler(QelSignalingStack*, QelMembershipHandler*) {}
    static void SetSubscriptionHandler(QelSignalingStack*, QelSubscriptionHandler*) {}
    static void SetPresentityHandler(QelSignalingStack*, QelPresentityHandler*) {}

    ScriptedStack()
    {
        // The nine entries read row by row, from left to right, in the slot order of the real
        // table.
        static const QelSignalingStackPlugIn table = {
            GetListeners,         CreateSession,          CreateMembership,
            CreateSubscription,   CreatePublication,      SetSessionHandler,
            SetMembershipHandler, SetSubscriptionHandler, SetPresentityHandler,
        };
        stack.table = &table;
    }
};
// Without this, moving the member would make Of return a wrong address with no error from the
// compiler.
static_assert(offsetof(ScriptedStack, stack) == 0);

// One Ethernet interface with an IPv4 address and the given hardware
// address (its link-layer entry and its address entry).
inline std::vector<QelNetworkAddressEntry> Interface(const char* name, const char* address,
                                                     const std::vector<uint8_t>& mac)
{
    // The entry with the empty address is the link-layer one. Both carry the name, which marks
    // them as one interface, so the hardware address goes into the endpoint id once.
    std::vector<QelNetworkAddressEntry> entries = {qeltest::Entry(name, ""),
                                                   qeltest::Entry(name, address)};
    for (QelNetworkAddressEntry& e : entries)
    {
        // An empty mac gives the length 0, an interface without a hardware address. A longer one
        // must fit into the hardwareAddress array, as the loop does not check.
        e.hardwareAddressLength = static_cast<uint32_t>(mac.size());
        for (size_t i = 0; i < mac.size(); ++i)
            e.hardwareAddress[i] = mac[i];
    }
    return entries;
}

// The module initialised over the virtual network back end with one
// interface, a timer manager, a scripted stack and its session.
class ParticipantTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Chosen before the module is initialised, so that the initialisation already runs over
        // the virtual back end.
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelClientInitialize());
        // A participant built without further scripting gets the hex part "2FC0001" from this
        // address.
        ScriptInterfaces({Interface("eth0", "192.0.2.2", {0x02, 0xFC, 0, 0, 0, 1})});
        QelTimerManagerConstruct(&timers, 64, 1, Allocator());
    }
    void TearDown() override
    {
        // The participant goes first because it refers to the stack, the session and the timers. A
        // test that destructs it by itself has to clear built.
        if (built)
            QelLocalParticipantDestruct(&lp);
        // The session is a member and outlives TearDown, so its capabilities are released here,
        // while the module is still initialised.
        session.ReleaseCaps();
        QelTimerManagerDestruct(&timers);
        QelClientUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }
    void ScriptInterfaces(const std::vector<std::vector<QelNetworkAddressEntry>>& interfaces)
    {
        std::vector<QelNetworkAddressEntry> all;
        // Joins the interfaces in the given order, which matters because the endpoint id stops at
        // the first address with a non-zero byte.
        for (const auto& i : interfaces)
            all.insert(all.end(), i.begin(), i.end());
        qeltest::Script(all);
    }
    // status 0 expected unless said otherwise.
    QelLocalParticipant* Build(const QelUri* uri = nullptr, int32_t expectedStatus = 0)
    {
        // Differs from the results the tests expect, so a constructor that leaves the status unset
        // is noticed.
        int32_t status = -1;
        QelLocalParticipant* p =
            QelLocalParticipantConstructEx(&lp, "Local", &stack.stack, uri, false, nullptr, &timers,
                                           nullptr, this, Allocator(), &status);
        EXPECT_EQ(expectedStatus, status);
        // Follows the result, so TearDown leaves the storage alone after a failed construction.
        built = p != nullptr;
        return p;
    }
    // Makes the scripted session the participant's connected call.
    void Connect()
    {
        // Gives the participant a reference of its own, which it can release without using up the
        // one of the fixture.
        QelSessionAddReference(&session.session);
        // Writes the fields directly instead of going through a call, so no operation is recorded
        // and no capabilities are announced. Build must have succeeded before.
        lp.session = &session.session;
        lp.state = QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED;
    }

    ScriptedStack stack;
    ScriptedSession session;
    QelTimerManager timers;
    // Plain storage until Build succeeds; built says whether it holds a participant.
    QelLocalParticipant lp;
    bool built = false;
};

// Media connections need sockets: the test runs in a network namespace of
// its own, with the UDP and TCP transports registered as the stack would.
class NetworkParticipantTest : public ParticipantTest
{
  protected:
    void SetUp() override
    {
        inside = qeltest::InNetworkNamespace();
        // Skips the base set-up too, so test bodies and TearDown have to check inside before they
        // touch anything.
        if (!inside)
            return;
        ParticipantTest::SetUp();
        runner = std::make_unique<qeltest::EngineRunner>();
        runner->Start(QelTimeMsecs(10));
        // The transport constructors take an array of engines and its length; the address of this
        // pointer serves as an array of one.
        QelSocketEngine* engine = &runner->engine;
        ASSERT_NE(nullptr, QelUdpTransportConstructEx(&udp, &engine, 1, Allocator()));
        ASSERT_NE(nullptr, QelTcpTransportConstructEx(&tcp, &engine, 1, Allocator()));
        // Set after both transports exist. TearDown also runs when an assertion above has ended
        // SetUp, and must not destruct a transport that was not constructed.
        haveTransports = true;
        // Tests of this fixture find the participant ready and do not call Build themselves.
        ASSERT_NE(nullptr, Build());
    }
    void TearDown() override
    {
        if (!inside)
            return;
        // Destructed here and not left to the base, because its connections may use the
        // transports, which go next.
        if (built)
            QelLocalParticipantDestruct(&lp);
        // Keeps the base TearDown from destructing the participant again.
        built = false;
        if (haveTransports)
        {
            // The default manager is shared beyond this test, so it must not keep pointers to
            // transports that are about to go.
            Unregister();
            QelTcpTransportDestruct(&tcp);
            QelUdpTransportDestruct(&udp);
        }
        // The engine has to outlive the transports built on it, and to stop before the module is
        // uninitialised.
        runner.reset();
        ParticipantTest::TearDown();
    }
    // Not part of SetUp, so a test decides when the transports become available.
    void Register()
    {
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(),
                                             QelUdpTransportGetTransport(&udp));
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(),
                                             QelTcpTransportGetTransport(&tcp));
    }
    void Unregister()
    {
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(),
                                               QelUdpTransportGetTransport(&udp));
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(),
                                               QelTcpTransportGetTransport(&tcp));
    }
    // A connection of the type with the formats (name and clock rate); its
    // components at 127.0.0.1 unless bare.
    void Offer(QelConnection* c, int32_t profile, bool bare,
               QelSourceType type = QEL_SOURCETYPE_AUDIO,
               const std::vector<std::pair<const char*, uint32_t>>& formats = {{"PCMU", 8000}})
    {
        // The caller owns the connection and must destruct it.
        QelConnectionConstruct(c, 1, type, profile, Allocator());
        if (bare)
            for (int32_t type : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
            {
                QelComponent component;
                QelComponentConstruct(&component, type, nullptr, Allocator());
                QelConnectionAddComponent(c, &component);
                // Released after it was added, so the connection has to hold what it needs of it.
                QelComponentDestruct(&component);
            }
        else
            mctest::AddLoopbackComponents(c, QelUdpTransportGetTransport(&udp), Allocator());
        QelVector_QelMedia media;
        QelVector_QelMediaConstructDefault(&media, Allocator());
        // The first of the dynamic RTP payload types. PCMU has the static type 0 and uses up no
        // number: PCMU followed by two other formats gives 0, 96 and 97.
        uint32_t payloadType = 96;
        for (auto [name, clockRate] : formats)
        {
            QelMedia m;
            QelMediaConstruct(&m, std::string(name) == "PCMU" ? 0 : payloadType++, name,
                              Allocator());
            m.clockRate = clockRate;
            QelVector_QelMediaPushBack(&media, &m);
            QelMediaDestruct(&m);
        }
        // Hands the formats over in the order given; the local list is released right after.
        QelConnectionSetMedia(c, &media);
        QelVector_QelMediaDestruct(&media);
    }
    size_t ConnectionCount()
    {
        QelVector_QelConnection connections;
        QelVector_QelConnectionConstructDefault(&connections, Allocator());
        // Fills the vector of the caller, who has to destruct it, hence the size is taken first.
        QelLocalParticipantGetConnections(&lp, &connections);
        const size_t n = QelVector_QelConnectionSize(&connections);
        QelVector_QelConnectionDestruct(&connections);
        return n;
    }

    bool inside = false;
    std::unique_ptr<qeltest::EngineRunner> runner;
    QelUdpTransport udp;
    QelTcpTransport tcp;
    // True once both transports are constructed, whether or not they are registered.
    bool haveTransports = false;
};

} // namespace lptest

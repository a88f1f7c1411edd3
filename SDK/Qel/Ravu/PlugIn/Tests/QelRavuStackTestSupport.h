/*
 * Gives the session and stack tests a world in which they decide when time passes and packets
 * arrive. Harness builds both stacks on one timer manager and one network; a test acts on a
 * session, calls Settle or RunUntil to deliver what is due, and then compares the text that
 * Recorder collected from the callbacks. The scripted peer takes a shorter path: PeerSends and
 * PeerAnswers wrap raw text in a packet, and the listener set up by the constructor sorts what
 * comes back into replies and requests. Sessions must be stopped and released before the stacks
 * go, and the stacks before the timers.
 */
#pragma once
// Two signalling stacks, alice (192.0.2.1:5060) and bob (192.0.2.2:5060),
// on an in-memory datagram network registered as transport "MEMUDP", on the
// manual clock; a scripted peer at 192.0.2.9:5060 sends raw commands
// documents and keeps the replies. Handlers record what they are told.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "QelRavuDialogTestSupport.h"
#include "QelRavuPlugInInit.h"
#include "QelRavuSession.h"
#include "QelRavuSignalingStack.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/QelTransportManager.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace ravustacktest
{

using ravudialogtest::kS;
using ravudialogtest::kStart;

// A session handler that records its callbacks as text ("Accepted",
// "RemoteUpdated 1", "Terminated 6", ...) and the sessions it is given.
struct Recorder
{
    // Of() recovers the Recorder from the handler pointer with a plain cast, which works because
    // base sits at offset 0. A member placed before it would break the callbacks.
    QelSessionHandler base; // first member
    std::mutex mutex;       // events: callbacks may come from engine threads
    std::vector<std::string> events;
    // Returned from Initiated. Zero takes the session and keeps a reference; another value refuses
    // it. Set it before the offer arrives, because the reference is decided before onInitiated
    // runs.
    int32_t initiatedResult = 0;
    std::atomic<QelSession*> session{nullptr}; // the incoming one, with a reference
    // The hooks are optional and run after their event is recorded, outside the mutex, so a hook
    // may call into the session or read Events without blocking on this recorder.
    std::function<void(QelSession*)> onInitiated;
    std::function<void(QelSession*, bool)> onRemoteUpdated;
    std::function<void(QelSession*)> onTerminated;

    static Recorder* Of(QelSessionHandler* h) { return reinterpret_cast<Recorder*>(h); }
    static int32_t Initiated(QelSessionHandler* h, QelSession* s, bool focus,
                             const QelVector_QelString* conferences)
    {
        Recorder* r = Of(h);
        // A null conference list is recorded as -1, which keeps it apart from an empty list,
        // recorded as 0. A focus with two conferences gives "Initiated focus 2".
        r->Add(std::string("Initiated ") + (focus ? "focus " : "") +
               std::to_string(conferences != nullptr ? conferences->end - conferences->begin : -1));
        // A refused session gets no reference, so the recorder does not keep it alive. For one
        // that is taken, the pointer is stored before the hook, so code run from onInitiated
        // already finds it in session.
        if (r->initiatedResult == 0)
        {
            QelSessionAddReference(s);
            r->session = s;
        }
        if (r->onInitiated)
            r->onInitiated(s);
        return r->initiatedResult;
    }
    static void Accepted(QelSessionHandler* h, QelSession*) { Of(h)->Add("Accepted"); }
    static void Terminated(QelSessionHandler* h, QelSession* s, QelSessionTerminateReason reason)
    {
        // The event is recorded first because the hook may drop the last reference to the session;
        // nothing here touches s after the hook.
        Of(h)->Add("Terminated " + std::to_string(reason));
        if (Of(h)->onTerminated)
            Of(h)->onTerminated(s);
    }
    static void TerminateCompleted(QelSessionHandler* h, QelSession*)
    {
        Of(h)->Add("TerminateCompleted");
    }
    static void RemoteUpdated(QelSessionHandler* h, QelSession* s, bool offer)
    {
        // An offer from the peer is recorded as 1; an answer or an update during set-up as 0.
        Of(h)->Add(std::string("RemoteUpdated ") + (offer ? "1" : "0"));
        if (Of(h)->onRemoteUpdated)
            Of(h)->onRemoteUpdated(s, offer);
    }
    static void LocalUpdateAccepted(QelSessionHandler* h, QelSession*, bool accepted)
    {
        Of(h)->Add(std::string("LocalUpdateAccepted ") + (accepted ? "1" : "0"));
    }
    static void Show(QelSessionHandler* h, QelSession*, uint32_t id, const QelShowParameters*)
    {
        Of(h)->Add("Show " + std::to_string(id));
    }
    static void Hide(QelSessionHandler* h, QelSession*, uint32_t id)
    {
        Of(h)->Add("Hide " + std::to_string(id));
    }
    static bool Message(QelSessionHandler* h, QelSession*, const char* protocol,
                        const char* content, QelSizeT)
    {
        // The content is appended as a C string, so the recorded text ends at the first zero byte.
        Of(h)->Add(std::string("Message ") + protocol + " " + content);
        return true;
    }
    // Filled by position: the order must match the fields of QelSessionHandlerPlugIn. One table
    // serves all recorders, since the state lives in the Recorder that Of() finds.
    static inline const QelSessionHandlerPlugIn kTable = {
        Initiated, Accepted, Terminated, TerminateCompleted, RemoteUpdated, LocalUpdateAccepted,
        Show,      Hide,     Message};

    Recorder() { QelSessionHandlerConstructBase(&base, &kTable); }
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    ~Recorder()
    {
        // Matters for a recorder used on its own. The two inside a Harness arrive here with
        // session already cleared by the harness destructor.
        if (session != nullptr)
            QelSessionRemoveReference(session);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    std::string Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        // Joins without clearing, so expected texts grow from one check to the next until Clear:
        // "Accepted" is later read as "Accepted, Terminated 6".
        for (const std::string& e : events)
            all += (all.empty() ? "" : ", ") + e;
        return all;
    }
};

struct Side
{
    // Plain storage until Harness::Start constructs it; the harness destructor destructs it by
    // hand.
    QelRavuSignalingStack stack;
    std::string uri;
};

// Tests keep a harness on the heap: the thread sanitizer forgets the
// mutexes of freed memory, not those of a reused stack frame, and would
// otherwise see one test's lock order in the next one's.
struct Harness
{
    // First member, so the plug-in is initialized before the members below are built; the
    // constructor body then checks the result.
    bool initialized = QelRavuPlugInInitialize();
    QelTimerManager timers;
    // Declared ahead of the transports, which hold on to it: members are built in this order and
    // destroyed in reverse.
    qelmem::Network network;
    qelmem::Transport transport{network, "MEMUDP", true};
    qelmem::Transport streams{network, "MEMTCP", false};
    Side alice{{}, "ravu:alice@192.0.2.1:5060;transport=MEMUDP"};
    Side bob{{}, "ravu:bob@192.0.2.2:5060;transport=MEMUDP"};
    Recorder aliceHandler;
    Recorder bobHandler;
    // The replies documents the scripted peer received, and the requests
    // (transaction id, commands text).
    std::vector<std::string> peerReplies;
    std::vector<std::pair<unsigned, std::string>> peerRequests;
    unsigned nextPeerTransaction = 1;

    // streamsToo: alice listens on the stream transport as well, at
    // 192.0.2.1:5061.
    explicit Harness(bool streamsToo = false)
    {
        EXPECT_TRUE(initialized);
        // The clock is pinned before the timer manager and the stacks are built, so any time they
        // read is already manual time.
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelAllocator* a = xmltest::Allocator();
        QelTimerManagerConstruct(&timers, 16, 1, a);
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), transport.get());
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), streams.get());
        Start(alice, "192.0.2.1:5060", streamsToo);
        Start(bob, "192.0.2.2:5060");
        QelSignalingStack* b = QelRavuSignalingStackGetSignalingStack(&bob.stack);
        // The null URI makes this bob's default handler. Alice gets none, so an initiate sent to
        // her is refused with 400 until a test sets one.
        b->table->SetSessionHandler(b, &bobHandler.base, nullptr);
        network.Listen(
            "192.0.2.9:5060",
            [this](const qelmem::Datagram& d)
            {
                // A named string, because the regex matches below point into it while the loops
                // run.
                const std::string packet(d.bytes.begin(), d.bytes.end());
                // The lazy group stops at the nearest closing tag, so several responses in one
                // packet become separate entries. The transaction id is not kept.
                static const std::regex response(
                    "<response transactionId=\"\\d+\">(.*?)</response>");
                for (auto it = std::sregex_iterator(packet.begin(), packet.end(), response);
                     it != std::sregex_iterator(); ++it)
                    peerReplies.push_back((*it)[1]);
                static const std::regex request(
                    "<request transactionId=\"(\\d+)\">(.*?)</request>");
                // Here the id is kept, since PeerAnswers must send it back. A request received
                // twice is listed twice.
                for (auto it = std::sregex_iterator(packet.begin(), packet.end(), request);
                     it != std::sregex_iterator(); ++it)
                    peerRequests.emplace_back(std::stoul((*it)[1]), (*it)[2]);
            });
    }
    ~Harness()
    {
        // Sessions hold their remote entities: they go before the stacks.
        for (Recorder* r : {&aliceHandler, &bobHandler})
            if (r->session != nullptr)
            {
                QelSessionStop(r->session);
                QelSessionRemoveReference(r->session);
                // Cleared so that the Recorder destructor, which runs after this body, does not
                // release the same reference again.
                r->session = nullptr;
            }
        QelRavuSignalingStackDestruct(&alice.stack);
        QelRavuSignalingStackDestruct(&bob.stack);
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), transport.get());
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), streams.get());
        QelTimerManagerDestruct(&timers);
        QelTimeClearManualMonotonicTimeForTesting();
        QelRavuPlugInUninitialize();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void Start(Side& side, const char* address, bool streamsToo = false)
    {
        EXPECT_NE(nullptr,
                  QelRavuSignalingStackConstruct(&side.stack, &timers, xmltest::Allocator()));
        // Listeners are added between constructing and starting the stack. The stream listener
        // below carries alice's URI, so streamsToo is meant for her side alone.
        Listen(side, side.uri, transport.get(), address);
        if (streamsToo)
            Listen(side, "ravu:alice@192.0.2.1:5061;transport=MEMTCP", streams.get(),
                   "192.0.2.1:5061");
        EXPECT_TRUE(QelRavuSignalingStackStart(&side.stack));
    }

    void Listen(Side& side, const std::string& uriText, QelTransport* on, const char* address)
    {
        QelUri uri;
        QelUriConstructCStr(&uri, uriText.c_str(), xmltest::Allocator());
        // The URI and the bound address are separate arguments and nothing here compares them;
        // callers keep them in step.
        QelSocketAddress local = qelmem::ParseAddress(address);
        QelTransportAddress localAddress;
        QelTransportAddressConstructFromSocketAddress(&localAddress, on, &local);
        EXPECT_TRUE(QelRavuSignalingStackAddListener(&side.stack, &uri, &localAddress));
        QelTransportAddressDestruct(&localAddress);
        QelUriDestruct(&uri);
    }

    QelSignalingStack* View(Side& side)
    {
        return QelRavuSignalingStackGetSignalingStack(&side.stack);
    }

    // A session from alice to bob (one reference for the test).
    QelSession* AliceToBob()
    {
        QelUri uri;
        QelUriConstructCStr(&uri, bob.uri.c_str(), xmltest::Allocator());
        QelSession* s =
            View(alice)->table->CreateSession(View(alice), &uri, nullptr, &aliceHandler.base);
        QelUriDestruct(&uri);
        return s;
    }

    // AliceToBob with default capabilities, offered and delivered.
    QelSession* Offer()
    {
        QelSession* s = AliceToBob();
        EXPECT_NE(nullptr, s);
        if (s == nullptr)
            return nullptr;
        // Written out because the SetCapabilities helper is declared after this struct and is not
        // visible here.
        QelSessionCapabilities caps;
        QelSessionCapabilitiesConstructDefault(&caps, xmltest::Allocator());
        QelSessionSetLocalCapabilities(s, &caps);
        QelSessionCapabilitiesDestruct(&caps);
        EXPECT_TRUE(QelSessionInitiate(s, nullptr));
        // Bob's Initiated has run by the time this returns, so tests can read bobHandler.session
        // at once.
        Settle();
        return s;
    }

    size_t Dialogs(Side& side)
    {
        // The dialog map belongs to the stack, whose engine threads may be changing it, so it is
        // counted under the stack's own lock.
        QelMutexLocker lock(&side.stack.dialogLock);
        return QelUnordered_QelUint32__QelVoidPtrSize(&side.stack.dialogs);
    }

    // The time is relative to kStart, not absolute: 95 * kS means 95 seconds after the harness
    // began. Pass a clock reading only after subtracting kStart, as Settle does.
    void RunUntil(QelTime until) { ravudialogtest::RunNetworkUntil(network, &timers, until); }
    // Runs up to the present moment without moving the clock on, so refreshes and timeouts due
    // later stay pending.
    void Settle() { RunUntil(QelTimeGetCurrentMonotonicTime() - kStart); }

    // The scripted peer sends one commands document to alice, or answers
    // one of her requests.
    void PeerSends(const std::string& commands)
    {
        // Each request takes a fresh number, 1 then 2 and so on, so that it is not taken for a
        // repeat of an earlier one.
        PeerPacket("<request transactionId=\"" + std::to_string(nextPeerTransaction++) + "\">" +
                   commands + "</request>");
    }
    void PeerAnswers(unsigned transactionId, const std::string& replies)
    {
        PeerPacket("<response transactionId=\"" + std::to_string(transactionId) + "\">" + replies +
                   "</response>");
    }
    void PeerPacket(const std::string& item)
    {
        const std::string text =
            "<packet srcUri=\"ravu:192.0.2.9:5060;transport=MEMUDP\" "
            "dstUri=\"ravu:alice@192.0.2.1:5060;transport=MEMUDP\" version=\"2\">" +
            item + "</packet>";
        network.Send(qelmem::ParseAddress("192.0.2.9:5060"), qelmem::ParseAddress("192.0.2.1:5060"),
                     std::vector<uint8_t>(text.begin(), text.end()));
        // Settling here lets a test read peerReplies.back() right after sending.
        Settle();
    }

    // Every datagram text that travelled from one address to another.
    std::string Traffic(const char* from, const char* to)
    {
        std::string all;
        // Addresses are compared as text, so they must be written exactly as AddressText prints
        // them. A mistyped one yields an empty string, which makes a check that something is
        // absent pass; pair it with a check for something present.
        for (const qelmem::Datagram& d : network.Log())
            if (qelmem::AddressText(d.from) == from && qelmem::AddressText(d.to) == to)
                all += std::string(d.bytes.begin(), d.bytes.end()) + "\n";
        return all;
    }
};

// Default (empty) capabilities, built and set on a session.
inline void SetCapabilities(QelSession* s, bool focus = false)
{
    // The effect depends on the session's state: before Initiate this supplies the offer, for a
    // responder still to answer it sends the answer, and on an active session it starts a
    // re-initiate. Call Settle afterwards to deliver it.
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, xmltest::Allocator());
    QelSessionCapabilitiesSetFocus(&caps, focus);
    QelSessionSetLocalCapabilities(s, &caps);
    QelSessionCapabilitiesDestruct(&caps);
}

// Steps back from the embedded session member to the QelRavuSession around it, so s must come from
// a Ravu stack. The state is read under the session's lock and is a snapshot.
inline int32_t State(QelSession* s)
{
    auto* r = reinterpret_cast<QelRavuSession*>(reinterpret_cast<char*>(s) -
                                                offsetof(QelRavuSession, session));
    QelMutexLocker lock(&r->lock);
    return r->state;
}

} // namespace ravustacktest

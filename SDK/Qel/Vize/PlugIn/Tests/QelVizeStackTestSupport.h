#pragma once
// Two membership stacks joined by a scripted pair of sessions, on the
// manual clock. A session queues what its stack sends; Pump hands each
// queued text to the other stack and acknowledges it (or refuses, fails or
// holds the acknowledgement, as the test chooses), so that every run takes
// the same order.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "QelVizeMembership.h"
#include "QelVizeSignalingStack.h"
#include "QelVizePlugInInit.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace viztest
{

constexpr QelTime kMs = 1000000;
constexpr QelTime kS = 1000 * kMs;
constexpr QelTime kStart = 1000 * kS;

enum class Mode
{
    Deliver, // the peer gets it, the ack says 200
    Refuse,  // SendMessageEx answers false
    Fail,    // dropped, the ack says failure
    Hold,    // queued until the test releases it
};

struct ScriptedSession
{
    QelReferenceCountedObject object;
    QelSession session;
    QelSessionPlugIn table{};
    std::string remoteUri;
    QelVizeSignalingStack* peerStack = nullptr;
    ScriptedSession* peer = nullptr; // the session the peer's stack receives on
    Mode mode = Mode::Deliver;
    bool deliverToPeer = true; // false keeps the texts for the test only
    struct Pending
    {
        std::string text;
        QelSessionSendMessageCallback callback;
        void* data;
    };
    std::deque<Pending> queue;
    std::vector<Pending> held;
    std::vector<std::string> sent; // every accepted text
    int destroyed = 0;
    std::mutex lock; // stacks send from any thread

    static int32_t Destroy(QelReferenceCountedObject* o)
    {
        ++reinterpret_cast<ScriptedSession*>(o)->destroyed;
        return 0;
    }
    static ScriptedSession* Of(QelSession* s)
    {
        return reinterpret_cast<ScriptedSession*>(reinterpret_cast<char*>(s) -
                                                  offsetof(ScriptedSession, session));
    }
    static bool GetRemoteUri(QelSession* s, QelString* uri)
    {
        QelStringAssignCStr(uri, Of(s)->remoteUri.c_str());
        return true;
    }
    static bool SendMessageEx(QelSession* s, const char* protocol, const char* content,
                              uint32_t length, QelSessionSendMessageCallback callback, void* data)
    {
        ScriptedSession* self = Of(s);
        EXPECT_STREQ("VIZE", protocol);
        if (self->mode == Mode::Refuse)
            return false;
        std::lock_guard<std::mutex> guard(self->lock);
        self->sent.emplace_back(content, length);
        self->queue.push_back({std::string(content, length), callback, data});
        return true;
    }

    explicit ScriptedSession(std::string uri) : remoteUri(std::move(uri))
    {
        QelReferenceCountedObjectConstruct(&object, Destroy);
        table.GetRemoteUri = GetRemoteUri;
        table.SendMessageEx = SendMessageEx;
        QelSessionConstructBase(&session, &object, &table);
    }
    ~ScriptedSession() { QelSessionDestruct(&session); }
    ScriptedSession(const ScriptedSession&) = delete;
    ScriptedSession& operator=(const ScriptedSession&) = delete;

    int32_t References() const { return __atomic_load_n(&object.referenceCount, __ATOMIC_ACQUIRE); }

    // Hands over the first queued text; false when none.
    bool PumpOne()
    {
        Pending p;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (queue.empty())
                return false;
            p = queue.front();
            queue.pop_front();
        }
        if (mode == Mode::Hold)
        {
            held.push_back(p);
            return true;
        }
        if (mode == Mode::Deliver && deliverToPeer && peerStack != nullptr)
            QelVizeSignalingStackProcessMessage(peerStack, &peer->session, p.text.c_str(),
                                                p.text.size());
        p.callback(&session, p.data, mode == Mode::Deliver);
        return true;
    }
    void ReleaseHeld(bool ok)
    {
        std::vector<Pending> h;
        h.swap(held);
        for (Pending& p : h)
            p.callback(&session, p.data, ok);
    }
};

// Keeps the messages of one category's records with their levels.
class Capture
{
  public:
    explicit Capture(const char* category)
    {
        QelLogListenerConstruct(&listener_, &Callback, this, nullptr);
        const QelLogCategory c = QelLogGetCategoryByName(category);
        for (int level : {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_INFO})
            QelLogListenerSetLevelAndCategory(&listener_, level, c, true);
        QelLogRegisterListener(&listener_);
    }
    ~Capture()
    {
        QelLogUnregisterListener(&listener_);
        QelLogListenerDestruct(&listener_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines;
    bool Has(const std::string& line) const
    {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }

  private:
    static void Callback(QelLogListener* listener, const QelLogRecord* record)
    {
        auto* self = static_cast<Capture*>(QelLogListenerGetUserData(listener));
        self->lines.push_back(std::string(record->level == QEL_LOG_LEVEL_ERROR ? "E " : "I ") +
                              record->message);
    }
    QelLogListener listener_;
};

// alice (the client, ravu:alice) and bob (ravu:bob), each on a session to
// the other.
struct Pair
{
    bool initialized = QelVizePlugInInitialize();
    QelTimerManager timers;
    QelVizeSignalingStack alice;
    QelVizeSignalingStack bob;
    ScriptedSession aliceSession{"ravu:bob"}; // alice's session to bob
    ScriptedSession bobSession{"ravu:alice"};

    Pair()
    {
        EXPECT_TRUE(initialized);
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelTimerManagerConstruct(&timers, 16, 1, xmltest::Allocator());
        for (QelVizeSignalingStack* s : {&alice, &bob})
            EXPECT_NE(nullptr, QelVizeSignalingStackConstruct(s, &timers, xmltest::Allocator()));
        Listen(&alice, "ravu:alice");
        Listen(&bob, "ravu:bob");
        EXPECT_TRUE(QelVizeSignalingStackStart(&alice));
        EXPECT_TRUE(QelVizeSignalingStackStart(&bob));
        aliceSession.peerStack = &bob;
        aliceSession.peer = &bobSession;
        bobSession.peerStack = &alice;
        bobSession.peer = &aliceSession;
    }
    ~Pair()
    {
        QelVizeSignalingStackDestruct(&alice);
        QelVizeSignalingStackDestruct(&bob);
        QelTimerManagerDestruct(&timers);
        QelTimeClearManualMonotonicTimeForTesting();
        QelVizePlugInUninitialize();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    static void Listen(QelVizeSignalingStack* s, const char* text)
    {
        QelUri uri;
        QelUriConstructCStr(&uri, text, xmltest::Allocator());
        EXPECT_TRUE(QelVizeSignalingStackAddListener(s, &uri));
        QelUriDestruct(&uri);
    }

    // Timers due now and every queued text, until nothing moves.
    void Settle()
    {
        for (;;)
        {
            QelTimerManagerExecute(&timers, 0);
            bool moved = aliceSession.PumpOne();
            moved = bobSession.PumpOne() || moved;
            if (!moved)
                break;
        }
        QelTimerManagerExecute(&timers, 0);
    }
    void Advance(QelTime by)
    {
        const QelTime end = QelTimeGetCurrentMonotonicTime() + by;
        for (;;)
        {
            Settle();
            const QelTime next = QelTimerManagerExecute(&timers, 0);
            if (next > end)
                break;
            if (next > QelTimeGetCurrentMonotonicTime())
                QelTimeSetManualMonotonicTimeForTesting(next);
        }
        QelTimeSetManualMonotonicTimeForTesting(end);
        Settle();
    }
};

// The results of the replies in a packet, in order.
inline std::vector<int> Results(const std::string& packet)
{
    static const std::regex reply("<reply[^>]*result=\"(\\d+)\"");
    std::vector<int> results;
    for (auto it = std::sregex_iterator(packet.begin(), packet.end(), reply);
         it != std::sregex_iterator(); ++it)
        results.push_back(std::stoi((*it)[1]));
    return results;
}

// The transaction id of the last request a session sent.
inline unsigned LastRequestId(const viztest::ScriptedSession& s)
{
    static const std::regex request("<request transactionId=\"(\\d+)\"");
    std::smatch m;
    EXPECT_FALSE(s.sent.empty());
    if (s.sent.empty() || !std::regex_search(s.sent.back(), m, request))
        return 0;
    return static_cast<unsigned>(std::stoul(m[1]));
}

// A command of dialog local (and remote, unless negative).
inline std::string Command(unsigned local, int remote, const std::string& body)
{
    return "<command><dialogId><local>" + std::to_string(local) + "</local>" +
           (remote >= 0 ? "<remote>" + std::to_string(remote) + "</remote>" : "") + "</dialogId>" +
           body + "</command>";
}

// A commands document from ravu:peer.
inline std::string Commands(const std::string& attributes, const std::string& commands)
{
    return "<commands" + attributes + "><from>ravu:peer</from>" + commands + "</commands>";
}

// The client membership behind its interface.
inline QelVizeMembership* Of(QelMembership* membership)
{
    return reinterpret_cast<QelVizeMembership*>(reinterpret_cast<char*>(membership->owner) -
                                                offsetof(QelVizeMembership, owner));
}

// A packet from ravu:peer;tag=P to bob carrying one request.
inline std::string RequestPacket(unsigned id, const std::string& body)
{
    return "<packet srcUri=\"ravu:peer;tag=P\" dstUri=\"ravu:bob\" version=\"2\">"
           "<request transactionId=\"" +
           std::to_string(id) + "\">" + body + "</request></packet>";
}

} // namespace viztest

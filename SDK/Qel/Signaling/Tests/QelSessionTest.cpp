/*
 * Checks that every session and session handler call made here lands in the matching entry of a
 * function table, with its arguments and result intact. The table entries write their slot number,
 * the objects and the rendered arguments into one global recorder, which the tests reset before
 * each call and compare after it. Most pointer arguments are made-up addresses that are compared
 * and printed but must not be dereferenced. Two further tests check the terminate reason texts and
 * that reference counting across threads runs the destroy callback exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SDK/Qel/Os/QelInit.h"
#include "QelSession.h"

namespace
{

// What the last table entry saw: its slot and its arguments, rendered.
struct Recorder
{
    // No slot has the number -1, so a dispatch that reaches no entry fails the comparison instead
    // of passing for slot 0.
    int slot = -1;
    QelSession* session = nullptr;
    QelSessionHandler* handler = nullptr;
    std::string args;
};
// Global because the table entries are lambdas without captures, turned into plain function
// pointers, and have no other place to write. It has no lock: the threaded test only adds and
// removes references and calls no table entry.
Recorder g_seen;

// The slot is a template argument, so an entry can name its number without capturing anything. The
// handler field is left alone here; HandlerHit fills it for the other table.
template <int Slot> void Hit(QelSession* session, std::string args = "")
{
    g_seen.slot = Slot;
    g_seen.session = session;
    g_seen.args = std::move(args);
}

// The addresses are distinct and not null, so a swapped or dropped pointer changes the rendered
// text. No object lives at them, so they suit only code that passes pointers on unread.
const QelSessionCapabilities* const kCaps = reinterpret_cast<QelSessionCapabilities*>(0x1000);
const QelUri* const kUri = reinterpret_cast<QelUri*>(0x2000);
const QelVector_QelIdentity* const kIds = reinterpret_cast<QelVector_QelIdentity*>(0x3000);
// Serves four of the getters, so for those the slot number alone tells one dispatch from another.
QelString* const kString = reinterpret_cast<QelString*>(0x4000);
const QelVector_QelString* const kList = reinterpret_cast<QelVector_QelString*>(0x5000);
const QelShowParameters* const kShow = reinterpret_cast<QelShowParameters*>(0x6000);
void* const kData = reinterpret_cast<void*>(0x7000);
// Does nothing, because only its address matters: slot 19 compares the callback it receives with
// this function.
void Completion(QelSession*, void*, bool) {}

// Renders the address as a decimal number, so kCaps at 0x1000 becomes "4096". Expected and
// recorded arguments both go through here and can be compared as strings.
std::string P(const void* p)
{
    return std::to_string(reinterpret_cast<uintptr_t>(p));
}

// The 20 distinct stand-ins: each records its own slot number; those with a
// result answer true so a dispatch that drops the result shows.
QelSessionPlugIn MakeTable()
{
    // The position of each lambda is what is under test: the constructor must store the first as
    // slot 0 and the last as slot 19. In "return Hit<2>(...), true" the comma operator records the
    // call first and then yields the result.
    QelSessionPlugIn t;
    QelSessionPlugInConstruct(
        &t, [](QelSession* s, const QelSessionCapabilities* c) { Hit<0>(s, P(c)); },
        [](QelSession* s, const char* n) { Hit<1>(s, n); },
        [](QelSession* s, const QelUri* u) { return Hit<2>(s, P(u)), true; },
        [](QelSession* s, const QelVector_QelIdentity* i) { Hit<3>(s, P(i)); },
        [](QelSession* s, const char* e) { Hit<4>(s, e); },
        [](QelSession* s, QelSessionCapabilities* c) { return Hit<5>(s, P(c)), true; },
        [](QelSession* s, QelString* o) { return Hit<6>(s, P(o)), true; },
        [](QelSession* s, QelString* o) { return Hit<7>(s, P(o)), true; },
        [](QelSession* s, QelString* o) { return Hit<8>(s, P(o)), true; },
        [](QelSession* s, QelVector_QelIdentity* i) { return Hit<9>(s, P(i)), true; },
        [](QelSession* s, QelString* o) { return Hit<10>(s, P(o)), true; },
        [](QelSession* s, const QelVector_QelString* l) { return Hit<11>(s, P(l)), true; },
        [](QelSession* s) { return Hit<12>(s), true; },
        [](QelSession* s) { return Hit<13>(s), true; }, [](QelSession* s) { Hit<14>(s); },
        [](QelSession* s, bool a) { return Hit<15>(s, a ? "1" : "0"), true; },
        [](QelSession* s, uint32_t id, const QelShowParameters* p)
        { return Hit<16>(s, std::to_string(id) + "," + P(p)), true; },
        [](QelSession* s, uint32_t id) { return Hit<17>(s, std::to_string(id)), true; },
        [](QelSession* s, const char* pr, const char* c, uint32_t n)
        { return Hit<18>(s, std::string(pr) + "," + c + "," + std::to_string(n)), true; },
        [](QelSession* s, const char* pr, const char* c, uint32_t n,
           QelSessionSendMessageCallback cb, void* d)
        {
            // The callback renders as "cb" only when it is the very function that was passed, so a
            // lost or swapped one shows as "?" in the text.
            return Hit<19>(s, std::string(pr) + "," + c + "," + std::to_string(n) + "," +
                                  (cb == Completion ? "cb" : "?") + "," + P(d)),
                   true;
        });
    return t;
}

struct DispatchCase
{
    const char* name;
    int slot;
    std::function<bool(QelSession*)> call; // the dispatch's result, true for void ones
    // Expected text of the arguments in call order, joined by commas: integers in decimal, bools
    // as 1 or 0, made-up pointers through P.
    std::string args;
};

TEST(SessionTest, EveryDispatchReachesItsOwnSlot)
{
    const QelSessionPlugIn table = MakeTable();
    QelReferenceCountedObject object;
    // No destroy callback is needed, since this test never drops the reference and both structs
    // live on its stack.
    QelReferenceCountedObjectConstruct(&object, nullptr);
    QelSession session;
    QelSessionConstructBase(&session, &object, &table);
    // The session is uninitialised stack memory before the base construct, so a null here means
    // that construct cleared the field.
    EXPECT_EQ(nullptr, QelSessionGetUserData(&session));

    // Calls without a result are written as "call, true", so for them only the recorder can reveal
    // a miss. For the others the true has to travel back from the table entry through the
    // dispatch.
    const DispatchCase cases[] = {
        {"SetLocalCapabilities", 0,
         [](QelSession* s) { return QelSessionSetLocalCapabilities(s, kCaps), true; }, P(kCaps)},
        {"SetLocalDisplayName", 1,
         [](QelSession* s) { return QelSessionSetLocalDisplayName(s, "Alice"), true; }, "Alice"},
        {"SetLocalUri", 2, [](QelSession* s) { return QelSessionSetLocalUri(s, kUri); }, P(kUri)},
        {"SetLocalIdentity", 3,
         [](QelSession* s) { return QelSessionSetLocalIdentity(s, kIds), true; }, P(kIds)},
        {"SetLocalEndpointId", 4,
         [](QelSession* s) { return QelSessionSetLocalEndpointId(s, "ep"), true; }, "ep"},
        {"GetRemoteCapabilities", 5,
         [](QelSession* s)
         { return QelSessionGetRemoteCapabilities(s, const_cast<QelSessionCapabilities*>(kCaps)); },
         P(kCaps)},
        {"GetRemoteDisplayName", 6,
         [](QelSession* s) { return QelSessionGetRemoteDisplayName(s, kString); }, P(kString)},
        {"GetRemoteUri", 7, [](QelSession* s) { return QelSessionGetRemoteUri(s, kString); },
         P(kString)},
        {"GetLocalUri", 8, [](QelSession* s) { return QelSessionGetLocalUri(s, kString); },
         P(kString)},
        {"GetRemoteIdentity", 9,
         [](QelSession* s)
         { return QelSessionGetRemoteIdentity(s, const_cast<QelVector_QelIdentity*>(kIds)); },
         P(kIds)},
        {"GetRemoteEndpointId", 10,
         [](QelSession* s) { return QelSessionGetRemoteEndpointId(s, kString); }, P(kString)},
        {"Initiate", 11, [](QelSession* s) { return QelSessionInitiate(s, kList); }, P(kList)},
        {"Accept", 12, [](QelSession* s) { return QelSessionAccept(s); }, ""},
        {"Terminate", 13, [](QelSession* s) { return QelSessionTerminate(s); }, ""},
        {"Stop", 14, [](QelSession* s) { return QelSessionStop(s), true; }, ""},
        {"AcceptUpdate", 15, [](QelSession* s) { return QelSessionAcceptUpdate(s, false); }, "0"},
        {"ShowSource", 16, [](QelSession* s) { return QelSessionShowSource(s, 7, kShow); },
         "7," + P(kShow)},
        {"HideSource", 17, [](QelSession* s) { return QelSessionHideSource(s, 8); }, "8"},
        {"SendMessage", 18,
         [](QelSession* s) { return QelSessionSendMessage(s, "Camera", "pan", 3); },
         "Camera,pan,3"},
        {"SendMessageEx", 19,
         [](QelSession* s)
         { return QelSessionSendMessageEx(s, "VIZE", "<x/>", 4, Completion, kData); },
         "VIZE,<x/>,4,cb," + P(kData)},
    };
    // Ties the rows to the 20 entries that MakeTable fills, so a row cannot be dropped unnoticed.
    // A new table entry needs a lambda, a row and a new count here.
    ASSERT_EQ(20u, std::size(cases));
    for (const DispatchCase& c : cases)
    {
        // Wipes what the previous row recorded; otherwise a dispatch that calls nothing would be
        // judged on old values.
        g_seen = Recorder{};
        EXPECT_TRUE(c.call(&session)) << c.name;
        EXPECT_EQ(c.slot, g_seen.slot) << c.name;
        EXPECT_EQ(&session, g_seen.session) << c.name;
        EXPECT_EQ(c.args, g_seen.args) << c.name;
    }
}

// Works as Hit does but also notes the handler, so that a dispatch passing on the wrong handler
// shows.
template <int Slot>
void HandlerHit(QelSessionHandler* handler, QelSession* session, std::string args = "")
{
    g_seen.slot = Slot;
    g_seen.handler = handler;
    g_seen.session = session;
    g_seen.args = std::move(args);
}

TEST(SessionTest, EveryHandlerDispatchReachesItsOwnCallback)
{
    // Filled as an aggregate, so the lambdas must follow the member order of the struct, and their
    // slot numbers 0 to 8 are those positions.
    QelSessionHandlerPlugIn table = {
        [](QelSessionHandler* h, QelSession* s, bool focus, const QelVector_QelString* l)
        {
            HandlerHit<0>(h, s, std::string(focus ? "1," : "0,") + P(l));
            // The value is neither 0 nor 1, so a result that is dropped or squeezed into a bool on
            // its way back fails the check for 5 below. Writing int32_t sets the lambda's return
            // type, which has to match the table's function pointer.
            return int32_t{5};
        },
        [](QelSessionHandler* h, QelSession* s) { HandlerHit<1>(h, s); },
        [](QelSessionHandler* h, QelSession* s, QelSessionTerminateReason r)
        { HandlerHit<2>(h, s, std::to_string(r)); },
        [](QelSessionHandler* h, QelSession* s) { HandlerHit<3>(h, s); },
        [](QelSessionHandler* h, QelSession* s, bool o) { HandlerHit<4>(h, s, o ? "1" : "0"); },
        [](QelSessionHandler* h, QelSession* s, bool a) { HandlerHit<5>(h, s, a ? "1" : "0"); },
        [](QelSessionHandler* h, QelSession* s, uint32_t id, const QelShowParameters* p)
        { HandlerHit<6>(h, s, std::to_string(id) + "," + P(p)); },
        [](QelSessionHandler* h, QelSession* s, uint32_t id)
        { HandlerHit<7>(h, s, std::to_string(id)); },
        [](QelSessionHandler* h, QelSession* s, const char* pr, const char* c, QelSizeT n)
        {
            HandlerHit<8>(h, s, std::string(pr) + "," + c + "," + std::to_string(n));
            return true;
        },
    };
    QelSessionHandler handler;
    QelSessionHandlerConstructBase(&handler, &table);
    // Another made-up address: the handler dispatch has only to pass it on, and reading through it
    // would fault.
    QelSession* session = reinterpret_cast<QelSession*>(0x8000);

    struct Case
    {
        int slot;
        // Takes no arguments and gives no result, because the lambdas capture the handler and
        // session by reference and check any returned value themselves.
        std::function<void()> call;
        std::string args;
    };
    const Case cases[] = {
        {0, [&] { EXPECT_EQ(5, QelSessionHandlerInitiated(&handler, session, true, kList)); },
         "1," + P(kList)},
        {1, [&] { QelSessionHandlerAccepted(&handler, session); }, ""},
        {2,
         [&] {
             // The reason is recorded as its number, 7, which is also the position of "session
             // expired" in the text table of the next test.
             QelSessionHandlerTerminated(&handler, session,
                                         QEL_SESSION_TERMINATE_REASON_SESSION_EXPIRED);
         },
         "7"},
        {3, [&] { QelSessionHandlerTerminateCompleted(&handler, session); }, ""},
        {4, [&] { QelSessionHandlerRemoteUpdated(&handler, session, true); }, "1"},
        {5, [&] { QelSessionHandlerLocalUpdateAccepted(&handler, session, false); }, "0"},
        {6, [&] { QelSessionHandlerShowLocalSource(&handler, session, 3, kShow); },
         "3," + P(kShow)},
        {7, [&] { QelSessionHandlerHideLocalSource(&handler, session, 4); }, "4"},
        {8,
         [&]
         { EXPECT_TRUE(QelSessionHandlerProcessMessage(&handler, session, "Camera", "zoom", 4)); },
         "Camera,zoom,4"},
    };
    for (const Case& c : cases)
    {
        g_seen = Recorder{};
        c.call();
        EXPECT_EQ(c.slot, g_seen.slot);
        EXPECT_EQ(&handler, g_seen.handler) << c.slot;
        EXPECT_EQ(session, g_seen.session) << c.slot;
        EXPECT_EQ(c.args, g_seen.args) << c.slot;
    }
}

TEST(SessionTest, TerminateReasonTexts)
{
    // Indexed by the reason's numeric value, so the order matters. The loop runs up to
    // QEL_SESSION_TERMINATE_REASON_MAX, so a new reason needs its text added here at the same
    // position.
    const char* expected[] = {"connection failure", "no response",        "protocol violation",
                              "unauthorized",       "remote busy",        "remote rejected",
                              "remote terminated",  "session expired",    "misc local error",
                              "misc remote error",  "terminate completed"};
    for (int i = 0; i < QEL_SESSION_TERMINATE_REASON_MAX; ++i)
        EXPECT_STREQ(expected[i], QelSessionTerminateReasonStr[i]);
}

// An implementation embedding its session: the destroy callback counts.
struct CountedSession
{
    // Has to stay the first member: DestroyCounted casts a pointer to this object straight to the
    // whole struct, which works only while both start at the same address.
    QelReferenceCountedObject object;
    QelSession session;
    std::atomic<int> destroyed{0};
};

// Runs on whichever thread drops the last reference, hence the atomic counter. It frees nothing,
// because the struct is a local of the test, so a second destruction would show as a count of 2
// rather than as a crash.
int32_t DestroyCounted(QelReferenceCountedObject* object)
{
    CountedSession* s = reinterpret_cast<CountedSession*>(object);
    s->destroyed.fetch_add(1);
    return 0;
}

TEST(SessionTest, LastRemoveReferenceDestroysExactlyOnceAcrossThreads)
{
    const QelSessionPlugIn table = MakeTable();
    // Which thread lets go last depends on scheduling, so the race is repeated with a fresh object
    // each round.
    for (int round = 0; round < 20; ++round)
    {
        CountedSession impl;
        // The count starts at the creator's single reference. The main thread adds 4, the threads
        // add 4 times 200, and 4 times 201 plus 1 are removed: 1 + 804 - 805 is 0, reached only by
        // the very last removal.
        QelReferenceCountedObjectConstruct(&impl.object, DestroyCounted);
        QelSessionConstructBase(&impl.session, &impl.object, &table);

        constexpr int kThreads = 4, kTimes = 200;
        // Holds the threads back until all of them have been started, so that their loops overlap
        // with each other and with the creator's removal.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            // Each thread takes its references before the creator lets go,
            // as an owner would, then drops them while the others run.
            QelSessionAddReference(&impl.session);
            threads.emplace_back(
                [&]
                {
                    while (!go.load())
                        std::this_thread::yield();
                    for (int i = 0; i < kTimes; ++i)
                    {
                        // The count cannot reach zero inside this loop, since the reference taken
                        // on this thread's behalf is dropped only after it.
                        QelSessionAddReference(&impl.session);
                        QelSessionRemoveReference(&impl.session);
                    }
                    QelSessionRemoveReference(&impl.session);
                });
        }
        go.store(true);
        QelSessionRemoveReference(&impl.session); // the creator's reference
        // Joining has to come before the count is read and before impl leaves scope, because the
        // threads use impl and go by reference.
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(1, impl.destroyed.load()) << "round " << round;
    }
}

} // namespace

// The portal directory caches and their thread, against a portal that
// answers the directory searches from its own request thread: a generated
// directory of 100 members (every tenth cannot join meetings, every tenth
// from the fifth is a room of the user), five of them in the user's
// contacts, and three rooms of the user; pages can be held back, failed or
// falsified.
#include "AppLogic.h"
#include "AppLogicTesting.h"
#include "AppPortal.h"
#include "AppPortalCache.h"
#include "AppPortalClientTesting.h"
#include "ClientTestSupport.h"
#include "PortalCacheTestSupport.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "ZeltoClient.h"
#include "ZeltoClientTesting.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using client_test::OutEvent;
using client_test::OutEventRecorder;
using client_test::StartClientLibraryForTest;
using client_test::StopClientLibraryForTest;
using portal_cache_test::Activity;
using portal_cache_test::Word;

// The tests that check that nothing else was sent count the events with this code, as it covers
// cache answers of every type.
constexpr int32_t kCacheEvent = ZELTO_CLIENT_PRIVATE_OUT_EVENT_PORTAL_DATA_CACHE;

// The number alone decides each property, so a test can work out the expected entry from an index.
// Member(14) is "m014", "Member 014", may join meetings and is owned by "me"; Member(19) has no
// owner and cannot join.
ZeltoClientAccountData_ Member(int i)
{
    ZeltoClientAccountData_ a{};
    std::snprintf(a.entityID, sizeof a.entityID, "m%03d", i);
    std::snprintf(a.displayName, sizeof a.displayName, "Member %03d", i);
    a.entityType = 1;
    // False for 9, 19, 29 and so on. The expected index lists of the filter test depend on this
    // and on the owner rule below.
    a.canJoinMeeting = i % 10 != 9;
    if (i % 10 == 4)
        std::strcpy(a.ownerID, "me");
    return a;
}

// What the page asked the portal.
struct Asked
{
    uint32_t type;
    uint32_t start;
    uint32_t count;
    std::string text;
};

// A directory search as the fake portal reads it from the request.
struct Search
{
    // The request is copied field by field into this record, so the portal thread does not need
    // the caller's input once the handler has returned.
    uint32_t typeRequest = 0;
    uint32_t requestId = 0;
    uint32_t start = 0;
    uint32_t pageSize = 0;
    char searchText[128] = {};
};

// The portal's answers, each on the portal's own thread like a request
// thread's.
class FakePortal
{
  public:
    // The thread starts last, because it reads the three lists without the lock. They must be
    // complete by then and must not change afterwards.
    FakePortal()
    {
        for (int i = 0; i < 100; ++i)
            directory_.push_back(Member(i));
        // These are the same records as in the directory, so their entity ids match and the cache
        // can mark directory entries 1, 3, 5, 20 and 40 as contacts.
        for (int i : {1, 3, 5, 20, 40})
            contacts_.push_back(Member(i));
        ZeltoClientAccountData_ room = Member(200);
        room.entityType = 2;
        // One ordinary member stands between two entries of type 2, so a test can see the cache
        // put the member first.
        rooms_ = {room, Member(201), room};
        // Turns the copied id "m200" into "m202", so the three ids differ. The display name of the
        // copy stays "Member 200".
        rooms_[2].entityID[3] = '2';
        thread_ = std::thread([this] { Run(); });
    }
    // Sets the flag under the lock and wakes both kinds of waiter: the portal thread and a caller
    // kept in the handler. Requests still queued at this point are dropped without an answer.
    ~FakePortal()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            hold_ = false;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Runs on the thread that makes the request. It only records and queues the search; the answer
    // comes later from the portal thread through the callback.
    static void Handler(AppLogic* logic, const ZeltoClientSoapRequestInput_* in,
                        ZeltoClientSoapCallback callback, void* self)
    {
        auto* portal = static_cast<FakePortal*>(self);
        Search r;
        r.typeRequest = in->typeRequest;
        r.requestId = static_cast<uint32_t>(in->requestId);
        r.start = static_cast<uint32_t>(in->start);
        r.pageSize = static_cast<uint32_t>(in->pageSize);
        // Copies the full 128 bytes whatever the length of the text, so the last byte is set to
        // zero to make sure the later conversion to a string ends.
        std::memcpy(r.searchText, in->text, sizeof r.searchText);
        r.searchText[sizeof r.searchText - 1] = '\0';
        {
            std::unique_lock<std::mutex> lock(portal->mutex_);
            // Recorded on arrival and not on answer, so a test can see a search that is still held
            // back.
            portal->asked_.push_back({r.typeRequest, r.start, r.pageSize, r.searchText});
            portal->pending_.push_back({logic, r, callback});
            // A portal that keeps the caller (the cache thread) waiting.
            portal->wake_.notify_all();
            // Waiting releases the mutex, so the portal thread and the test can go on while this
            // caller is kept here. The stop flag ends the wait too, otherwise the caller would
            // stay here when the portal goes away.
            portal->wake_.wait(lock, [portal] { return !portal->blockCaller_ || portal->stop_; });
        }
    }
    // Only keeps the portal thread from taking the next request. An answer already being made is
    // still delivered, and handlers still queue new searches meanwhile.
    void Hold(bool hold)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_ = hold;
        }
        wake_.notify_all();
    }
    // Differs from holding the answers: here the thread that asks does not get out of its request,
    // so it can do no other work either.
    void BlockCaller(bool block)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blockCaller_ = block;
        }
        wake_.notify_all();
    }
    // Changes the next answer.
    void Tamper(std::function<void(ZeltoClientSoapSearch_*)> change)
    {
        // The change applies to one answer only, whichever cache asked for it, and a second call
        // before that answer replaces the first. Set it just before the command whose page it is
        // meant for.
        std::lock_guard<std::mutex> lock(mutex_);
        tamper_ = std::move(change);
    }
    void SetDelay(std::chrono::microseconds delay)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay_ = delay;
    }
    std::vector<Asked> AskedSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    // True only when nothing is queued and the last callback has returned. The busy flag is set in
    // the same locked step that takes a request off the queue, so there is no moment at which a
    // request is in neither place.
    bool Idle()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.empty() && !busy_;
    }

  private:
    struct Pending
    {
        AppLogic* logic;
        Search request;
        ZeltoClientSoapCallback callback;
    };
    // Answers one request at a time in order of arrival. The lock is held while the shared state
    // is read and given up while the answer is made and delivered.
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;)
        {
            // The stop flag is tested first and overrides a hold. A hold leaves the requests in
            // the queue, and releasing it lets them go in their old order.
            wake_.wait(lock, [this] { return stop_ || (!hold_ && !pending_.empty()); });
            if (stop_)
                return;
            Pending p = pending_.front();
            pending_.pop_front();
            busy_ = true;
            auto tamper = std::move(tamper_);
            // A moved-from function object has no specified content, so it is emptied explicitly.
            // Otherwise the change might be applied to a later page as well.
            tamper_ = nullptr;
            const auto delay = delay_;
            // The delay and the callback run without the lock, so handlers, the switches and the
            // idle check are not blocked while the cache code works on the answer.
            lock.unlock();
            if (delay.count())
                std::this_thread::sleep_for(delay);
            ZeltoClientSoapSearch_ answer = Answer(p.request);
            if (tamper)
                tamper(&answer);
            p.callback(p.logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, &answer, sizeof answer);
            lock.lock();
            busy_ = false;
        }
    }
    // Cuts a page out of the list the request type selects and reports the size of the whole list
    // as total. A search from 96 for 32 entries gives four, 96 to 99, with total 100; a start past
    // the end gives an empty success. The search text plays no part.
    ZeltoClientSoapSearch_ Answer(const Search& r)
    {
        ZeltoClientSoapSearch_ a{};
        const std::vector<ZeltoClientAccountData_>* list = &directory_;
        a.head.typeRequest = r.typeRequest;
        if (r.typeRequest == 16 || r.typeRequest == 17)
            list = &contacts_;
        if (r.typeRequest == 14)
        {
            list = &rooms_;
            // A search of type 14 is answered as type 13, the one case in which the answer's type
            // differs from the request's.
            a.head.typeRequest = 13;
        }
        a.head.requestId = r.requestId;
        a.head.httpStatusCode = 200;
        a.result = ZELTO_CLIENT_SOAP_RESULT_SUCCESS;
        a.total = static_cast<uint32_t>(list->size());
        a.start = r.start;
        for (uint32_t i = r.start; i < list->size() && a.numEntries < r.pageSize; ++i)
            a.account[a.numEntries++] = (*list)[i];
        return a;
    }

    std::vector<ZeltoClientAccountData_> directory_, contacts_, rooms_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> pending_;
    std::vector<Asked> asked_;
    // Guarded by the mutex like the queue, the log of searches and the switches; only the three
    // lists are read without it.
    std::function<void(ZeltoClientSoapSearch_*)> tamper_;
    std::chrono::microseconds delay_{0};
    bool hold_ = false;
    bool blockCaller_ = false;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Each test gets its own client record, event recorder and portal, and drives the cache with raw
// command records. Answers are read back from the recorder, while direct retrieves go around the
// cache thread.
class PortalCacheTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        AppLogicResetForTesting();
        ASSERT_TRUE(StartClientLibraryForTest(&logParams_, dir_.Path().c_str(), "CacheTest_"));
        logic_ = std::make_unique<AppLogic>();
        ASSERT_NE(nullptr,
                  AppLogicConstructRecordForTesting(logic_.get(), OutEventRecorder::Callback,
                                                    &events_, QelMallocAllocatorGet()));
        // The fixture constructs the two mutexes itself and destructs them itself in the teardown.
        // The cache functions need them before the first command.
        ASSERT_NE(nullptr, QelMutexConstruct(&logic_->portalCacheLock));
        ASSERT_NE(nullptr, QelMutexConstruct(&logic_->threadRegistry.lock));
        portal_ = std::make_unique<FakePortal>();
        // Must be in place before any command, because the first start already sends a search.
        AppPortalSetRequestHandlerForTesting(FakePortal::Handler, portal_.get());
        AppLogicSetEventObserverForTesting(
            [](uint32_t source, uint32_t code, const void*, uint32_t, void* self)
            {
                if (source == EVENT_SOURCE_INTERNAL &&
                    code == APP_INTERNALEVENT_PORTALDATACACHE_THREADEND)
                    ++static_cast<PortalCacheTest*>(self)->threadEnds_;
            },
            this);
    }
    // The order matters: the cache thread is let go and stopped first, then the hooks are removed
    // and the portal thread is joined. Only then do the mutexes and the client record go, because
    // a late portal callback still uses the record.
    void TearDown() override
    {
        // A cache thread still kept inside the portal's handler could not end, so it is released
        // before the stop.
        portal_->BlockCaller(false);
        portal_->Hold(false);
        PortalDataCacheThreadStop(logic_.get());
        AppLogicSetEventObserverForTesting(nullptr, nullptr);
        AppPortalSetRequestHandlerForTesting(nullptr, nullptr);
        portal_.reset();
        // A cache thread that was not taken off the registry would show here, in every test.
        EXPECT_EQ(0u, logic_->threadRegistry.count);
        QelMutexDestruct(&logic_->threadRegistry.lock);
        QelMutexDestruct(&logic_->portalCacheLock);
        AppLogicDestructRecordForTesting(logic_.get());
        StopClientLibraryForTest(true);
        AppLogicResetForTesting();
    }

    void Command(const void* command, uint32_t size)
    {
        PortalDataCacheProcessEvent(logic_.get(), command, size);
    }
    void Start(uint32_t cacheId, uint32_t requestId, const char* text = "")
    {
        PortalDataCacheStartCommand_ c{};
        c.type = PORTAL_DATA_CACHE_START;
        c.requestId = requestId;
        c.cacheId = cacheId;
        // The record is zeroed and one byte is left out of the copy, so a text that is too long is
        // cut but still terminated.
        std::strncpy(c.searchText, text, sizeof c.searchText - 1);
        Command(&c, sizeof c);
    }
    // Direction 1 moves the window towards higher indexes and 2 towards lower ones.
    void Shift(uint32_t cacheId, uint32_t requestId, uint32_t direction, uint32_t count)
    {
        PortalDataCacheShiftCommand_ c{PORTAL_DATA_CACHE_SHIFT, requestId, cacheId, direction,
                                       count};
        Command(&c, sizeof c);
    }
    // Picks the record layout by command type. Refresh has the request id before the cache id and
    // pause and resume have them the other way round; the remaining types carry no request id, so
    // the argument is ignored for them.
    void Simple(uint32_t type, uint32_t cacheId, uint32_t requestId = 0)
    {
        if (type == PORTAL_DATA_CACHE_REFRESH)
        {
            PortalDataCacheRefreshCommand_ c{type, requestId, cacheId};
            return Command(&c, sizeof c);
        }
        if (type == PORTAL_DATA_CACHE_PAUSE || type == PORTAL_DATA_CACHE_RESUME)
        {
            PortalDataCachePauseCommand_ c{type, cacheId, requestId};
            return Command(&c, sizeof c);
        }
        PortalDataCacheCacheIdCommand_ c{type, cacheId};
        Command(&c, sizeof c);
    }
    // The answers of one type (and request id when given), waiting for n.
    std::vector<OutEvent> Answers(uint32_t type, size_t n = 1,
                                  std::optional<uint32_t> requestId = std::nullopt,
                                  int timeoutMs = 3000)
    {
        return portal_cache_test::CacheAnswers(events_, type, n, requestId, timeoutMs);
    }
    // Waits until the portal answered everything and the cache thread
    // handled it: a retrieve through the thread comes back after it.
    void Settle()
    {
        // Gives up after 600 waits of 5 ms, about three seconds, so a portal still held back slows
        // the test down but does not hang it.
        for (int i = 0; i < 600 && !portal_->Idle(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        PortalDataCacheRetrieveCommand_ c{};
        c.type = PORTAL_DATA_CACHE_RETRIEVE;
        // A new id for each call, so the answer to an earlier settling retrieve cannot be taken
        // for this one.
        c.requestId = ++settleId_;
        Command(&c, sizeof c);
        Answers(PORTAL_DATA_CACHE_RETRIEVE, 1, c.requestId);
    }
    // Reads the cache on the calling thread without going through the command queue, so it shows
    // what is held at this moment, even while the cache thread is busy. It expects result 1 and is
    // therefore only for cache ids that can be retrieved.
    ZeltoClientPrivateOutEventPortalCache_ Retrieve(uint32_t cacheId, uint32_t start,
                                                    uint32_t count)
    {
        auto record = std::make_unique<ZeltoClientPrivateOutEventPortalCache_>();
        std::memset(record.get(), 0, sizeof *record);
        record->cacheId = cacheId;
        record->start = start;
        record->count = count;
        record->requestId = 77;
        EXPECT_EQ(1, PortalDataCacheRetrieveUserData(logic_.get(), record.get()));
        return *record;
    }
    // A retrieve through the thread, with filters.
    ZeltoClientPrivateOutEventPortalCache_ RetrieveFiltered(uint32_t start, uint32_t count,
                                                            uint8_t cannotJoin, uint8_t contacts,
                                                            uint8_t rooms)
    {
        PortalDataCacheRetrieveCommand_ c{};
        c.type = PORTAL_DATA_CACHE_RETRIEVE;
        c.cacheId = 0;
        // Shares the counter with the settling retrieves but lies 5000 higher, so the first ids
        // are around 6001 and the two ranges stay apart in these tests.
        c.requestId = 5000 + ++settleId_;
        c.skipCannotJoin = cannotJoin;
        c.skipMyContacts = contacts;
        c.skipMyRooms = rooms;
        c.start = start;
        c.count = count;
        Command(&c, sizeof c);
        // Stays all zero when no answer arrives, so the caller's checks then fail on a count of 0
        // and not on undefined data.
        ZeltoClientPrivateOutEventPortalCache_ out{};
        std::vector<OutEvent> got = Answers(PORTAL_DATA_CACHE_RETRIEVE, 1, c.requestId);
        EXPECT_EQ(1u, got.size());
        if (!got.empty())
        {
            EXPECT_EQ(sizeof out, got[0].bytes.size());
            std::memcpy(&out, got[0].bytes.data(), sizeof out);
        }
        return out;
    }
    // A second call in the same test needs another request id or cleared events, otherwise the
    // earlier completion would satisfy the wait at once.
    void FillAllContacts(uint32_t requestId = 7)
    {
        Start(PORTAL_DATA_CACHE_ALL_CONTACTS, requestId);
        // A fatal failure here leaves only this helper and not the test that called it.
        ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, requestId).size());
    }

    client_test::TempDir dir_;
    ZeltoClientLogParams_ logParams_{};
    std::unique_ptr<AppLogic> logic_;
    OutEventRecorder events_;
    std::unique_ptr<FakePortal> portal_;
    std::atomic<int> threadEnds_{0};
    // Starts above the request ids written out in the tests, so counted ids do not meet them.
    uint32_t settleId_ = 1000;
};

TEST_F(PortalCacheTest, FillRetrieveAndSummary)
{
    // Before any start.
    PortalDataCacheSummary_ summary{};
    summary.cacheId = PORTAL_DATA_CACHE_MY_ROOMS;
    EXPECT_EQ(1, PortalDataCacheRetrieveCacheSummay(logic_.get(), &summary));
    // State 1 stands for a cache that was never started; its window size of 32 is already
    // reported.
    EXPECT_EQ(1u, summary.state);
    EXPECT_EQ(32u, summary.max);
    EXPECT_EQ(0u, summary.cacheRec);
    // An unknown cache id gives 2 from the function.
    summary.cacheId = 5;
    EXPECT_EQ(2, PortalDataCacheRetrieveCacheSummay(logic_.get(), &summary));

    FillAllContacts();
    std::vector<OutEvent> starts = Answers(PORTAL_DATA_CACHE_START, 1, 7u);
    ASSERT_EQ(1u, starts.size());
    PortalDataCacheStartAnswer_ start{};
    ASSERT_EQ(sizeof start, starts[0].bytes.size());
    std::memcpy(&start, starts[0].bytes.data(), sizeof start);
    EXPECT_EQ(1u, start.result);
    EXPECT_EQ(0u, start.cacheId);
    EXPECT_EQ(32u, start.window.max);
    EXPECT_EQ(100u, start.window.portalRec);
    EXPECT_EQ(32u, start.window.cacheRec);
    // The window holds 32 of the 100 entries, and both ends are inclusive: 0 to 31.
    EXPECT_EQ(0u, start.window.oldestIndex);
    EXPECT_EQ(31u, start.window.newestIndex);
    const PortalDataCacheActivityAnswer_ complete =
        Activity(Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, 7u)[0]);
    EXPECT_EQ(1u, complete.result);
    EXPECT_EQ(36u, Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE)[0].bytes.size());
    // One search of 32 from 0, sorted by name.
    std::vector<Asked> asked = portal_->AskedSoFar();
    // The page size equals the window size, so a single search fills the window.
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(12u, asked[0].type);
    EXPECT_EQ(0u, asked[0].start);
    EXPECT_EQ(32u, asked[0].count);

    // At most 50 of what is held; from 5 the entries 5, 6, ...
    ZeltoClientPrivateOutEventPortalCache_ r = Retrieve(0, 0, 80);
    // Only 32 entries are held, so this request for 80 is limited by the window before the limit
    // of 50 matters.
    EXPECT_EQ(32u, r.count);
    EXPECT_EQ(3u, r.syncState);
    EXPECT_EQ(100u, r.portalRec);
    r = Retrieve(0, 5, 10);
    ASSERT_EQ(10u, r.count);
    for (uint32_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(5 + i, r.slot[i].absoluteIndex);
        EXPECT_EQ(Member(5 + i).displayName, std::string(r.slot[i].entry.displayName));
    }
    // A start beyond the newest entry, 31, gives nothing. A start before the oldest entry is moved
    // up instead, as the shift test shows.
    EXPECT_EQ(0u, Retrieve(0, 40, 10).count);
    // The other caches were never started.
    r = Retrieve(1, 0, 10);
    EXPECT_EQ(0u, r.count);
    EXPECT_EQ(1u, r.syncState);

    // Cleared first, so the values checked below must come from this call.
    summary = {};
    summary.cacheId = 0;
    EXPECT_EQ(1, PortalDataCacheRetrieveCacheSummay(logic_.get(), &summary));
    EXPECT_EQ(3u, summary.state);
    EXPECT_EQ(100u, summary.portalRec);
    EXPECT_EQ(31u, summary.newestIndex);

    // A start with the same text answers at once, without a search.
    events_.Clear();
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 8);
    EXPECT_EQ(1u, Answers(PORTAL_DATA_CACHE_START, 1, 8u).size());
    EXPECT_EQ(1u, Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, 8u).size());
    // Still only the search of the first fill.
    EXPECT_EQ(1u, portal_->AskedSoFar().size());
    // Another text starts over.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 9, "Member 01");
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, 9u).size());
    // The fake portal does not filter by text, so the check is that the text reached it.
    EXPECT_EQ("Member 01", portal_->AskedSoFar().back().text);
}

TEST_F(PortalCacheTest, ShiftsMoveTheWindow)
{
    // Backward from entry 0 is not possible.
    FillAllContacts();
    Shift(0, 20, 2, 10);
    std::vector<OutEvent> shifts = Answers(PORTAL_DATA_CACHE_SHIFT, 1, 20u);
    ASSERT_EQ(1u, shifts.size());
    EXPECT_EQ(3u, Activity(shifts[0]).result);

    // Moves 0..31 to 10..41: the ten oldest entries leave and 32 to 41 are fetched.
    Shift(0, 21, 1, 10);
    shifts = Answers(PORTAL_DATA_CACHE_SHIFT, 1, 21u);
    ASSERT_EQ(1u, shifts.size());
    PortalDataCacheActivityAnswer_ a = Activity(shifts[0]);
    EXPECT_EQ(1u, a.result);
    EXPECT_EQ(10u, a.window.oldestIndex);
    EXPECT_EQ(41u, a.window.newestIndex);
    // Start 0 lies before the window, so the answer begins at entry 10 and gives all 32 held
    // entries.
    ZeltoClientPrivateOutEventPortalCache_ r = Retrieve(0, 0, 50);
    ASSERT_EQ(32u, r.count);
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(10 + i, r.slot[i].absoluteIndex);
    EXPECT_EQ("m041", std::string(r.slot[31].entry.entityID));

    // Forward by 30 more to 40..71.
    Shift(0, 22, 1, 30);
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SHIFT, 1, 22u).size());
    r = Retrieve(0, 5, 10);
    ASSERT_EQ(10u, r.count);
    // The start that was asked for, 5, is replaced in the answer by the index actually used.
    EXPECT_EQ(40u, r.start);
    EXPECT_EQ(40u, r.slot[0].absoluteIndex);
    // Backward by 40 takes two pages (32, then 8) back to 0..31.
    Shift(0, 23, 2, 40);
    a = Activity(Answers(PORTAL_DATA_CACHE_SHIFT, 1, 23u).at(0));
    EXPECT_EQ(1u, a.result);
    EXPECT_EQ(0u, a.window.oldestIndex);
    EXPECT_EQ(31u, a.window.newestIndex);
    r = Retrieve(0, 0, 32);
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(Member(i).entityID, std::string(r.slot[i].entry.entityID)) << i;
    const std::vector<Asked> asked = portal_->AskedSoFar();
    // One search for the fill, one for each of the two forward shifts and two for the backward
    // shift.
    ASSERT_GE(asked.size(), 5u);
    // From 40..71 the first page takes 8 to 39, just before the old window, and the second takes
    // the remaining 0 to 7.
    EXPECT_EQ(8u, asked[asked.size() - 2].start);
    EXPECT_EQ(32u, asked[asked.size() - 2].count);
    EXPECT_EQ(0u, asked.back().start);
    EXPECT_EQ(8u, asked.back().count);
    // Forward beyond the directory: only what is left; none left answers 2.
    Shift(0, 24, 1, 500);
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SHIFT, 1, 24u).size());
    a = Activity(Answers(PORTAL_DATA_CACHE_SHIFT, 1, 24u)[0]);
    EXPECT_EQ(99u, a.window.newestIndex);
    Shift(0, 25, 1, 5);
    EXPECT_EQ(2u, Activity(Answers(PORTAL_DATA_CACHE_SHIFT, 1, 25u).at(0)).result);
}

TEST_F(PortalCacheTest, RefreshRangeRefreshClearAndStaleAnswers)
{
    FillAllContacts();
    // A refresh during a refresh answers 2 and the first goes on.
    portal_->Hold(true);
    Simple(PORTAL_DATA_CACHE_REFRESH, 0, 30);
    Simple(PORTAL_DATA_CACHE_REFRESH, 0, 31);
    std::vector<OutEvent> second = Answers(PORTAL_DATA_CACHE_REFRESH, 1, 31u);
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ(2u, Activity(second[0]).result);
    // The page reads the main cache meanwhile.
    EXPECT_EQ(32u, Retrieve(0, 0, 50).count);
    portal_->Hold(false);
    std::vector<OutEvent> first = Answers(PORTAL_DATA_CACHE_REFRESH, 1, 30u);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(1u, Activity(first[0]).result);
    EXPECT_EQ(31u, Activity(first[0]).window.newestIndex);

    // A range refresh rewrites the entries it names.
    portal_->Tamper(
        [](ZeltoClientSoapSearch_* page)
        {
            for (uint32_t i = 0; i < page->numEntries; ++i)
                std::strcpy(page->account[i].displayName, "Renamed");
        });
    // Names three entries from 4, so 4, 5 and 6 are rewritten. The retrieve from 3 below shows
    // them in slots 1 to 3, with untouched neighbours 3 and 7 in slots 0 and 4.
    PortalDataCacheRangeRefreshCommand_ range{PORTAL_DATA_CACHE_RANGE_REFRESH, 32, 0, 4, 3};
    Command(&range, sizeof range);
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_RANGE_REFRESH, 1, 32u).size());
    EXPECT_EQ(1u, Activity(Answers(PORTAL_DATA_CACHE_RANGE_REFRESH, 1, 32u)[0]).result);
    ZeltoClientPrivateOutEventPortalCache_ r = Retrieve(0, 3, 5);
    EXPECT_EQ("Member 003", std::string(r.slot[0].entry.displayName));
    EXPECT_EQ("Renamed", std::string(r.slot[1].entry.displayName));
    EXPECT_EQ("Renamed", std::string(r.slot[3].entry.displayName));
    EXPECT_EQ("Member 007", std::string(r.slot[4].entry.displayName));
    EXPECT_EQ(4u, r.slot[1].absoluteIndex);
    // Outside the window, or no entries: 2.
    PortalDataCacheRangeRefreshCommand_ outside{PORTAL_DATA_CACHE_RANGE_REFRESH, 33, 0, 40, 3};
    Command(&outside, sizeof outside);
    EXPECT_EQ(2u, Activity(Answers(PORTAL_DATA_CACHE_RANGE_REFRESH, 1, 33u).at(0)).result);

    // An answer carrying an older request id changes nothing.
    Settle();
    events_.Clear();
    ZeltoClientSoapSearch_ stale{};
    stale.head.typeRequest = 12;
    // The requests made so far have moved past this id. The total of 3 and the name would show in
    // the retrieve below if the page were accepted.
    stale.head.requestId = 1;
    stale.result = ZELTO_CLIENT_SOAP_RESULT_SUCCESS;
    stale.total = 3;
    stale.numEntries = 1;
    std::strcpy(stale.account[0].displayName, "Stale");
    // Called as the portal thread would call it, but from the test's own thread.
    PortalDataCacheEventCallBack(logic_.get(), ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, &stale,
                                 sizeof stale);
    Settle();
    EXPECT_EQ(1u, events_.WithCode(kCacheEvent).size()); // the settling retrieve only
    r = Retrieve(0, 0, 1);
    EXPECT_EQ("Member 000", std::string(r.slot[0].entry.displayName));
    EXPECT_EQ(100u, r.portalRec);

    // Clear empties the window and answers 1.
    Simple(PORTAL_DATA_CACHE_CLEAR, 0);
    // This answer carries no request id, so it is found by type alone: three words, with the
    // result in the last.
    std::vector<OutEvent> cleared = Answers(PORTAL_DATA_CACHE_CLEAR);
    ASSERT_EQ(1u, cleared.size());
    EXPECT_EQ(12u, cleared[0].bytes.size());
    EXPECT_EQ(1u, Word(cleared[0], 2));
    EXPECT_EQ(0u, Retrieve(0, 0, 10).count);
    Simple(PORTAL_DATA_CACHE_CLEAR, 4);
    // The first clear answer is still recorded, so the refusal for cache 4 is the second one.
    EXPECT_EQ(2u, Word(Answers(PORTAL_DATA_CACHE_CLEAR, 2).at(1), 2));
}

TEST_F(PortalCacheTest, FailedPagesAndFalsifiedPages)
{
    // The portal fails the first page: start and data-sync complete say 2.
    portal_->Tamper([](ZeltoClientSoapSearch_* page) { page->result = 1001; });
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 40);
    // A failed fill also ends with this answer, so a page that waits for it is not left hanging.
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, 40u).size());
    EXPECT_EQ(2u, Word(Answers(PORTAL_DATA_CACHE_START, 1, 40u).at(0), 2));
    EXPECT_EQ(2u, Activity(Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, 40u)[0]).result);
    // State 4 marks the failed fill, against 3 for a complete one.
    EXPECT_EQ(4u, Retrieve(0, 0, 10).syncState);

    // A page claiming start 10^6 and total -1 is placed where it was asked,
    // with a total of what it carried.
    portal_->Tamper(
        [](ZeltoClientSoapSearch_* page)
        {
            page->start = 1000000;
            page->total = static_cast<uint32_t>(-1);
            // The fake portal filled in three rooms, so entries four and five of this page are all
            // zero but still count.
            page->numEntries = 5;
        });
    Start(PORTAL_DATA_CACHE_MY_ROOMS, 41, "x");
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, 41u).size());
    ZeltoClientPrivateOutEventPortalCache_ r = Retrieve(2, 0, 50);
    // The rooms search holds three: the record claimed five.
    EXPECT_EQ(5u, r.portalRec);
    EXPECT_EQ(5u, r.cacheRec);
    // The search was for entry 0, so the page goes there and not to the claimed 1000000.
    EXPECT_EQ(0u, r.slot[0].absoluteIndex);
    // The rooms answer puts the first member first.
    EXPECT_EQ(1, r.slot[0].entry.entityType);
    EXPECT_EQ("m201", std::string(r.slot[0].entry.entityID));
    EXPECT_EQ(14u, portal_->AskedSoFar().back().type);

    // A page longer than asked: a shift of 3 takes three.
    FillAllContacts(42);
    portal_->Tamper(
        [](ZeltoClientSoapSearch_* page)
        {
            page->numEntries = 32;
            for (int i = 0; i < 32; ++i)
                page->account[i] = Member(32 + i);
        });
    // Three entries are asked for and the page brings 32. Only the first three, 32 to 34, are
    // taken and the window becomes 3..34; taking all of them would have moved the newest entry to
    // 63.
    Shift(0, 43, 1, 3);
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SHIFT, 1, 43u).size());
    PortalDataCacheActivityAnswer_ a = Activity(Answers(PORTAL_DATA_CACHE_SHIFT, 1, 43u)[0]);
    EXPECT_EQ(3u, a.window.oldestIndex);
    EXPECT_EQ(34u, a.window.newestIndex);
    EXPECT_EQ(3u, portal_->AskedSoFar().back().count);
}

TEST_F(PortalCacheTest, FiltersSkipToEntriesFurtherOn)
{
    // The user's own account: rooms owned by "me" are the user's.
    ZeltoClientAccountData_ own{};
    std::strcpy(own.entityID, "me");
    std::memcpy(logic_->accountData, &own, sizeof own);
    logic_->accountDataSaved = true;

    // The contact ids must be known before the directory is filled, because entries are marked as
    // contacts when their page comes in. Hence the settling before the fill.
    PortalDataCacheSendRequest(logic_.get(), PORTAL_DATA_CACHE_START,
                               PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID);
    Settle();
    FillAllContacts();
    // Contacts 1, 3 and 5 are among the first ten: the next ones fill in.
    ZeltoClientPrivateOutEventPortalCache_ r = RetrieveFiltered(0, 10, 0, 1, 0);
    ASSERT_EQ(10u, r.count);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < r.count; ++i)
    {
        got.push_back(r.slot[i].absoluteIndex);
        EXPECT_FALSE(r.slot[i].entry.isInMyContacts);
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 4, 6, 7, 8, 9, 10, 11, 12}), got);
    // All three filters.
    r = RetrieveFiltered(0, 10, 1, 1, 1);
    got.clear();
    for (uint32_t i = 0; i < r.count; ++i)
        got.push_back(r.slot[i].absoluteIndex);
    // Left out are contacts 1, 3 and 5, the user's rooms 4 and 14, and 9, which cannot join. Ten
    // entries are reached at 15.
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 6, 7, 8, 10, 11, 12, 13, 15}), got);
    // The walk ends at the newest entry.
    r = RetrieveFiltered(28, 10, 0, 0, 1);
    EXPECT_EQ(4u, r.count); // 28 to 31, the newest
    // Without the own entity id the rooms filter is off.
    logic_->accountDataSaved = false;
    r = RetrieveFiltered(0, 6, 0, 0, 1);
    // With the filter on, entry 4 would be skipped and this slot would hold entry 5.
    EXPECT_EQ(4u, r.slot[4].absoluteIndex);

    // A contact added later is marked in the next page.
    PortalDataCacheManageCacheRequest(logic_.get(), 1, PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID,
                                      "m000");
    PortalDataCacheManageCacheRequest(logic_.get(), 2, PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID,
                                      "m001");
    Simple(PORTAL_DATA_CACHE_REFRESH, 0, 50);
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_REFRESH, 1, 50u).size());
    r = Retrieve(0, 0, 2);
    EXPECT_TRUE(r.slot[0].entry.isInMyContacts);
    EXPECT_FALSE(r.slot[1].entry.isInMyContacts);
}

TEST_F(PortalCacheTest, PauseResumeAndStops)
{
    FillAllContacts();
    // Pause of a complete cache answers 1 and changes nothing; resume of a
    // cache that was not paused answers 2.
    Simple(PORTAL_DATA_CACHE_PAUSE, 0, 60);
    // The answer has four words: the result is the third and the request id the fourth.
    std::vector<OutEvent> pause = Answers(PORTAL_DATA_CACHE_PAUSE, 1, std::nullopt);
    ASSERT_EQ(1u, pause.size());
    EXPECT_EQ(16u, pause[0].bytes.size());
    EXPECT_EQ(1u, Word(pause[0], 2));
    EXPECT_EQ(60u, Word(pause[0], 3));
    Simple(PORTAL_DATA_CACHE_RESUME, 0, 61);
    EXPECT_EQ(2u, Word(Answers(PORTAL_DATA_CACHE_RESUME).at(0), 2));

    // Pause while the first page is on its way, then resume.
    portal_->Hold(true);
    Start(PORTAL_DATA_CACHE_MY_CONTACTS, 62);
    Simple(PORTAL_DATA_CACHE_PAUSE, 1, 63);
    EXPECT_EQ(1u, Word(Answers(PORTAL_DATA_CACHE_PAUSE, 2).at(1), 2));
    // State 2 is the paused cache, before its first page has arrived.
    EXPECT_EQ(2u, Retrieve(1, 0, 1).syncState);
    Simple(PORTAL_DATA_CACHE_RESUME, 1, 64);
    EXPECT_EQ(1u, Word(Answers(PORTAL_DATA_CACHE_RESUME, 2).at(1), 2));
    portal_->Hold(false);
    // The completion still carries the id of the start, 62, and not that of the resume.
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, 62u).size());
    // My contacts hold five: the total follows the cache.
    EXPECT_EQ(5u, Retrieve(1, 0, 10).count);

    // Stops of caches 0 to 3 end the thread after the last one.
    PortalDataCacheSendRequest(logic_.get(), PORTAL_DATA_CACHE_START, 3);
    Settle();
    for (uint32_t id = 0; id < 3; ++id)
    {
        PortalDataCacheSendRequest(logic_.get(), PORTAL_DATA_CACHE_STOP, id);
        Settle();
        EXPECT_EQ(0, threadEnds_.load()) << id;
    }
    PortalDataCacheSendRequest(logic_.get(), PORTAL_DATA_CACHE_STOP, 3);
    // The thread ends on its own time after the last stop, so the event is waited for, up to about
    // two seconds.
    for (int i = 0; i < 400 && threadEnds_ == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, threadEnds_.load());
    EXPECT_EQ(4u, Answers(PORTAL_DATA_CACHE_STOP, 4).size());
    PortalDataCacheThreadStop(logic_.get()); // as the event thread does
    EXPECT_EQ(nullptr, logic_->portalCacheThread);
    EXPECT_EQ(0u, logic_->threadRegistry.count);
    // Without a thread a command is answered 2 at once.
    Simple(PORTAL_DATA_CACHE_REFRESH, 0, 65);
    // The wait time is 0 because the calling thread gives the answer itself, before the command
    // returns.
    EXPECT_EQ(2u, Activity(Answers(PORTAL_DATA_CACHE_REFRESH, 1, 65u, 0).at(0)).result);
}

TEST_F(PortalCacheTest, FullQueueIsAnsweredByTheCaller)
{
    // The portal keeps the cache thread in its first search.
    portal_->Hold(true);
    // Holding the answers alone would leave the cache thread free to take commands. It must be
    // stuck inside its request so that nothing leaves the queue.
    portal_->BlockCaller(true);
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 70);
    // The start must have been taken off the queue first, otherwise it would use one of the ten
    // places filled below.
    for (int i = 0; i < 100 && portal_->AskedSoFar().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (uint32_t i = 0; i < 10; ++i)
        Simple(PORTAL_DATA_CACHE_PAUSE, 0, 100 + i);
    const auto before = std::chrono::steady_clock::now();
    // The ten pauses fill the queue, so this command finds no place.
    Simple(PORTAL_DATA_CACHE_REFRESH, 0, 71);
    // Three tries 10 ms apart, then the answer from this thread.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
    std::vector<OutEvent> refused = Answers(PORTAL_DATA_CACHE_REFRESH, 1, 71u, 0);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(2u, Activity(refused[0]).result);
    PortalDataCacheRetrieveCommand_ retrieve{};
    retrieve.type = PORTAL_DATA_CACHE_RETRIEVE;
    retrieve.requestId = 72;
    Command(&retrieve, sizeof retrieve);
    // All zero but the request id.
    std::vector<OutEvent> empty = Answers(0, 1, 72u, 0);
    ASSERT_EQ(1u, empty.size());
    EXPECT_EQ(58444u, empty[0].bytes.size());
    EXPECT_EQ(0u, Word(empty[0], 2));
    portal_->BlockCaller(false);
    portal_->Hold(false);
    // Commands that did get a place are kept and are all answered once the thread is free again.
    EXPECT_EQ(10u, Answers(PORTAL_DATA_CACHE_PAUSE, 10).size());
}

TEST_F(PortalCacheTest, CommandsThatAreRefused)
{
    Start(9, 80); // unknown cache id
    EXPECT_EQ(2u, Word(Answers(PORTAL_DATA_CACHE_START, 1, 80u, 0).at(0), 2));
    uint32_t shortStart[2] = {PORTAL_DATA_CACHE_START, 81};
    Command(shortStart, sizeof shortStart); // too short: dropped
    uint32_t unknown[4] = {55, 0, 0, 0};
    Command(unknown, sizeof unknown);
    // The refused start is the only one answered; the short record and the unknown type leave no
    // event.
    EXPECT_EQ(1u, events_.WithCode(kCacheEvent).size());

    FillAllContacts(82);
    // Cache 3 accepts start and stop but has no window to refresh, shift or pause, so it is
    // refused just like the unknown id 4.
    for (uint32_t id : {3u, 4u})
    {
        Simple(PORTAL_DATA_CACHE_REFRESH, id, 83);
        Shift(id, 84, 1, 1);
        Simple(PORTAL_DATA_CACHE_PAUSE, id, 85);
        Simple(PORTAL_DATA_CACHE_RESUME, id, 86);
    }
    EXPECT_EQ(2u, Answers(PORTAL_DATA_CACHE_REFRESH, 2, 83u).size());
    for (const OutEvent& e : Answers(PORTAL_DATA_CACHE_SHIFT, 2, 84u))
        EXPECT_EQ(2u, Activity(e).result);
    for (const OutEvent& e : Answers(PORTAL_DATA_CACHE_PAUSE, 2, 85u))
        EXPECT_EQ(2u, Word(e, 2));
    // A shift of a cache that does not hold a full window is not possible.
    Start(PORTAL_DATA_CACHE_MY_CONTACTS, 87);
    ASSERT_EQ(1u, Answers(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1, 87u).size());
    Shift(1, 88, 1, 1);
    // The contacts hold five entries of a possible 32, so there is no full window to move.
    EXPECT_EQ(3u, Activity(Answers(PORTAL_DATA_CACHE_SHIFT, 1, 88u).at(0)).result);
    // Retrieve of an unknown cache carries only the request id.
    PortalDataCacheRetrieveCommand_ retrieve{};
    retrieve.type = PORTAL_DATA_CACHE_RETRIEVE;
    retrieve.cacheId = 3;
    retrieve.requestId = 89;
    Command(&retrieve, sizeof retrieve);
    std::vector<OutEvent> empty = Answers(0, 1, 89u);
    ASSERT_EQ(1u, empty.size());
    EXPECT_EQ(0u, Word(empty[0], 2));
    ZeltoClientPrivateOutEventPortalCache_ r{};
    r.cacheId = 7;
    // The direct call reports the unknown cache through its return value.
    EXPECT_EQ(2, PortalDataCacheRetrieveUserData(logic_.get(), &r));
}

// Stop while the thread works on a slow page and two page threads read the
// caches: nothing may be freed under any of them.
TEST_F(PortalCacheTest, StopUnderLoadFreesNothingInUse)
{
    // Long enough that many stops fall while a page is still being answered.
    portal_->SetDelay(std::chrono::microseconds(200));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // Each reader retrieves from one cache and takes the summary of the other, so both caches are
    // read in both ways throughout the starts and stops.
    auto reader = [&](uint32_t cacheId)
    {
        auto record = std::make_unique<ZeltoClientPrivateOutEventPortalCache_>();
        PortalDataCacheSummary_ summary{};
        while (!stop)
        {
            std::memset(record.get(), 0, sizeof *record);
            record->cacheId = cacheId;
            record->count = 50;
            PortalDataCacheRetrieveUserData(logic_.get(), record.get());
            summary.cacheId = 1 - cacheId;
            PortalDataCacheRetrieveCacheSummay(logic_.get(), &summary);
            ++reads;
            std::this_thread::yield();
        }
    };
    std::thread a(reader, 0), b(reader, 1);
    // Each round brings the cache thread up with the first start and takes it down again at the
    // end, at a different point of the work.
    for (int round = 0; round < 1000; ++round)
    {
        Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1);
        Start(PORTAL_DATA_CACHE_MY_CONTACTS, 2);
        if (round % 4 == 1)
            Shift(PORTAL_DATA_CACHE_ALL_CONTACTS, 3, 1, 40);
        // Every third round stops at once; the others wait up to 399 microseconds, which spreads
        // the stop over the time a page takes.
        if (round % 3)
            std::this_thread::sleep_for(std::chrono::microseconds(round % 400));
        PortalDataCacheThreadStop(logic_.get());
    }
    // The readers use the client record, so they must have ended before the teardown destroys it.
    stop = true;
    a.join();
    b.join();
    EXPECT_GT(reads.load(), 0);
    // Pages asked for before the last stop may still be on their way and will call back into the
    // client record, so the portal is given time to finish them.
    for (int i = 0; i < 400 && !portal_->Idle(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

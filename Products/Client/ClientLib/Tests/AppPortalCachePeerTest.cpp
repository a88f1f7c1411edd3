// The portal directory caches against the loopback portal peer: the pages
// come from its generated directory of 100 members ("Member 0001" ..,
// sorted by name) through real request threads, and the peer delays, fails
// or falsifies pages on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppConfiguration.h"
#include "AppConfigurationZone.h"
#include "AppLogicInternal.h"
#include "AppLogicTesting.h"
#include "AppPortalCache.h"
#include "AppPortalClient.h"
#include "ClientTestSupport.h"
#include "PortalCacheTestSupport.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "Tests/Peers/Portal/PortalSoapPeer.h"
#include "ZeltoClientTesting.h"

namespace
{

using client_test::OutEvent;
using portal_cache_test::Activity;
using portal_cache_test::Word;
using qelpeer::PortalInjection;

// Commands run on the test's own thread through PortalDataCacheProcessEvent, page requests run on
// threads of their own, and answers arrive in events_, where the tests wait for them by type and
// request id. The AppLogic record is put together by hand, so SetUp and TearDown have to supply
// the locks, the configuration and the draining of the event queue that the caches rely on.
class PortalCachePeerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(
            client_test::StartClientLibraryForTest(&logParams_, dir_.Path().c_str(), "CachePeer_"));
        // The virtual preferences are installed and reset before the configuration is constructed,
        // so that it does not start from values an earlier test left there.
        QelPreferencesInitialize(&kQelPreferencesVirtualOps);
        QelPreferencesVirtualReset();
        ASSERT_NE(nullptr, AppConfigurationConstruct(&config_, "", QelMallocAllocatorGet()));
        AppConfigurationSetProxySettings(&config_, APP_PROXY_SETTINGS_MANUAL);
        AppConfigurationSetPortalAddress(&config_, peer_.ServicesUrl().c_str());
        // The user and password must match those given to AddUser below, or the peer would not
        // know the caller. The password is set a second time at the SOAP interface, which keeps
        // its own; TearDown resets that one.
        AppConfigurationSetUserID(&config_, "alice");
        AppConfigurationSetPassword(&config_, "pw");
        ZeltoClientSoapInterfaceSetUserPassword("pw");
        ZcsoapResetSoapWebProxyUsageStatus();
        ASSERT_TRUE(peer_.ok());
        peer_.AddUser("alice", "pw");
        peer_.GenerateDirectory(100);
        logic_ = std::make_unique<AppLogic>();
        ASSERT_NE(nullptr, AppLogicConstructRecordForTesting(
                               logic_.get(), client_test::OutEventRecorder::Callback, &events_,
                               QelMallocAllocatorGet()));
        // Both locks are constructed here by hand and destructed by hand in TearDown, after the
        // threads that could take them are done.
        ASSERT_NE(nullptr, QelMutexConstruct(&logic_->portalCacheLock));
        ASSERT_NE(nullptr, QelMutexConstruct(&logic_->threadRegistry.lock));
        logic_->configuration = &config_;
        logic_->portalSignInState = 1;
        // The event thread's part: destruct every finished request.
        drainer_ = std::thread(
            [this]
            {
                while (!stopDrain_)
                {
                    void* item = nullptr;
                    // An empty queue is polled again after 2 ms, so stopDrain_ is noticed soon
                    // after TearDown sets it.
                    if (QelQueueTryPop(&logic_->eventQueue, &item) != QEL_QUEUE_POP_STATUS_OK ||
                        item == nullptr)
                    {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    auto* event = static_cast<AppLogicQueuedEvent*>(item);
                    // The payload of a thread-end event is the finished request, and it has to be
                    // destructed before the event that carries it is freed. Events of other kinds
                    // are just freed.
                    if (event->source == EVENT_SOURCE_INTERNAL &&
                        event->code == APP_INTERNALEVENT_ZCSOAPTHREADEND)
                        ZeltoClientSoapInterfaceThreadDestruct(event->payload);
                    AppLogicFreeQueuedEvent(logic_.get(), event, true);
                }
            });
    }
    void TearDown() override
    {
        // The order matters. Pending injections go first so that they cannot hold up further
        // pages, then the cache thread and the requests are stopped while the drainer still runs,
        // because it is the drainer that destructs finished requests. After the join the registry
        // must count zero threads, and then the locks can go.
        peer_.ClearInjections();
        PortalDataCacheThreadStop(logic_.get());
        logic_->running = false;
        ZeltoClientSoapInterfaceReleaseAll(logic_.get());
        stopDrain_ = true;
        drainer_.join();
        EXPECT_EQ(0u, logic_->threadRegistry.count);
        QelMutexDestruct(&logic_->threadRegistry.lock);
        QelMutexDestruct(&logic_->portalCacheLock);
        AppLogicDestructRecordForTesting(logic_.get());
        AppConfigurationDestruct(&config_);
        ZeltoClientSoapInterfaceResetUserPassword();
        client_test::StopClientLibraryForTest(true);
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
        // The struct was zeroed and at most size - 1 characters are copied, so the last byte stays
        // zero and a longer text is cut off but still terminated.
        std::strncpy(c.searchText, text, sizeof c.searchText - 1);
        Command(&c, sizeof c);
    }
    // Direction 1 moves the window towards higher indexes and 2 towards lower ones. The
    // initialiser depends on the member order: here the request id comes second, whereas the pause
    // command used further down has the cache id second and the request id third.
    void Shift(uint32_t requestId, uint32_t direction, uint32_t count)
    {
        PortalDataCacheShiftCommand_ c{PORTAL_DATA_CACHE_SHIFT, requestId, 0, direction, count};
        Command(&c, sizeof c);
    }
    void Refresh(uint32_t requestId)
    {
        PortalDataCacheRefreshCommand_ c{PORTAL_DATA_CACHE_REFRESH, requestId, 0};
        Command(&c, sizeof c);
    }
    // The answers of one type (and request id when given), waiting for n.
    std::vector<OutEvent> Answers(uint32_t type, size_t n = 1,
                                  std::optional<uint32_t> requestId = std::nullopt,
                                  int timeoutMs = 5000)
    {
        return portal_cache_test::CacheAnswers(events_, type, n, requestId, timeoutMs);
    }
    PortalDataCacheActivityAnswer_ Answer(uint32_t type, uint32_t requestId)
    {
        const std::vector<OutEvent> got = Answers(type, 1, requestId);
        // A missing answer is recorded as a failure and replaced by a zeroed one, so the caller
        // neither reads an empty vector nor mistakes it for an answer: the tests expect results 1,
        // 2 or 3.
        EXPECT_EQ(1u, got.size()) << type << " " << requestId;
        return got.empty() ? PortalDataCacheActivityAnswer_{} : Activity(got[0]);
    }
    // Reads the window directly, without a command or an answer event, so it shows what is held at
    // that moment. Start and count go in as the wish and come back as what was delivered: a count
    // of 80 returns as 32 when the window holds 32 rows.
    ZeltoClientPrivateOutEventPortalCache_ Retrieve(uint32_t start, uint32_t count,
                                                    uint32_t cacheId = 0)
    {
        auto record = std::make_unique<ZeltoClientPrivateOutEventPortalCache_>();
        std::memset(record.get(), 0, sizeof *record);
        record->cacheId = cacheId;
        record->start = start;
        record->count = count;
        EXPECT_EQ(1, PortalDataCacheRetrieveUserData(logic_.get(), record.get()));
        return *record;
    }
    int Searches()
    {
        int n = 0;
        // Adds 0 or 1 for each recorded call, so other operations do not count. An unchanged
        // number proves that a command was answered from the window.
        for (const auto& call : peer_.Calls())
            n += call.operation == "SearchRequest";
        return n;
    }

    client_test::TempDir dir_;
    ZeltoClientLogParams_ logParams_{};
    AppConfiguration config_;
    qelpeer::PortalSoapPeer peer_;
    // The record keeps the addresses of config_ and events_, so TearDown destructs it while both
    // still exist.
    std::unique_ptr<AppLogic> logic_;
    client_test::OutEventRecorder events_;
    std::thread drainer_;
    // Declared after drainer_, which is fine because the thread is not started until SetUp, when
    // the members are already constructed.
    std::atomic<bool> stopDrain_{false};
};

TEST_F(PortalCachePeerTest, WindowFillsShiftsAndRetrievesFromThePortalsDirectory)
{
    // Before a start the summary can already be read and reports state 1 with a total of zero; the
    // end of this test reads it again with the window filled.
    PortalDataCacheSummary_ summary{};
    summary.cacheId = PORTAL_DATA_CACHE_ALL_CONTACTS;
    EXPECT_EQ(1, PortalDataCacheRetrieveCacheSummay(logic_.get(), &summary));
    EXPECT_EQ(1u, summary.state);
    EXPECT_EQ(0u, summary.portalRec);

    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 7);
    PortalDataCacheActivityAnswer_ a = Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 7);
    EXPECT_EQ(1u, a.result);
    EXPECT_EQ(100u, a.window.portalRec);
    EXPECT_EQ(0u, a.window.oldestIndex);
    // Indexes count from 0 and newestIndex is inclusive, so 0 to 31 are the 32 rows of one page,
    // while the members' names and ids count from 1: index 31 is m0032.
    EXPECT_EQ(31u, a.window.newestIndex);
    ZeltoClientPrivateOutEventPortalCache_ r = Retrieve(0, 80);
    // At most what the window holds (and never more than 50).
    EXPECT_EQ(32u, r.count);
    EXPECT_EQ(100u, r.portalRec);
    EXPECT_STREQ("Member 0001", r.slot[0].entry.displayName);
    EXPECT_STREQ("m0032", r.slot[31].entry.entityID);
    const auto search = peer_.Calls().back();
    EXPECT_EQ("SearchRequest", search.operation);
    EXPECT_EQ("0", search.Value("Filter/start"));
    EXPECT_EQ("32", search.Value("Filter/limit"));

    // A start with the same text answers at once, without a search.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 8);
    EXPECT_EQ(1u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 8).result);
    EXPECT_EQ(1, Searches());

    // Backward at 0 is not possible; 10 after the newest holds 10-41.
    Shift(20, 2, 10);
    EXPECT_EQ(3u, Answer(PORTAL_DATA_CACHE_SHIFT, 20).result);
    // The window keeps its width of 32, so moving on by 10 turns 0-31 into 10-41. Rows 10 to 31
    // are already held, and just the missing ten are requested, which is why the search below has
    // start 32 and limit 10.
    Shift(21, 1, 10);
    a = Answer(PORTAL_DATA_CACHE_SHIFT, 21);
    EXPECT_EQ(1u, a.result);
    EXPECT_EQ(10u, a.window.oldestIndex);
    EXPECT_EQ(41u, a.window.newestIndex);
    r = Retrieve(0, 50);
    ASSERT_EQ(32u, r.count);
    EXPECT_EQ(10u, r.slot[0].absoluteIndex);
    EXPECT_STREQ("Member 0011", r.slot[0].entry.displayName);
    EXPECT_STREQ("Member 0042", r.slot[31].entry.displayName);
    EXPECT_EQ("32", peer_.Calls().back().Value("Filter/start"));
    EXPECT_EQ("10", peer_.Calls().back().Value("Filter/limit"));

    // While holding 40-71, a retrieve from 5 starts at the oldest held.
    Shift(22, 1, 30);
    EXPECT_EQ(1u, Answer(PORTAL_DATA_CACHE_SHIFT, 22).result);
    // The start is raised from 5 to 40, but the count is still met in full, giving rows 40 to 49.
    r = Retrieve(5, 10);
    ASSERT_EQ(10u, r.count);
    EXPECT_EQ(40u, r.start);
    EXPECT_EQ(40u, r.slot[0].absoluteIndex);
    EXPECT_STREQ("Member 0041", r.slot[0].entry.displayName);

    summary = {};
    summary.cacheId = PORTAL_DATA_CACHE_ALL_CONTACTS;
    EXPECT_EQ(1, PortalDataCacheRetrieveCacheSummay(logic_.get(), &summary));
    EXPECT_EQ(3u, summary.state);
    EXPECT_EQ(100u, summary.portalRec);
    EXPECT_EQ(71u, summary.newestIndex);
}

TEST_F(PortalCachePeerTest, SlowFailedAndFalsifiedPages)
{
    // A refresh while a slow refresh runs answers 2; the first completes.
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1);
    ASSERT_EQ(1u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1).result);
    PortalInjection slow;
    slow.delayMs = 400;
    slow.times = 1;
    peer_.Inject("SearchRequest", slow);
    // The second refresh has to arrive within the 400 ms for which the first one's page is held
    // back; its refusal therefore comes before the first one's completion.
    Refresh(2);
    Refresh(3);
    EXPECT_EQ(2u, Answer(PORTAL_DATA_CACHE_REFRESH, 3).result);
    // The page reads the main window meanwhile.
    EXPECT_EQ(32u, Retrieve(0, 50).count);
    EXPECT_EQ(1u, Answer(PORTAL_DATA_CACHE_REFRESH, 2).result);

    // A slow first page overtaken by a start with another text: its late
    // answer carries an old request number and changes nothing.
    peer_.Inject("SearchRequest", slow);
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 4, "Member 00");
    // Gives the first search time to reach the peer and use up the single delay. Otherwise the
    // second start's page might be the slow one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 5, "Member 009");
    EXPECT_EQ(1u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 5).result);
    // Outlasts the 400 ms delay, so the overtaken page has arrived by the time the window is read
    // and had its chance to do damage.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ZeltoClientPrivateOutEventPortalCache_ r = Retrieve(0, 50);
    EXPECT_EQ(10u, r.portalRec); // "Member 0090" .. "Member 0099"
    EXPECT_EQ(10u, r.count);
    EXPECT_STREQ("Member 0090", r.slot[0].entry.displayName);

    // The portal fails the first page: start and data-sync complete say 2.
    PortalInjection fail;
    fail.status = 500;
    fail.fault = true;
    fail.detail = "GeneralFault";
    fail.times = 1;
    peer_.Inject("SearchRequest", fail);
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 6, "x");
    EXPECT_EQ(2u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 6).result);
    // In the start answer the result is the third word, index 2.
    EXPECT_EQ(2u, Word(Answers(PORTAL_DATA_CACHE_START, 1, 6u).at(0), 2));

    // A total below what the page carried is raised to it; a total of -1
    // leaves nothing to read, and the window stays empty.
    PortalInjection falsified;
    // The text matches the ten members 0010 to 0019, so a claimed total of 5 is less than the page
    // itself holds and must come back as 10.
    falsified.total = 5;
    falsified.times = 1;
    peer_.Inject("SearchRequest", falsified);
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 9, "Member 001");
    EXPECT_EQ(1u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 9).result);
    r = Retrieve(0, 50);
    EXPECT_EQ(10u, r.count);
    EXPECT_EQ(10u, r.portalRec);
    EXPECT_EQ(9u, r.slot[9].absoluteIndex);
    falsified.total = -1;
    peer_.Inject("SearchRequest", falsified);
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 10, "Member 002");
    // A total of -1 is not treated as a failed page: the sync still completes with result 1, and
    // the emptiness shows in the counts below.
    EXPECT_EQ(1u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 10).result);
    r = Retrieve(0, 50);
    EXPECT_EQ(0u, r.count);
    EXPECT_EQ(0u, r.portalRec);
}

// Pause and resume around a page the portal is slow to send, then the stops
// of caches 0 to 3: the thread ends after the last one, and a command
// without it is answered 2 at once.
TEST_F(PortalCachePeerTest, PauseResumeAndStopsEndTheThread)
{
    // The observer is a lambda without captures and gets no context pointer, so it can reach the
    // counter only because it is static. It is set to zero for each run since it outlives the test
    // body.
    static std::atomic<int> threadEnds{0};
    threadEnds = 0;
    AppLogicSetEventObserverForTesting(
        [](uint32_t source, uint32_t code, const void*, uint32_t, void*)
        {
            if (source == EVENT_SOURCE_INTERNAL &&
                code == APP_INTERNALEVENT_PORTALDATACACHE_THREADEND)
                ++threadEnds;
        },
        nullptr);
    // Their answers carry the request id in their fourth word: the n-th
    // answer of the type is this command's.
    std::map<uint32_t, size_t> sent;
    const auto pauseOrResume = [&](uint32_t type, uint32_t requestId)
    {
        PortalDataCachePauseCommand_ c{type, PORTAL_DATA_CACHE_ALL_CONTACTS, requestId};
        Command(&c, sizeof c);
        const size_t n = ++sent[type];
        const std::vector<OutEvent> got = Answers(type, n);
        EXPECT_EQ(n, got.size()) << type;
        // Returning 0 avoids reading past the answers that did arrive, and it differs from the 1
        // and 2 the callers expect.
        if (got.size() < n)
            return 0u;
        EXPECT_EQ(requestId, Word(got[n - 1], 3));
        return Word(got[n - 1], 2);
    };
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1);
    ASSERT_EQ(1u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1).result);
    // A complete cache: pause answers 1 and changes nothing; resume of a
    // cache that was not paused answers 2.
    EXPECT_EQ(1u, pauseOrResume(PORTAL_DATA_CACHE_PAUSE, 2));
    EXPECT_EQ(2u, pauseOrResume(PORTAL_DATA_CACHE_RESUME, 3));

    PortalInjection slow;
    slow.delayMs = 400;
    slow.times = 1;
    peer_.Inject("SearchRequest", slow);
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 4, "Member 00");
    // Pause and resume both have to fall within the 400 ms delay. The sync then still completes
    // under request id 4, the id of the start and not that of the resume.
    EXPECT_EQ(1u, pauseOrResume(PORTAL_DATA_CACHE_PAUSE, 5));
    // A count of 0 asks for no rows, just the state, which reads 2 while the cache is paused.
    EXPECT_EQ(2u, Retrieve(0, 0).syncState);
    EXPECT_EQ(1u, pauseOrResume(PORTAL_DATA_CACHE_RESUME, 6));
    ASSERT_EQ(1u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 4).result);
    EXPECT_EQ(32u, Retrieve(0, 50).count);

    PortalDataCacheSendRequest(logic_.get(), PORTAL_DATA_CACHE_START, 3);
    for (uint32_t id = 0; id <= 3; ++id)
    {
        PortalDataCacheSendRequest(logic_.get(), PORTAL_DATA_CACHE_STOP, id);
        // After each of the first three stops the answers must have grown by one and the thread
        // must still be alive. The last stop is left out because the thread may end at once; it is
        // checked after the loop.
        if (id < 3)
        {
            EXPECT_EQ(id + 1, Answers(PORTAL_DATA_CACHE_STOP, id + 1).size());
            EXPECT_EQ(0, threadEnds.load()) << id;
        }
    }
    // The thread ends on its own time, so this waits for up to 400 times 5 ms, two seconds.
    for (int i = 0; i < 400 && threadEnds == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, threadEnds.load());
    EXPECT_EQ(4u, Answers(PORTAL_DATA_CACHE_STOP, 4).size());
    // The stop clears portalCacheThread. TearDown calls it again, so it has to cope with a thread
    // that is already gone.
    PortalDataCacheThreadStop(logic_.get()); // as the event thread does
    EXPECT_EQ(nullptr, logic_->portalCacheThread);
    Refresh(7);
    // The timeout of 0 allows no waiting: the refusal must already be recorded when the command
    // returns.
    EXPECT_EQ(2u, Activity(Answers(PORTAL_DATA_CACHE_REFRESH, 1, 7u, 0).at(0)).result);
    // The observer is not tied to this test's record, so it is removed here to keep it from seeing
    // events of later tests.
    AppLogicSetEventObserverForTesting(nullptr, nullptr);
}

TEST_F(PortalCachePeerTest, MyContactsFromThePortalAreSkippedOnRequest)
{
    for (const char* id : {"m0001", "m0003", "m0004"})
        peer_.AddContact(id);
    // The contacts' entity ids first (the cache that never answers a start),
    // then the window.
    PortalDataCacheSendRequest(logic_.get(), PORTAL_DATA_CACHE_START,
                               PORTAL_DATA_CACHE_MY_CONTACTS_ENTITY_ID);
    // With no start answer to wait for, the request's arrival at the peer is the sign to go on.
    // The extra 100 ms leave time for the reply to be taken in before the window is filled and its
    // rows are marked.
    for (int i = 0; i < 400 && peer_.Calls().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Start(PORTAL_DATA_CACHE_ALL_CONTACTS, 1);
    ASSERT_EQ(1u, Answer(PORTAL_DATA_CACHE_SYNC_COMPLETE, 1).result);
    ZeltoClientPrivateOutEventPortalCache_ r = Retrieve(0, 3);
    EXPECT_TRUE(r.slot[0].entry.isInMyContacts);
    EXPECT_FALSE(r.slot[1].entry.isInMyContacts);

    PortalDataCacheRetrieveCommand_ c{};
    c.type = PORTAL_DATA_CACHE_RETRIEVE;
    c.requestId = 30;
    c.skipMyContacts = 1;
    c.count = 5;
    Command(&c, sizeof c);
    const std::vector<OutEvent> got = Answers(PORTAL_DATA_CACHE_RETRIEVE, 1, 30u);
    ASSERT_EQ(1u, got.size());
    // The size has to match before the memcpy below, which copies a whole record out of the
    // received bytes.
    ASSERT_EQ(sizeof(ZeltoClientPrivateOutEventPortalCache_), got[0].bytes.size());
    auto answer = std::make_unique<ZeltoClientPrivateOutEventPortalCache_>();
    std::memcpy(answer.get(), got[0].bytes.data(), sizeof *answer);
    ASSERT_EQ(5u, answer->count);
    std::vector<uint32_t> indexes;
    for (uint32_t i = 0; i < answer->count; ++i)
        indexes.push_back(answer->slot[i].absoluteIndex);
    // The contacts m0001, m0003 and m0004 sit at indexes 0, 2 and 3. The count applies to the rows
    // left after skipping, so five are still delivered, and each keeps its index in the directory,
    // which leaves the gap between 1 and 4.
    EXPECT_EQ((std::vector<uint32_t>{1, 4, 5, 6, 7}), indexes);
}

} // namespace

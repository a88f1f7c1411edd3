// The microphone list over the virtual sound layer, its processing thread
// driven by the manual clock.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelAudioCapturerManager.h"
#include "QelAudioCapturerManagerBackEnd.h"
#include "QelAudioDeviceList.h"
#include "QelAudioPlaybackManager.h"
#include "QelDeviceManagerTesting.h"
#include "QelDeviceTestSupport.h"
#include "SDK/Qel/Os/Tests/QelThreadSleepsTestSupport.h"

namespace
{

// Tests the microphone list through a shared list fixture and, at the end, the change processor
// alone on the real clock. A test alters the virtual sound layer, moves the manual clock so that
// the processing thread makes a pass, and then compares what the callback recorded. Recorded
// events read "kind:id": 0 is an added microphone, 1 a removed one and 2 a change, while id 0 is
// the virtual entry that stands for the system default. Take hands over the events gathered since
// the last call, so an event left untaken would show up in the next comparison. The numbers given
// to Poll and WaitPasses are running totals, not the number of further passes.
typedef QelDeviceListEvents<QelAudioCapturer, QelAudioCapturerGetId> Events;

// Gives every device the same format, so the tests differ only in id, name, direction and
// manufacturer. An empty manufacturer is how ListedNames gets a device without one.
void AddDevice(uint32_t id, const char* name, bool input, bool output,
               const char* manufacturer = "Test")
{
    QelAddVirtualAudioDevice(id, name, input, output, 16000, 1, 160, manufacturer);
}

// Binds the shared fixture template to the microphone list: the template reaches the list only
// through these names, so their signatures have to fit the way it calls them.
struct MicrophoneList
{
    typedef QelAudioCapturerManager Handle;
    // The leading :: picks the outer type, because the member being declared has the same name.
    typedef ::Events Events;
    static constexpr auto Initialize = &QelAudioCapturerManagerInitialize;
    static constexpr auto Uninitialize = &QelAudioCapturerManagerUninitialize;
    static constexpr auto Construct = &QelAudioCapturerManagerConstruct;
    static constexpr auto Destruct = &QelAudioCapturerManagerDestruct;
    static constexpr auto Start = &QelAudioCapturerManagerStart;
    static constexpr auto Stop = &QelAudioCapturerManagerStop;
    static constexpr auto Passes = &QelAudioCapturerManagerGetPassCountForTesting;
};

class QelAudioCapturerManagerTest : public QelDeviceListTest<MicrophoneList>
{
  protected:
    // The order counts: the tests expect the list to show 31 before 32, behind the virtual entry.
    // Device 11 has no input, so it stays off the microphone list, and a later test uses it as a
    // default that cannot be found there.
    void AddDevices() override
    {
        AddDevice(31, "Microphone A", true, false); // the first input: the default
        AddDevice(32, "Microphone B", true, false);
        AddDevice(11, "Speaker", false, true);
    }
    static std::string Text(const QelString* s) { return QelStringGetCStr(s); }
    // Null while the list is empty. The last Stop destroys the list's objects, so ask again after
    // a restart instead of keeping the pointer.
    QelAudioCapturer* Entry() { return QelAudioCapturerManagerGetVirtualDevice(&handle); }
};

// Handles share one list. A second Start replays the present microphones to its own callback only,
// and a Stop reports them as removed, in reverse order, to the handle that stops.
TEST_F(QelAudioCapturerManagerTest, StartListsTheVirtualEntryFirst)
{
    // A handle that is constructed but not started answers with zero or null, so callers may query
    // it before Start.
    EXPECT_EQ(0u, QelAudioCapturerManagerGetNumOfCapturers(&handle));
    EXPECT_EQ(nullptr, QelAudioCapturerManagerGetCapturerAt(&handle, 0));
    EXPECT_EQ(nullptr, QelAudioCapturerManagerGetDefaultDevice(&handle));
    EXPECT_EQ(nullptr, Entry());

    ASSERT_TRUE(QelAudioCapturerManagerStart(&handle, &Events::OnChange, &events));
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:31", "0:32"}), events.Take());
    ASSERT_EQ(3u, QelAudioCapturerManagerGetNumOfCapturers(&handle));
    QelAudioCapturer* entry = Entry();
    EXPECT_EQ(entry, QelAudioCapturerManagerGetCapturerAt(&handle, 0));
    EXPECT_TRUE(QelAudioCapturerIsVirtual(entry));
    EXPECT_EQ("Same as system", Text(QelAudioCapturerGetName(entry)));
    EXPECT_EQ("Default OS device", Text(QelAudioCapturerGetManufacturer(entry)));
    EXPECT_EQ("31", Text(QelAudioCapturerGetPhysicalId(entry)));
    EXPECT_EQ("Microphone A", Text(QelAudioCapturerGetPhysicalName(entry)));
    // The default is the physical microphone's own object, not the virtual entry. The entry holds
    // index 0, so microphone 31 is found at index 1.
    EXPECT_EQ(QelAudioCapturerManagerGetCapturerAt(&handle, 1),
              QelAudioCapturerManagerGetDefaultDevice(&handle));
    // Three microphones fill indexes 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(nullptr, QelAudioCapturerManagerGetCapturerAt(&handle, 3));
    // A started list keeps itself current.
    EXPECT_TRUE(QelAudioCapturerManagerRescan());

    QelAudioCapturerManager second;
    QelAudioCapturerManagerConstruct(&second);
    Events secondEvents;
    ASSERT_TRUE(QelAudioCapturerManagerStart(&second, &Events::OnChange, &secondEvents));
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:31", "0:32"}), secondEvents.Take());
    QelAudioCapturerManagerStop(&second);
    EXPECT_EQ((std::vector<std::string>{"1:32", "1:31", "1:0"}), secondEvents.Take());
    // The second handle's Stop leaves the list standing, because the first handle is still
    // started, and sends the first callback nothing.
    EXPECT_EQ(3u, QelAudioCapturerManagerGetNumOfCapturers(&handle));
    EXPECT_TRUE(events.Take().empty());
    QelAudioCapturerManagerDestruct(&second);

    // The last Stop destroys the list; the next Start builds new objects.
    QelAudioCapturerManagerStop(&handle);
    EXPECT_EQ((std::vector<std::string>{"1:32", "1:31", "1:0"}), events.Take());
    EXPECT_EQ(0u, QelAudioCapturerManagerGetNumOfCapturers(&handle));
    ASSERT_TRUE(QelAudioCapturerManagerStart(&handle, &Events::OnChange, &events));
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:31", "0:32"}), events.Take());
}

// A change is picked up within one 10 ms poll; a burst is one pass, and
// what comes during the 250 ms rest is one more pass after it.
TEST_F(QelAudioCapturerManagerTest, DefaultChangeAndBursts)
{
    StartSettled();
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 32);
    // Device 33 comes and goes before the pass runs. The pass sees only the end state, so the one
    // event left is the virtual entry's move from 31 to 32.
    AddDevice(33, "Microphone C", true, false);
    QelAudioVirtualRemoveDevice(33);
    ASSERT_TRUE(Poll(2));
    EXPECT_EQ((std::vector<std::string>{"2:0"}), events.Take());
    EXPECT_EQ("32", Text(QelAudioCapturerGetPhysicalId(Entry())));
    EXPECT_EQ("Microphone B", Text(QelAudioCapturerGetPhysicalName(Entry())));
    EXPECT_EQ(3u, QelAudioCapturerManagerGetNumOfCapturers(&handle));

    AddDevice(33, "Microphone C", true, false);
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 31);
    // Pass 2 began a 250 ms rest. At 240 ms the two new changes still wait and the total stays at
    // 2; 20 ms more makes 260 ms, and one third pass handles both.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(240));
    ASSERT_TRUE(WaitPasses(2)); // still resting
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(20));
    ASSERT_TRUE(WaitPasses(3));
    // The new microphone is announced before the virtual entry's change.
    EXPECT_EQ((std::vector<std::string>{"0:33", "2:0"}), events.Take());
}

// Follows the virtual entry while the default cannot be resolved and then while microphones
// disappear. Each Rest lets the pause after the previous pass go by, so every change gets a pass
// of its own and the totals rise from 2 to 5.
TEST_F(QelAudioCapturerManagerTest, UnpluggingAndADefaultThatIsNotListed)
{
    StartSettled();
    QelDeviceLogCapture log({"QelAudioCapturerManager"});
    // The default input is a device that is not listed (output only).
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 11);
    ASSERT_TRUE(Poll(2));
    EXPECT_TRUE(events.Take().empty());
    EXPECT_TRUE(log.Contains("WARNING Failed to get system default capturer"));
    // With no listed default, the entry keeps the microphone it had, while the query for the
    // default gives null. Callers therefore have to expect a null default even when the list is
    // not empty.
    EXPECT_EQ("31", Text(QelAudioCapturerGetPhysicalId(Entry())));
    EXPECT_EQ(nullptr, QelAudioCapturerManagerGetDefaultDevice(&handle));

    Rest();
    QelAudioVirtualRemoveDevice(32);
    ASSERT_TRUE(Poll(3));
    EXPECT_EQ((std::vector<std::string>{"1:32"}), events.Take());
    EXPECT_TRUE(log.Contains("INFO Audio Capturer Device removed: Microphone B (32)"));

    Rest();
    QelAudioVirtualRemoveDevice(31);
    ASSERT_TRUE(Poll(4));
    // The entry does not outlive the last physical microphone. It goes after it, which leaves the
    // list empty and not with a lone entry.
    EXPECT_EQ((std::vector<std::string>{"1:31", "1:0"}), events.Take());
    EXPECT_TRUE(
        log.Contains("INFO Virtual Audio Capturer removed: Same as system (physical id 31)"));
    EXPECT_EQ(0u, QelAudioCapturerManagerGetNumOfCapturers(&handle));

    Rest();
    AddDevice(33, "Microphone C", true, false);
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 33);
    ASSERT_TRUE(Poll(5));
    // The entry returns first, as at Start, but here a change event for it follows the new
    // microphone. A callback must accept a change for an entry that was added in the same pass.
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:33", "2:0"}), events.Take());
    EXPECT_EQ(QelAudioCapturerManagerGetCapturerAt(&handle, 1),
              QelAudioCapturerManagerGetDefaultDevice(&handle));
}

// The voice processing aggregate and the built-in output never show as
// microphones, even with input streams; a missing manufacturer reads
// "[Unknown]".
TEST_F(QelAudioCapturerManagerTest, ListedNames)
{
    // Both devices have input streams, so direction alone would list them; it is their names that
    // keep them out.
    AddDevice(41, "VPAUAggregateAudioDevice-0x1", true, true);
    AddDevice(42, "Built-in Output", true, true);
    AddDevice(43, "USB microphone", true, false, "");
    ASSERT_TRUE(QelAudioCapturerManagerStart(&handle, &Events::OnChange, &events));
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:31", "0:32", "0:43"}), events.Take());
    EXPECT_EQ("[Unknown]", Text(QelAudioCapturerGetManufacturer(
                               QelAudioCapturerManagerGetCapturerAt(&handle, 3))));
}

// The speaker list and the microphone list both hear one change of the
// sound layer; a stopped list hears nothing.
TEST_F(QelAudioCapturerManagerTest, BothListsHearEveryChange)
{
    // The fixture looks after the microphone list only, so this test starts and ends the speaker
    // list itself. That list is started without a callback and is checked by its counts.
    ASSERT_TRUE(QelAudioPlaybackManagerInitialize());
    QelAudioPlaybackManager speakers;
    QelAudioPlaybackManagerConstruct(&speakers);
    ASSERT_TRUE(QelAudioPlaybackManagerStart(&speakers, nullptr, nullptr));
    StartSettled();
    const auto speakerPasses = &QelAudioPlaybackManagerGetPassCountForTesting;
    // Each list keeps its own pass total, so both have to be waited for before a change is made or
    // a result is read.
    ASSERT_TRUE(QelDeviceListWaitPasses(speakerPasses, 1));

    AddDevice(50, "Headset", true, true);
    ASSERT_TRUE(Poll(2));
    ASSERT_TRUE(QelDeviceListWaitPasses(speakerPasses, 2));
    EXPECT_EQ((std::vector<std::string>{"0:50"}), events.Take());
    // The headset has input and output, so one added device reaches both lists. The three speakers
    // are the list's own virtual entry, device 11 and device 50; removing 50 brings the count down
    // to two.
    EXPECT_EQ(3u, QelAudioPlaybackManagerGetNumOfPlaybackDevices(&speakers));

    Rest();
    QelAudioCapturerManagerStop(&handle);
    // Drops the removals that Stop has just reported, which are not what is tested here.
    events.Take();
    QelAudioVirtualRemoveDevice(50);
    // The microphone total is already 2 and has to stay there. The speaker list reaching 3 shows
    // that the removal was handled, so the unchanged microphone total means the stopped list took
    // no part.
    ASSERT_TRUE(Poll(2));
    ASSERT_TRUE(QelDeviceListWaitPasses(speakerPasses, 3));
    EXPECT_EQ(2u, QelAudioPlaybackManagerGetNumOfPlaybackDevices(&speakers));
    EXPECT_EQ(2u, QelAudioCapturerManagerGetPassCountForTesting());

    QelAudioPlaybackManagerStop(&speakers);
    QelAudioPlaybackManagerDestruct(&speakers);
    QelAudioPlaybackManagerUninitialize();
}

// A running virtual microphone is moved to the new default and keeps its
// place in the list.
TEST_F(QelAudioCapturerManagerTest, RunningVirtualMicrophoneFollowsTheDefault)
{
    StartSettled();
    QelAudioCapturer* entry = Entry();
    ASSERT_TRUE(QelAudioCapturerStart(
        entry, [](QelAudioCapturer*, QelAudioFrame*, void*) {}, 16000, 1, 16, 20, nullptr));
    // Open streams are counted by physical device, so the counts for 31 and 32 show which
    // microphone the virtual entry is really reading.
    EXPECT_EQ(1u, QelAudioVirtualOpenStreams(31));
    QelAudioVirtualSetDefault(QEL_AUDIO_INPUT, 32);
    ASSERT_TRUE(Poll(2));
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(31));
    EXPECT_EQ(1u, QelAudioVirtualOpenStreams(32));
    EXPECT_TRUE(QelAudioCapturerIsStarted(entry));
    // The same object carries on after the move, so a pointer held by a caller stays valid and the
    // capture needs no restart by that caller.
    EXPECT_EQ(entry, Entry());
    QelAudioCapturerStop(entry);
}

// Microphones use the voice-processing unit when the layer offers one,
// until StartSpecial turns it off for the microphones built after it.
TEST_F(QelAudioCapturerManagerTest, VoiceProcessingDecision)
{
    struct Case
    {
        bool offered;
        bool special;
        bool expected;
    };
    // Voice processing is expected only when it is offered and StartSpecial was not used.
    const Case cases[] = {{false, false, false}, {true, false, true}, {true, true, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.offered) + std::to_string(c.special));
        QelAudioCapturerManagerStop(&handle);
        // The choice made by StartSpecial lasts until the module is uninitialised, so each round
        // begins with a fresh one. The same step after the loop lets the plain Start there use
        // voice processing again.
        QelAudioCapturerManagerUninitialize();
        ASSERT_TRUE(QelAudioCapturerManagerInitialize());
        QelAudioVirtualSetVoiceProcessing(c.offered);
        QelDeviceLogCapture log({"QelAudioCapturerManager"});
        ASSERT_TRUE(c.special
                        ? QelAudioCapturerManagerStartSpecial(&handle, &Events::OnChange, &events)
                        : QelAudioCapturerManagerStart(&handle, &Events::OnChange, &events));
        // Index 0 is included, so the virtual entry must carry the same mode as the physical
        // microphones.
        for (uint64_t i = 0; i < QelAudioCapturerManagerGetNumOfCapturers(&handle); ++i)
            EXPECT_EQ(c.expected,
                      QelAudioCapturerManagerGetCapturerAt(&handle, i)->voiceProcessingMode);
        // The logged text follows which start function was called, not what the layer offers: the
        // first case logs Voice Processing although its microphones run without it.
        EXPECT_TRUE(log.Contains(c.special
                                     ? "INFO Audio Capturer Manager is using HAL"
                                     : "INFO Audio Capturer Manager is using Voice Processing"));
    }
    // Built before StartSpecial: keeps its mode; built after: without.
    QelAudioCapturerManagerStop(&handle);
    QelAudioCapturerManagerUninitialize();
    ASSERT_TRUE(QelAudioCapturerManagerInitialize());
    QelAudioVirtualSetVoiceProcessing(true);
    ASSERT_TRUE(QelAudioCapturerManagerStart(&handle, &Events::OnChange, &events));
    QelAudioCapturerManager second;
    QelAudioCapturerManagerConstruct(&second);
    ASSERT_TRUE(QelAudioCapturerManagerStartSpecial(&second, nullptr, nullptr));
    StartSettled(); // already started: lets the first pass go by
    AddDevice(33, "Microphone C", true, false);
    ASSERT_TRUE(Poll(2));
    EXPECT_TRUE(QelAudioCapturerManagerGetCapturerAt(&handle, 1)->voiceProcessingMode);
    // The entry, 31 and 32 fill indexes 0 to 2, so index 3 is device 33, the only microphone built
    // after StartSpecial.
    EXPECT_FALSE(QelAudioCapturerManagerGetCapturerAt(&handle, 3)->voiceProcessingMode);
    QelAudioCapturerManagerStop(&second);
    QelAudioCapturerManagerDestruct(&second);
}

// A list the layer cannot read: Start fails and registers nothing, Rescan
// of a stopped list reports it.
TEST_F(QelAudioCapturerManagerTest, UnreadableList)
{
    // Two failures are queued: Rescan uses up the first and Start the second, so the next Rescan
    // can read the list again.
    QelAudioVirtualFailNext(QEL_AUDIO_VIRTUAL_FAIL_LIST, 2);
    EXPECT_FALSE(QelAudioCapturerManagerRescan());
    EXPECT_FALSE(QelAudioCapturerManagerStart(&handle, &Events::OnChange, &events));
    // A failed Start leaves the handle unstarted, so the same handle can be started again below.
    EXPECT_EQ(nullptr, handle.internal);
    EXPECT_TRUE(events.Take().empty());
    EXPECT_TRUE(QelAudioCapturerManagerRescan());
    ASSERT_TRUE(QelAudioCapturerManagerStart(&handle, &Events::OnChange, &events));
    EXPECT_EQ(3u, events.Take().size());
}

// The processing thread ends even when uninitialise comes before it ran.
TEST_F(QelAudioCapturerManagerTest, UninitialiseRightAfterInitialise)
{
    QelAudioCapturerManagerUninitialize();
    // Whether the thread has run before it is told to end depends on scheduling, so the pair is
    // repeated many times.
    for (int i = 0; i < 200; ++i)
    {
        ASSERT_TRUE(QelAudioCapturerManagerInitialize());
        QelAudioCapturerManagerUninitialize();
    }
    // Leaves the module initialised, as the test found it.
    ASSERT_TRUE(QelAudioCapturerManagerInitialize());
}

} // namespace

// On the real clock: between changes the processing thread sleeps until one
// is raised (it did not wake every 5 to 10 ms through a whole call), and a
// raised change is still handled at once, in one pass.
TEST(QelAudioDeviceChangeProcessorTest, SleepsBetweenChangesAndHandlesARaisedOne)
{
    // Atomic because the callback raises it on the processing thread while the test reads it here.
    std::atomic<int> handled{0};
    QelAudioDeviceChangeProcessor processor;
    ASSERT_TRUE(QelAudioDeviceChangeProcessorConstruct(
        &processor, "ChangeProcTest", [](void* c) { ++*static_cast<std::atomic<int>*>(c); },
        &handled, 0));
    // Gives the new thread time to start and settle into its wait, so that its start-up is not
    // counted in the measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long long before = QelThreadSleepsForTesting(0, "ChangeProcTest");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Waking every 5 to 10 ms would add about 50 to 100 sleeps in these 500 ms; a thread that
    // waits for a raise stays below 10.
    EXPECT_LT(QelThreadSleepsForTesting(0, "ChangeProcTest") - before, 10);
    EXPECT_EQ(handled.load(), 0);

    // Two raises in a row must merge into one pass, as a burst does in the list tests.
    QelAudioDeviceChangeProcessorRaise(&processor);
    QelAudioDeviceChangeProcessorRaise(&processor);
    for (int i = 0; i < 2000 && handled.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above ends at the first handled change, so this pause gives a wrong second pass
    // time to show before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(processor.passes.load(), 1u);
    QelAudioDeviceChangeProcessorDestruct(&processor);
}

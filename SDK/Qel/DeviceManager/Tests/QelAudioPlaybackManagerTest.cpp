// The speaker list over the virtual sound layer, its processing thread
// driven by the manual clock.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelAudioPlaybackManager.h"
#include "QelDeviceManagerTesting.h"
#include "QelDeviceTestSupport.h"

namespace
{

// The tests change the devices of the virtual sound layer, let the manager's processing thread
// make a pass, and compare the events it reports with the list it then holds. An event reads as
// kind and id: 0 for added, 1 for removed, 2 for changed, with id 0 standing for the virtual
// entry. The order is the same throughout: change the layer, advance the manual clock, wait for
// the pass count, then take the events. Taking them empties the record, so each check sees only
// what is new.
typedef QelDeviceListEvents<QelAudioPlaybackDevice, QelAudioPlaybackDeviceGetId> Events;

// The shared list fixture is a template and reaches the manager through these names, so the
// signatures here have to fit the way it calls them.
struct SpeakerList
{
    typedef QelAudioPlaybackManager Handle;
    // The leading :: names the typedef above, not the member being declared.
    typedef ::Events Events;
    static constexpr auto Initialize = &QelAudioPlaybackManagerInitialize;
    static constexpr auto Uninitialize = &QelAudioPlaybackManagerUninitialize;
    static constexpr auto Construct = &QelAudioPlaybackManagerConstruct;
    static constexpr auto Destruct = &QelAudioPlaybackManagerDestruct;
    static constexpr auto Start = &QelAudioPlaybackManagerStart;
    static constexpr auto Stop = &QelAudioPlaybackManagerStop;
    static constexpr auto Passes = &QelAudioPlaybackManagerGetPassCountForTesting;
};

class QelAudioPlaybackManagerTest : public QelDeviceListTest<SpeakerList>
{
  protected:
    // The order matters, as the expected events follow it. The microphone has no output and must
    // not show up in the speaker list.
    void AddDevices() override
    {
        Speaker(11, "Speaker A"); // the first output: the default
        Speaker(12, "Speaker B");
        QelAddVirtualAudioDevice(21, "Microphone", true, false, 16000, 1, 160);
    }
    static void Speaker(uint32_t id, const char* name)
    {
        QelAddVirtualAudioDevice(id, name, false, true, 48000, 2, 480);
    }
    std::string PhysicalId(QelAudioPlaybackDevice* d)
    {
        return QelStringGetCStr(QelAudioPlaybackDeviceGetPhysicalId(d));
    }
};

TEST_F(QelAudioPlaybackManagerTest, StartListsTheVirtualEntryFirst)
{
    // Before Start the list is empty, and the lookups give null.
    EXPECT_EQ(0u, QelAudioPlaybackManagerGetNumOfPlaybackDevices(&handle));
    EXPECT_EQ(nullptr, QelAudioPlaybackManagerGetPlayerAt(&handle, 0));
    EXPECT_EQ(nullptr, QelAudioPlaybackManagerGetDefaultDevice(&handle));
    EXPECT_EQ(nullptr, QelAudioPlaybackManagerGetVirtualDevice(&handle));

    ASSERT_TRUE(QelAudioPlaybackManagerStart(&handle, &Events::OnChange, &events));
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:11", "0:12"}), events.Take());
    ASSERT_EQ(3u, QelAudioPlaybackManagerGetNumOfPlaybackDevices(&handle));
    QelAudioPlaybackDevice* entry = QelAudioPlaybackManagerGetVirtualDevice(&handle);
    EXPECT_EQ(entry, QelAudioPlaybackManagerGetPlayerAt(&handle, 0));
    EXPECT_TRUE(QelAudioPlaybackDeviceIsVirtual(entry));
    EXPECT_STREQ("Same as system", QelStringGetCStr(QelAudioPlaybackDeviceGetName(entry)));
    // The entry reports id 0 in events, but its physical id is that of the speaker it stands for.
    EXPECT_EQ("11", PhysicalId(entry));
    // The default device is the real speaker behind the entry at index 0, not the entry itself.
    EXPECT_EQ(QelAudioPlaybackManagerGetPlayerAt(&handle, 1),
              QelAudioPlaybackManagerGetDefaultDevice(&handle));
    EXPECT_EQ(nullptr, QelAudioPlaybackManagerGetPlayerAt(&handle, 3));

    // A second manager on the same layer has its own list and listener. Its Stop reports removals
    // in the reverse order of adding and leaves the first manager's list and events alone.
    QelAudioPlaybackManager second;
    QelAudioPlaybackManagerConstruct(&second);
    Events secondEvents;
    ASSERT_TRUE(QelAudioPlaybackManagerStart(&second, &Events::OnChange, &secondEvents));
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:11", "0:12"}), secondEvents.Take());
    QelAudioPlaybackManagerStop(&second);
    EXPECT_EQ((std::vector<std::string>{"1:12", "1:11", "1:0"}), secondEvents.Take());
    EXPECT_EQ(3u, QelAudioPlaybackManagerGetNumOfPlaybackDevices(&handle));
    EXPECT_TRUE(events.Take().empty());
    QelAudioPlaybackManagerDestruct(&second);
}

// A change is picked up within one 10 ms poll; a burst is one pass, and
// what comes during the 250 ms rest is one more pass after it.
TEST_F(QelAudioPlaybackManagerTest, DefaultChangeAndBursts)
{
    StartSettled();
    // All three changes come before the clock moves, so the pass sees just their outcome: speaker
    // 13 has come and gone without an event, and the new default remains.
    QelAudioVirtualSetDefault(QEL_AUDIO_OUTPUT, 12);
    Speaker(13, "Speaker C");
    QelAudioVirtualRemoveDevice(13);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
    ASSERT_TRUE(WaitPasses(2));
    EXPECT_EQ((std::vector<std::string>{"2:0"}), events.Take());
    EXPECT_EQ("12", PhysicalId(QelAudioPlaybackManagerGetVirtualDevice(&handle)));
    EXPECT_EQ("Speaker B", std::string(QelStringGetCStr(QelAudioPlaybackDeviceGetPhysicalName(
                               QelAudioPlaybackManagerGetVirtualDevice(&handle)))));

    Speaker(13, "Speaker C");
    QelAudioVirtualSetDefault(QEL_AUDIO_OUTPUT, 11);
    // 240 ms ends 10 ms short of the rest, so the count stays at 2; 20 ms more makes 260 ms and
    // releases the third pass.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(240));
    ASSERT_TRUE(WaitPasses(2)); // still resting
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(20));
    ASSERT_TRUE(WaitPasses(3));
    // The new speaker is reported before the change of the default, though both come from one
    // pass.
    EXPECT_EQ((std::vector<std::string>{"0:13", "2:0"}), events.Take());
}

TEST_F(QelAudioPlaybackManagerTest, UnpluggingAndADefaultThatIsNotListed)
{
    StartSettled();
    QelDeviceLogCapture log({"QelAudioPlaybackManager"});
    // The default is a device without output: the entry stays where it was.
    QelAudioVirtualSetDefault(QEL_AUDIO_OUTPUT, 21);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
    ASSERT_TRUE(WaitPasses(2));
    EXPECT_TRUE(events.Take().empty());
    EXPECT_TRUE(log.Contains("WARNING Failed to get system default playback device"));
    // The entry keeps standing for speaker 11, while the lookup of the default finds no listed
    // device and gives null.
    EXPECT_EQ("11", PhysicalId(QelAudioPlaybackManagerGetVirtualDevice(&handle)));
    EXPECT_EQ(nullptr, QelAudioPlaybackManagerGetDefaultDevice(&handle));

    // Without this the next change would fall into the rest after the last pass, and 10 ms would
    // not be enough to bring a new one.
    Rest();
    QelAudioVirtualRemoveDevice(12);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
    ASSERT_TRUE(WaitPasses(3));
    // Speaker 12 was not behind the entry, so the entry reports no change.
    EXPECT_EQ((std::vector<std::string>{"1:12"}), events.Take());

    Rest();
    QelAudioVirtualRemoveDevice(11);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
    ASSERT_TRUE(WaitPasses(4));
    // The virtual entry goes along with the last speaker, after it, even though the microphone is
    // still there.
    EXPECT_EQ((std::vector<std::string>{"1:11", "1:0"}), events.Take());
    EXPECT_EQ(0u, QelAudioPlaybackManagerGetNumOfPlaybackDevices(&handle));

    Rest();
    Speaker(13, "Speaker C");
    QelAudioVirtualSetDefault(QEL_AUDIO_OUTPUT, 13);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
    ASSERT_TRUE(WaitPasses(5));
    // The first speaker to return brings the entry back, which is again reported ahead of it.
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:13", "2:0"}), events.Take());
}

// A playing virtual speaker is moved to the new default.
TEST_F(QelAudioPlaybackManagerTest, RunningVirtualSpeakerFollowsTheDefault)
{
    StartSettled();
    QelAudioPlaybackDevice* entry = QelAudioPlaybackManagerGetVirtualDevice(&handle);
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(entry, 48000, 2, 16, nullptr));
    // Open streams are counted per device, which shows where the entry really plays.
    EXPECT_EQ(1u, QelAudioVirtualOpenStreams(11));
    QelAudioVirtualSetDefault(QEL_AUDIO_OUTPUT, 12);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
    ASSERT_TRUE(WaitPasses(2));
    // The old stream must be closed as well as the new one opened; the entry counts as started all
    // the while, with no new Start by its user.
    EXPECT_EQ(0u, QelAudioVirtualOpenStreams(11));
    EXPECT_EQ(1u, QelAudioVirtualOpenStreams(12));
    EXPECT_TRUE(QelAudioPlaybackDeviceIsStarted(entry));
    QelAudioPlaybackDeviceStop(entry);
}

// The processing thread ends even when uninitialise comes before it ran.
TEST_F(QelAudioPlaybackManagerTest, UninitialiseRightAfterInitialise)
{
    // The fixture has initialised the manager already, so the test first undoes that to begin each
    // round from nothing.
    QelAudioPlaybackManagerUninitialize();
    // Whether the thread has run by the time of the call is up to the scheduler, so many rounds
    // are needed to meet both orders.
    for (int i = 0; i < 200; ++i)
    {
        ASSERT_TRUE(QelAudioPlaybackManagerInitialize());
        QelAudioPlaybackManagerUninitialize();
    }
    // The fixture expects an initialised manager when it cleans up.
    ASSERT_TRUE(QelAudioPlaybackManagerInitialize());
}

} // namespace

// The device-list engine over a scripted kind (devices are plain records,
// the back end a list the test edits), and the audio device info value.
#include <string>
#include <vector>

#include "QelAudioCapturerManager.h"
#include "QelAudioDeviceInfo.h"
#include "QelAudioDeviceList.h"
#include "QelAudioFileCapturer.h"
#include "QelAudioPlaybackManager.h"
#include "QelDesktopCapturer.h"
#include "QelDeviceManagerT.h"
#include "QelDeviceManagerTesting.h"
#include "QelDeviceTestSupport.h"
#include "QelFileCapturer.h"
#include "QelVideoCapturerManager.h"
#include "QelWindowCapturer.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// One device as the engine holds it. For a listed device physicalId repeats id, while the virtual
// entry keeps there the id of the default it follows.
struct ScriptedDevice
{
    std::string id;
    std::string name;
    bool isVirtual;
    std::string physicalId;
};

// The back end's state. A test edits the first four fields between passes, and the kind's
// functions write the counters and positions, which the test reads back to see what the engine
// asked for.
struct Script
{
    std::vector<std::pair<std::string, std::string>> listed; // id, name
    std::string defaultId;
    bool failList = false;
    bool failDetector = false;
    int enumerations = 0;
    int detectorStarts = 0;
    int detectorStops = 0;
    int destroyed = 0;
    std::vector<size_t> startedPositions, stoppedPositions;
};
// The kind's functions are static and are handed no test data, so they reach the fixture's script
// through this pointer. It is null outside SetUp to TearDown, and most of them dereference it
// unchecked.
Script* g_script = nullptr;

// The policy the engine is instantiated with: it supplies the device type and the static
// functions, while Info and InfoVector come in from the base.
struct ScriptedKind : QelAudioDeviceListKind
{
    typedef ScriptedDevice Device;

    // Counts the call before it can fail, so a failed attempt shows in enumerations too. On
    // failure v has been given nothing.
    static bool Enumerate(QelDeviceManagerInternal*, InfoVector* v)
    {
        ++g_script->enumerations;
        if (g_script->failList)
            return false;
        for (const auto& [id, name] : g_script->listed)
        {
            QelTestString i(id.c_str()), n(name.c_str()), m("Test");
            QelAudioDeviceInfo info;
            // Each info is constructed, pushed and destructed within one turn of the loop, so none
            // is left to release when the function returns.
            QelAudioDeviceInfoConstruct(&info, n.get(), m.get(), i.get());
            QelVector_QelAudioDeviceInfoPushBack(v, &info);
            QelAudioDeviceInfoDestruct(&info);
        }
        return true;
    }
    // Identity is the id alone. A device listed again under another name still matches the object
    // already held.
    static bool IdMatches(Device* d, const Info* info)
    {
        return d->id == QelStringGetCStr(&info->id);
    }
    static bool IsVirtual(Device* d) { return d->isVirtual; }
    // A null info asks for the virtual entry, which gets id "0". Its physicalId starts empty, so
    // the first update against a non-empty default counts as a switch.
    static Device* ConstructDevice(QelDeviceManagerInternal*, const Info* info)
    {
        if (!info)
            return new Device{"0", "Same as system", true, ""};
        return new Device{QelStringGetCStr(&info->id), QelStringGetCStr(&info->name), false,
                          QelStringGetCStr(&info->id)};
    }
    // Counts before deleting, which lets a test tell devices that were only reported gone from
    // objects really released.
    static void DestroyDevice(QelDeviceManagerInternal*, Device* d)
    {
        ++g_script->destroyed;
        delete d;
    }
    // Compares the followed id with the script's default and stays silent when they agree. With
    // the default moved from "11" to "13" it stores "13" and notifies once; a second call then
    // returns early.
    static void UpdateVirtualEntry(QelDeviceManagerInternal* in, Device* entry)
    {
        if (entry->physicalId == g_script->defaultId)
            return;
        // Stored before Notify, so a handle that reads the entry inside its callback already sees
        // the new default.
        entry->physicalId = g_script->defaultId;
        QelDeviceManagerT<ScriptedKind>::Notify(in, QEL_DEVICE_MANAGER_EVENT_DEFAULT_SWITCHED,
                                                entry);
    }
    static bool StartDetector(QelDeviceManagerInternal*)
    {
        // Counted even when the start is refused, so detectorStarts is the number of attempts, not
        // of running detectors.
        ++g_script->detectorStarts;
        return !g_script->failDetector;
    }
    static void StopDetector(QelDeviceManagerInternal*) { ++g_script->detectorStops; }
    static void LogStarted(size_t position) { g_script->startedPositions.push_back(position); }
    static void LogStopped(size_t position) { g_script->stoppedPositions.push_back(position); }
    static void LogRemoved(Device*) {}
};

typedef QelDeviceManagerT<ScriptedKind> Engine;

// A handle that writes what it hears as "event:id".
struct Listener
{
    QelDeviceManagerHandle handle;
    std::vector<std::string> events;
    Listener() { QelDeviceManagerHandleConstruct(&handle); }
    ~Listener() { QelDeviceManagerHandleDestruct(&handle); }
    // Runs as a plain callback and finds its Listener through data, which Start sets to this. A
    // Listener must therefore stay at one address while its handle is started.
    static void OnChange(QelDeviceManagerHandle*, int32_t event, void* device, void* data)
    {
        static_cast<Listener*>(data)->events.push_back(std::to_string(event) + ":" +
                                                       static_cast<ScriptedDevice*>(device)->id);
    }
    // Can be called again after a stop or a failed start, since the handle is constructed once
    // with the Listener and not here.
    bool Start(QelDeviceManagerInternal* in) { return Engine::Start(in, &handle, OnChange, this); }
};

class QelDeviceManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelAudioCommonInitialize()); // the runtime and its allocator
        // Set before the engine state is constructed, so the kind has its script from the first
        // call on.
        g_script = &script;
        ASSERT_TRUE(QelDeviceManagerInternalConstruct(&internal, QelMallocAllocatorGetDefault()));
        script.listed = {{"11", "Mic A"}, {"12", "Mic B"}};
        script.defaultId = "11";
    }
    void TearDown() override
    {
        // The engine state goes while g_script and the runtime are still there: DestroyDevice
        // writes to the script, and the allocator belongs to the runtime.
        QelDeviceManagerInternalDestruct(&internal);
        g_script = nullptr;
        QelAudioCommonUninitialize();
    }
    Script script;
    QelDeviceManagerInternal internal;
};

// Two handles share one device list. The test follows the list from the first start, through one
// handle leaving, to the last stop and a fresh start.
TEST_F(QelDeviceManagerTest, FirstStartEnumeratesAndLaterHandlesGetTheList)
{
    Listener a, b;
    ASSERT_TRUE(a.Start(&internal));
    // The first pass runs before the handle is linked: it hears the list
    // once, as event 0 per device in list order, the virtual entry first.
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:11", "0:12"}), a.events);
    ASSERT_TRUE(b.Start(&internal));
    // Still one after two starts: the second handle is told the existing objects and the back end
    // is not asked again.
    EXPECT_EQ(1, script.enumerations);
    EXPECT_EQ(1, script.detectorStarts);
    EXPECT_EQ((std::vector<std::string>{"0:0", "0:11", "0:12"}), b.events);
    // Positions count from 1 in starting order: a was logged as 1 and b as 2.
    EXPECT_EQ((std::vector<size_t>{1, 2}), script.startedPositions);
    EXPECT_EQ(3u, Engine::Count(&b.handle));
    EXPECT_EQ("12", Engine::At(&b.handle, 2)->id);
    // The list has indexes 0 to 2, so index 3 is one past the end and yields null.
    EXPECT_EQ(nullptr, Engine::At(&b.handle, 3));

    // Stopping one handle: it hears every device go, last first; the other
    // keeps the list.
    a.events.clear();
    // The "1:" events here mean that the devices are gone for this handle, not that the objects
    // are destroyed; destroyed stays 0 below.
    Engine::Stop(&a.handle);
    EXPECT_EQ((std::vector<std::string>{"1:12", "1:11", "1:0"}), a.events);
    EXPECT_EQ(3u, Engine::Count(&b.handle));
    EXPECT_EQ(0u, Engine::Count(&a.handle));
    EXPECT_EQ(nullptr, Engine::At(&a.handle, 0));
    EXPECT_EQ(0, script.destroyed);
    EXPECT_EQ(std::vector<size_t>{1}, script.stoppedPositions);

    // The last stop destroys the objects; a later start enumerates anew.
    Engine::Stop(&b.handle);
    // Three objects: the virtual entry and the two listed microphones.
    EXPECT_EQ(3, script.destroyed);
    EXPECT_EQ(1, script.detectorStops);
    EXPECT_EQ(0u, internal.startCount);
    ASSERT_TRUE(a.Start(&internal));
    EXPECT_EQ(2, script.enumerations);
    Engine::Stop(&a.handle);
}

// The four steps of a change pass, in order, told to every handle.
TEST_F(QelDeviceManagerTest, ChangePassRemovesAddsAndFollowsTheDefault)
{
    Listener a, b;
    ASSERT_TRUE(a.Start(&internal));
    ASSERT_TRUE(b.Start(&internal));
    // Drops the events of the two starts, so that the comparison below sees the change pass alone.
    a.events.clear();
    b.events.clear();
    script.listed = {{"12", "Mic B"}, {"13", "Mic C"}};
    script.defaultId = "13";
    ASSERT_TRUE(Engine::ProcessChange(&internal));
    // Device 11 left the list, 13 joined it, and the default moved from 11 to 13, which is
    // reported on the virtual entry as "2:0". Device 12 is in both lists and causes no event.
    const std::vector<std::string> expected = {"1:11", "0:13", "2:0"};
    EXPECT_EQ(expected, a.events);
    EXPECT_EQ(expected, b.events);
    // A failing enumeration changes nothing.
    script.failList = true;
    EXPECT_FALSE(Engine::ProcessChange(&internal));
    // The virtual entry, 12 and 13 are still there: a failed pass must not be taken for an empty
    // list.
    EXPECT_EQ(3u, Engine::Count(&a.handle));
    script.failList = false;
    // Only the virtual entry left: it goes too.
    a.events.clear();
    // The default is left at "13", yet no "2:0" follows, because the virtual entry is removed in
    // the same pass.
    script.listed.clear();
    ASSERT_TRUE(Engine::ProcessChange(&internal));
    EXPECT_EQ((std::vector<std::string>{"1:13", "1:12", "1:0"}), a.events);
    EXPECT_EQ(0u, Engine::Count(&a.handle));
    // The list is already empty here, but both handles are still started and each needs its own
    // stop.
    Engine::Stop(&a.handle);
    Engine::Stop(&b.handle);
}

// Start can fail at two points, when listing the devices and when starting the detector. After
// either the handle must be as good as new, which the successful start at the end shows.
TEST_F(QelDeviceManagerTest, StartFailsWhenTheBackEndDoes)
{
    Listener a;
    script.failList = true;
    EXPECT_FALSE(a.Start(&internal));
    script.failList = false;
    script.failDetector = true;
    EXPECT_FALSE(a.Start(&internal));
    // A failure in the detector comes after a successful listing, so the handle's link, the start
    // count and the devices must be undone.
    EXPECT_EQ(nullptr, a.handle.internal);
    EXPECT_EQ(0u, internal.startCount);
    EXPECT_EQ(0u, Engine::Count(&a.handle));
    // A handle that never started stops as a no-op.
    Engine::Stop(&a.handle);
    script.failDetector = false;
    ASSERT_TRUE(a.Start(&internal));
    Engine::Stop(&a.handle);
    // After the matching stop the shared vector is empty again, with nothing left over from the
    // two failed attempts.
    EXPECT_EQ(0u, QelVector_QelVoidPtrSize(&internal.devices));
}

TEST_F(QelDeviceManagerTest, AudioDeviceInfoEqualityCopiesAndPropertyNames)
{
    QelTestString n("Mic"), m("Maker"), m2("Other maker"), id("5");
    QelAudioDeviceInfo a, b, c;
    ASSERT_TRUE(QelAudioDeviceInfoConstruct(&a, n.get(), m.get(), id.get()));
    ASSERT_TRUE(QelAudioDeviceInfoConstruct(&b, n.get(), m2.get(), id.get()));
    EXPECT_FALSE(QelAudioDeviceInfoEqual(&a, &b)); // only the manufacturer differs
    // Three infos are constructed in this test and each is destructed once; c is assigned to while
    // constructed, so the assignment adds no further destruct.
    ASSERT_TRUE(QelAudioDeviceInfoConstructCopy(&c, &a));
    EXPECT_TRUE(QelAudioDeviceInfoEqual(&a, &c));
    ASSERT_TRUE(QelAudioDeviceInfoAssign(&c, &b));
    EXPECT_TRUE(QelAudioDeviceInfoEqual(&b, &c));
    // Name and id are the same in a and b, so the manufacturer is the field that shows the
    // assignment replaced the old value.
    EXPECT_STREQ("Other maker", QelStringGetCStr(&c.manufacturer));
    QelAudioDeviceInfoDestruct(&a);
    QelAudioDeviceInfoDestruct(&b);
    QelAudioDeviceInfoDestruct(&c);
    const QelAudioDeviceProperty vp = QEL_AUDIO_DEVICE_PROPERTY_VOICE_PROCESSING;
    const QelAudioDeviceProperty agc = QEL_AUDIO_DEVICE_PROPERTY_AUTO_GAIN_CONTROL;
    EXPECT_STREQ("Voice Processing", QelAudioDevicePropertyGetName(&vp));
    EXPECT_STREQ("Auto Gain Control", QelAudioDevicePropertyGetName(&agc));
}

} // namespace

// The device module counts its users: the families come up with the first
// initialise and go down with the last uninitialise, and the table runs
// afresh after that.
TEST(QelDeviceModuleTest, InitialiseIsCounted)
{
    ASSERT_TRUE(QelAudioCommonInitialize());
    QelAudioInitialize(&kQelAudioVirtualOps);
    QelAudioVirtualReset();
    // The second round repeats the first after the count has dropped to zero, so state left behind
    // by the first tear-down would show.
    for (int round = 0; round < 2; ++round)
    {
        ASSERT_TRUE(QelDeviceManagerInitialize());
        ASSERT_TRUE(QelDeviceManagerInitialize());
        // Two initialises less one uninitialise leave one user, so the log category, the mutex and
        // both managers below must still work.
        QelDeviceManagerUninitialize();
        EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName("QelDeviceManager"));
        QelMutex* mutex = QelDeviceManagerGetWindowCapturerMutex();
        QelMutexLock(mutex);
        QelMutexLock(mutex); // recursive
        QelMutexUnlock(mutex);
        QelMutexUnlock(mutex);
        QelAudioCapturerManager microphones;
        QelAudioPlaybackManager speakers;
        QelAudioCapturerManagerConstruct(&microphones);
        QelAudioPlaybackManagerConstruct(&speakers);
        // Neither manager is given a callback or data: a start without a listener is accepted.
        EXPECT_TRUE(QelAudioCapturerManagerStart(&microphones, nullptr, nullptr));
        EXPECT_TRUE(QelAudioPlaybackManagerStart(&speakers, nullptr, nullptr));
        QelAudioPlaybackManagerStop(&speakers);
        QelAudioCapturerManagerStop(&microphones);
        // The second uninitialise takes the count to zero. Both managers were stopped before it,
        // while their modules were still up.
        QelDeviceManagerUninitialize();
    }
    QelAudioInitialize(nullptr);
    QelAudioCommonUninitialize();
}

namespace
{

// The module's table, run entry by entry through recording stand-ins that
// call the real functions, so that the order of a real bring-up and
// tear-down can be seen; entry failAt fails without running.
const char* const kEntryNames[] = {"utilities", "os",      "module",  "speakers",    "microphones",
                                   "cameras",   "desktop", "windows", "video files", "sound files"};
constexpr size_t kEntries = std::size(kEntryNames);
// Filled in by SetUp. The table's functions take no arguments, so the recorders share this pointer
// and the two variables below, and carry their entry's index as a template argument.
const QelInitTableEntry* g_real = nullptr;
// The default kEntries is one past the last index, so no entry matches it and none is made to
// fail.
size_t g_failAt = kEntries;
std::vector<std::string> g_calls;

// Records the call before deciding to fail, so the failing entry appears in g_calls as an init. An
// entry without an initialize function counts as a success.
template <size_t I> bool RecordInit()
{
    g_calls.push_back(std::string("init ") + kEntryNames[I]);
    if (I == g_failAt)
        return false;
    return g_real[I].initialize ? g_real[I].initialize() : true;
}

template <size_t I> void RecordUninit()
{
    g_calls.push_back(std::string("uninit ") + kEntryNames[I]);
    if (g_real[I].uninitialize)
        g_real[I].uninitialize();
}

template <size_t... I> std::vector<QelInitTableEntry> RecordingTable(std::index_sequence<I...>)
{
    return {QelInitTableEntry{RecordInit<I>, RecordUninit<I>}...};
}

struct DeviceModuleTable : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE(QelAudioCommonInitialize());
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        size_t count = 0;
        g_real = QelDeviceManagerGetInitTableForTesting(&count);
        // The recorders index g_real up to kEntries - 1, so a table of another length must stop
        // the test here. The local count hides the member of the same name, which stays 0.
        ASSERT_EQ(count, kEntries);
        table = RecordingTable(std::make_index_sequence<kEntries>());
        // The recording globals outlive a fixture, so each test has to start from an empty record
        // and no planned failure.
        g_calls.clear();
        g_failAt = kEntries;
    }
    void TearDown() override
    {
        QelAudioInitialize(nullptr);
        QelAudioCommonUninitialize();
    }
    std::vector<QelInitTableEntry> table;
    // The user count handed to the table functions. It is separate from the real module's own, so
    // the recorded table starts from zero users.
    int count = 0;
};

} // namespace

TEST_F(DeviceModuleTable, ListsTheTenFamiliesInOrder)
{
    const std::pair<QelInitFn, QelUninitFn> expected[] = {
        {QelUtilsInitialize, QelUtilsUninitialize},
        {QelOsInitialize, QelOsUninitialize},
        {QelDeviceManagerInit, QelDeviceManagerUninit},
        {QelAudioPlaybackManagerInitialize, QelAudioPlaybackManagerUninitialize},
        {QelAudioCapturerManagerInitialize, QelAudioCapturerManagerUninitialize},
        {QelVideoCapturerManagerInitialize, QelVideoCapturerManagerUninitialize},
        {QelDesktopCapturerInitialize, QelDesktopCapturerUninitialize},
        {QelWindowCapturerInitialize, QelWindowCapturerUninitialize},
        {QelFileCapturerInitialize, QelFileCapturerUninitialize},
        {QelAudioFileCapturerInitialize, QelAudioFileCapturerUninitialize},
    };
    for (size_t i = 0; i < kEntries; ++i)
    {
        // Function addresses are compared, and the entry's name is printed with a mismatch, so a
        // swapped or missing family can be told from the output.
        EXPECT_EQ(g_real[i].initialize, expected[i].first) << kEntryNames[i];
        EXPECT_EQ(g_real[i].uninitialize, expected[i].second) << kEntryNames[i];
    }
}

// Two bring-ups and one release run the table once; the last release takes
// it down from the sound-file capturer to the utilities.
TEST_F(DeviceModuleTable, CountsItsUsers)
{
    ASSERT_TRUE(QelInitTableInitializeEx(table.data(), table.size(), &count));
    ASSERT_TRUE(QelInitTableInitializeEx(table.data(), table.size(), &count));
    QelInitTableUninitializeEx(table.data(), table.size(), &count);
    std::vector<std::string> up;
    for (const char* name : kEntryNames)
        up.push_back(std::string("init ") + name);
    // One full run of inits and nothing else: the second bring-up and the first release changed
    // only the count, from 1 to 2 and back to 1.
    EXPECT_EQ(g_calls, up);
    g_calls.clear();
    QelInitTableUninitializeEx(table.data(), table.size(), &count);
    std::vector<std::string> down;
    // The test comes before the decrement, so the body sees 9 down to 0 and the unsigned index
    // never wraps inside it.
    for (size_t i = kEntries; i-- > 0;)
        down.push_back(std::string("uninit ") + kEntryNames[i]);
    EXPECT_EQ(g_calls, down);
    EXPECT_EQ(count, 0);
}

// A camera list that cannot come up undoes the entries before it, the
// microphones first, and leaves the layer down; the next bring-up of the
// real module runs the whole table again.
TEST_F(DeviceModuleTable, FailingCameraEntryUnwindsInReverse)
{
    // Index 5 is "cameras" in kEntryNames, so five entries are up when the failure comes.
    g_failAt = 5;
    EXPECT_FALSE(QelInitTableInitializeEx(table.data(), table.size(), &count));
    EXPECT_EQ(count, 0);
    // The cameras have an init but no uninit, because an entry that failed is not taken down. The
    // desktop and later entries are not reached.
    EXPECT_EQ(g_calls, (std::vector<std::string>{
                           "init utilities", "init os", "init module", "init speakers",
                           "init microphones", "init cameras", "uninit microphones",
                           "uninit speakers", "uninit module", "uninit os", "uninit utilities"}));
    ASSERT_TRUE(QelDeviceManagerInitialize());
    QelMutex* mutex = QelDeviceManagerGetWindowCapturerMutex();
    // The lock succeeding shows that the module entry, undone above, has been brought up again.
    EXPECT_EQ(QelMutexLock(mutex), 0);
    QelMutexUnlock(mutex);
    QelDeviceManagerUninitialize();
}

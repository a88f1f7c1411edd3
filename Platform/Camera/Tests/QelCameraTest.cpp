// The camera layer: the scripted virtual cameras, and the Linux back end's
// listing and hot-plug watch on a folder of its own.
#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "QelCamera.h"
#include "QelCameraTesting.h"

namespace
{

// Drives the camera layer through its ops table and compares what comes back with scripted input.
// One fixture selects the virtual back end; the other points the Linux back end at a temporary
// folder, where files, links and scripted devices play the part of /dev. List turns the camera
// list into strings for comparison, and Count tallies listener calls in an atomic, since the Linux
// signals may come from another thread. Each fixture removes the listener and puts the default
// back end settings back, because that state is shared between tests.
std::vector<std::string> List(size_t capacity = 8)
{
    std::vector<QelCameraEntry> entries(capacity);
    size_t count = 99;
    EXPECT_TRUE(QelCameraGetOps()->listCameras(entries.data(), capacity, &count));
    std::vector<std::string> out;
    for (size_t i = 0; i < count && i < capacity; ++i)
        out.push_back(std::string(entries[i].id) + "=" + entries[i].name + "/" +
                      entries[i].manufacturer + "/" + std::to_string(entries[i].position));
    // Cameras that did not fit show up as one extra item, so two cameras with room for one end in
    // "+1".
    if (count > capacity)
        out.push_back("+" + std::to_string(count - capacity));
    return out;
}

void Count(void* context, bool)
{
    ++*static_cast<std::atomic<int>*>(context);
}

class QelCameraVirtualTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QelCameraInitialize(&kQelCameraVirtualOps);
        QelCameraVirtualReset();
    }
    void TearDown() override
    {
        // Has to come before the back end is switched, as QelCameraGetOps would then return
        // another table and the virtual listener would stay set.
        QelCameraGetOps()->setChangeListener(nullptr, nullptr);
        QelCameraVirtualReset();
        QelCameraInitialize(nullptr);
    }
};

TEST_F(QelCameraVirtualTest, ScriptedListAndSignals)
{
    std::atomic<int> signals{0};
    QelCameraGetOps()->setChangeListener(&Count, &signals);
    const QelCameraVirtualCamera front = {"cam-1", "Front", "Maker", 0};
    const QelCameraVirtualCamera back = {"cam-2", "Back", nullptr, 1};
    QelCameraVirtualAdd(&front);
    QelCameraVirtualAdd(&back);
    EXPECT_EQ((std::vector<std::string>{"cam-1=Front/Maker/0", "cam-2=Back//1"}), List());
    // With room for one entry the count must still be 2, which List shows as "+1".
    EXPECT_EQ((std::vector<std::string>{"cam-1=Front/Maker/0", "+1"}), List(1));

    const QelCameraVirtualCamera renamed = {"cam-1", "Front (renamed)", "Maker", 0};
    // The same id again replaces the entry in its old place, so cam-1 stays ahead of cam-2.
    QelCameraVirtualAdd(&renamed);
    EXPECT_EQ((std::vector<std::string>{"cam-1=Front (renamed)/Maker/0", "cam-2=Back//1"}), List());
    QelCameraVirtualRemove("cam-1");
    EXPECT_EQ((std::vector<std::string>{"cam-2=Back//1"}), List());
    // Two additions, one replacement and one removal make four signals.
    EXPECT_EQ(4, signals.load());

    // Only the next listing fails; the List call after it must work again.
    QelCameraVirtualFailNextList(1);
    QelCameraEntry entry;
    size_t count = 0;
    EXPECT_FALSE(QelCameraGetOps()->listCameras(&entry, 1, &count));
    EXPECT_EQ(1u, List().size());

    QelCameraGetOps()->setChangeListener(nullptr, nullptr);
    QelCameraVirtualRemove("cam-2");
    EXPECT_EQ(4, signals.load());
    // The removal after the listener was cleared still counts as a change, so there are five
    // changes against four signals.
    EXPECT_EQ(5u, QelCameraVirtualChangeCount());
}

class QelCameraLinuxTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/qel-camera-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder = pattern;
        QelCameraInitialize(nullptr);
        QelCameraLinuxSetDeviceFolderForTesting(folder.c_str());
    }
    void TearDown() override
    {
        // Comes before the files are deleted, so that their removal cannot signal a counter
        // belonging to a finished test.
        QelCameraGetOps()->setChangeListener(nullptr, nullptr);
        QelCameraLinuxSetDeviceFolderForTesting(nullptr);
        QelCameraLinuxSetSystemCallsForTesting(nullptr);
        QelCameraScriptedReset();
        // rmdir removes only an empty folder, so a name that a new test creates here must be added
        // to this list or deleted by that test.
        for (const char* name :
             {"video0", "video1", "video2", "video7", "video8", "videos", "other"})
            std::remove((folder + "/" + name).c_str());
        rmdir(folder.c_str());
    }
    void Touch(const char* name)
    {
        FILE* f = std::fopen((folder + "/" + name).c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
    }
    // Polls for about two seconds or a little more, and returns early once the value is reached.
    // The final comparison is for equality, so a surplus signal seen by then fails as well.
    static bool WaitFor(const std::atomic<int>& value, int wanted)
    {
        for (int i = 0; i < 2000 && value.load() < wanted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return value.load() == wanted;
    }
    std::string folder;
};

// Nodes that are no video-capture device are left out; a folder that
// cannot be read is a failure, not an empty list.
TEST_F(QelCameraLinuxTest, ListsOnlyCaptureNodes)
{
    EXPECT_EQ(&kQelCameraLinuxOps, QelCameraGetOps());
    // An ordinary file with a camera-like name: the name alone must not be enough to get it
    // listed.
    Touch("video0");
    Touch("videos");
    EXPECT_TRUE(List().empty());
    QelCameraLinuxSetDeviceFolderForTesting((folder + "/missing").c_str());
    QelCameraEntry entry;
    size_t count = 0;
    EXPECT_FALSE(QelCameraGetOps()->listCameras(&entry, 1, &count));
    QelCameraLinuxSetDeviceFolderForTesting(nullptr);
    EXPECT_TRUE(QelCameraGetOps()->listCameras(&entry, 1, &count)); // the machine's /dev
}

// A camera that is not there has no modes and cannot be opened.
TEST_F(QelCameraLinuxTest, AbsentCameraCannotBeOpened)
{
    Touch("video0");
    QelCameraFormat format;
    size_t count = 0;
    EXPECT_FALSE(QelCameraGetOps()->listFormats("video0", &format, 1, &count));
    const QelCameraSessionCallbacks callbacks = {nullptr, nullptr};
    EXPECT_EQ(QelCameraGetOps()->open("video0", &callbacks, nullptr), nullptr);
}

// A video node appearing or going signals; other names do not; nothing
// comes after the listener is removed.
TEST_F(QelCameraLinuxTest, HotPlugSignals)
{
    std::atomic<int> signals{0};
    QelCameraGetOps()->setChangeListener(&Count, &signals);
    // These two names come first, so that a wrong signal from either would push the totals checked
    // below too high.
    Touch("other");
    Touch("videos");
    Touch("video7");
    ASSERT_TRUE(WaitFor(signals, 1));
    std::remove((folder + "/video7").c_str());
    ASSERT_TRUE(WaitFor(signals, 2));
    QelCameraGetOps()->setChangeListener(nullptr, nullptr);
    Touch("video8");
    // Gives a stray signal time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(2, signals.load());
}

// Capture nodes only; a camera is known by its by-id link, else by its bus
// and card; a started camera that goes away (ENODEV) signals a removal.
TEST_F(QelCameraLinuxTest, ScriptedNodesStableIdsAndRemoval)
{
    QelCameraLinuxSetSystemCallsForTesting(&kQelCameraScriptedSystemCalls);
    // Scripts one node with a single YUYV format of 64 x 32 at 1/30 second; only node, card, bus
    // and capabilities differ between the three.
    const auto device = [&](const char* node, const char* card, const char* bus, uint32_t caps)
    {
        QelCameraScriptedDevice d;
        d.path = folder + "/" + node;
        d.card = card;
        d.driver = "uvcvideo";
        d.busInfo = bus;
        d.deviceCaps = caps;
        QelCameraScriptedFormat f;
        f.pixelFormat = V4L2_PIX_FMT_YUYV;
        f.width = 64;
        f.height = 32;
        f.intervals = {{1, 30}};
        d.formats = {f};
        QelCameraScriptedAdd(d);
    };
    device("video0", "HD Cam", "usb-1", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
    // Shares card and bus with video0 but captures only metadata, so it must be missing from both
    // lists below.
    device("video1", "HD Cam", "usb-1", V4L2_CAP_META_CAPTURE);
    device("video2", "Other", "usb-2", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
    const std::string byId = folder + "/v4l/by-id";
    ASSERT_EQ(0, mkdir((folder + "/v4l").c_str(), 0755));
    ASSERT_EQ(0, mkdir(byId.c_str(), 0755));
    // The target is relative to the link's own folder: two levels up from v4l/by-id is the test
    // folder, so it names video0 there.
    ASSERT_EQ(0, symlink("../../video0", (byId + "/usb-Maker_HD_Cam-video-index0").c_str()));
    // video0 takes its id from the link. video2 has none, so its bus "usb-2" and card "Other" are
    // joined without a separator after "v4l2:".
    EXPECT_EQ(List(), (std::vector<std::string>{"usb-Maker_HD_Cam-video-index0=HD Cam/uvcvideo/0",
                                                "v4l2:usb-2Other=Other/uvcvideo/0"}));
    // Without the link video0 falls back to its bus and card, as the last list expects. The
    // folders must go here too, since TearDown does not remove them.
    unlink((byId + "/usb-Maker_HD_Cam-video-index0").c_str());
    rmdir(byId.c_str());
    rmdir((folder + "/v4l").c_str());

    std::atomic<int> removals{0};
    // Counts removals only, so an addition signalled on the way cannot satisfy the wait below. The
    // lambda captures nothing, as it must to convert to a plain function pointer, and gets the
    // counter through the context.
    QelCameraGetOps()->setChangeListener(
        [](void* context, bool added)
        {
            if (!added)
                ++*static_cast<std::atomic<int>*>(context);
        },
        &removals);
    std::atomic<int> frames{0};
    const QelCameraSessionCallbacks callbacks = {[](void* context, const QelCameraFrame*)
                                                 { ++*static_cast<std::atomic<int>*>(context); },
                                                 nullptr};
    QelCameraSession* session = QelCameraGetOps()->open("v4l2:usb-2Other", &callbacks, &frames);
    ASSERT_NE(session, nullptr);
    const QelCameraMode mode = {V4L2_PIX_FMT_YUYV, 64, 32, 33333333};
    ASSERT_EQ(0, QelCameraGetOps()->start(session, &mode, true));
    QelCameraScriptedRemove((folder + "/video2").c_str()); // the file stays: no folder event
    ASSERT_TRUE(WaitFor(removals, 1));
    EXPECT_EQ(List(), (std::vector<std::string>{"v4l2:usb-1HD Cam=HD Cam/uvcvideo/0"}));
    // A session whose camera has gone still has to be closed, and before `frames`, its callback
    // context, goes out of scope.
    QelCameraGetOps()->close(session);
}

} // namespace

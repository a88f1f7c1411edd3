// The camera list over the virtual camera layer: what handles hear as
// cameras come, go and change their names, the default camera and the
// last Stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Camera/QelCameraTesting.h"
#include "QelVideoCapturerManager.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"

namespace
{

// User data of Record. `who` tells the handles apart, and the shared log shows the order of events
// across both of them.
struct Heard
{
    const char* who;
    std::vector<std::string>* log;
};

// Writes entries such as "a +cam-1/Front": event 0 is an arrival, any other a departure. It reads
// id and name from the device in both cases, so a departing camera must still be intact while its
// callback runs.
void Record(QelDeviceManagerHandle*, int32_t event, void* device, void* data)
{
    auto* h = static_cast<Heard*>(data);
    auto* camera = static_cast<QelVideoCapturer*>(device);
    h->log->push_back(std::string(h->who) + (event == 0 ? " +" : " -") +
                      QelStringGetCStr(QelVideoCapturerGetId(camera)) + "/" +
                      QelStringGetCStr(QelVideoCapturerGetName(camera)));
}

class QelVideoCapturerManagerTest : public ::testing::Test
{
  protected:
    // The virtual layer is installed and emptied before the manager is initialised, so no camera
    // of the machine or of an earlier test gets in.
    void SetUp() override
    {
        ASSERT_TRUE(QelVideoCommonInitialize());
        QelCameraInitialize(&kQelCameraVirtualOps);
        QelCameraVirtualReset();
        ASSERT_TRUE(QelVideoCapturerManagerInitialize());
        QelVideoCapturerManagerConstruct(&first_);
        QelVideoCapturerManagerConstruct(&second_);
    }
    // Runs whether a test started its handles, stopped them already or did neither, so Stop has to
    // accept a handle that is not started.
    void TearDown() override
    {
        QelVideoCapturerManagerStop(&second_);
        QelVideoCapturerManagerStop(&first_);
        QelVideoCapturerManagerDestruct(&second_);
        QelVideoCapturerManagerDestruct(&first_);
        QelVideoCapturerManagerUninitialize();
        QelCameraVirtualReset();
        QelCameraInitialize(nullptr);
        QelVideoCommonUninitialize();
    }
    static void Plug(const char* id, const char* name, int32_t position = 0)
    {
        const QelCameraVirtualCamera camera = {id, name, "Maker", position};
        const QelCameraMode mode = {0x73767579 /* "yuvs" */, 640, 480, 0};
        // The modes go in before the camera does: a started manager hears of the camera during the
        // add and opens it then.
        QelCameraVirtualSetModes(id, &mode, 1);
        QelCameraVirtualAdd(&camera);
    }

    QelVideoCapturerManager first_;
    QelVideoCapturerManager second_;
    std::vector<std::string> log_;
    Heard a_{"a", &log_};
    Heard b_{"b", &log_};
};

TEST_F(QelVideoCapturerManagerTest, HandlesHearCamerasComeGoAndChange)
{
    Plug("cam-1", "Front");
    Plug("cam-2", "Back", 1);
    EXPECT_TRUE(QelVideoCapturerManagerRescan()); // nothing started: nothing done
    EXPECT_EQ(QelVideoCapturerManagerGetNumOfCapturers(&first_), 0u);
    // A starting handle is told of the cameras already there. The second Start reports them to "b"
    // alone and does not repeat them to "a".
    ASSERT_TRUE(QelVideoCapturerManagerStart(&first_, Record, &a_));
    ASSERT_TRUE(QelVideoCapturerManagerStart(&second_, Record, &b_));
    EXPECT_EQ(log_, (std::vector<std::string>{"a +cam-1/Front", "a +cam-2/Back", "b +cam-1/Front",
                                              "b +cam-2/Back"}));
    QelVideoCapturer* back = QelVideoCapturerManagerGetCapturerAt(&second_, 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(QelVideoCapturerGetPosition(back), 1);
    EXPECT_EQ(QelVideoCapturerGetNumOfCapabilities(back), 1u);
    // With two cameras the valid indices are 0 and 1; the count itself gives NULL.
    EXPECT_EQ(QelVideoCapturerManagerGetCapturerAt(&first_, 2), nullptr);
    log_.clear();

    QelCameraVirtualRemove("cam-1");
    Plug("cam-1", "Front");
    Plug("cam-2", "Back camera"); // a new name: gone and back
    // Each change reaches both handles, in the order they were started, before the next change is
    // reported. The departure of cam-2 still carries its old name.
    EXPECT_EQ(log_, (std::vector<std::string>{"a -cam-1/Front", "b -cam-1/Front", "a +cam-1/Front",
                                              "b +cam-1/Front", "a -cam-2/Back", "b -cam-2/Back",
                                              "a +cam-2/Back camera", "b +cam-2/Back camera"}));
    // Both handles share one camera object, and the one with the old name has closed its session.
    EXPECT_EQ(QelCameraVirtualGetInfo("cam-2").openSessions, 1u);
    log_.clear();

    // Stopping one handle tells it all, last first; the other keeps them.
    QelVideoCapturerManagerStop(&second_);
    // Coming back put cam-1 behind cam-2, then the new name put cam-2 behind cam-1. The list is
    // thus cam-1, cam-2, and is told from its end.
    EXPECT_EQ(log_, (std::vector<std::string>{"b -cam-2/Back camera", "b -cam-1/Front"}));
    EXPECT_EQ(QelVideoCapturerManagerGetNumOfCapturers(&second_), 0u);
    EXPECT_EQ(QelVideoCapturerManagerGetNumOfCapturers(&first_), 2u);
    // The last Stop destroys every camera and stops listening.
    QelVideoCapturerManagerStop(&first_);
    EXPECT_EQ(QelCameraVirtualGetInfo("cam-1").openSessions, 0u);
    EXPECT_EQ(QelCameraVirtualGetInfo("cam-2").openSessions, 0u);
    log_.clear();
    // With no handle started, a new camera is reported to nobody.
    Plug("cam-3", "Side");
    EXPECT_TRUE(log_.empty());
}

TEST_F(QelVideoCapturerManagerTest, DefaultSkipsSuspendedCameras)
{
    // No handle is started yet, so the list is empty and there is no default.
    EXPECT_EQ(QelVideoCapturerManagerGetDefaultDevice(&first_), nullptr);
    Plug("cam-1", "Front");
    Plug("cam-2", "Back");
    // A handle may start without a callback and still fill its list.
    ASSERT_TRUE(QelVideoCapturerManagerStart(&first_, nullptr, nullptr));
    QelVideoCapturer* front = QelVideoCapturerManagerGetCapturerAt(&first_, 0);
    QelVideoCapturer* back = QelVideoCapturerManagerGetCapturerAt(&first_, 1);
    // The default is the first camera in the list that is not suspended; it is worked out at each
    // call, so a suspension shows at once.
    EXPECT_EQ(QelVideoCapturerManagerGetDefaultDevice(&first_), front);
    QelCameraVirtualSetSuspended("cam-1", true);
    EXPECT_EQ(QelVideoCapturerManagerGetDefaultDevice(&first_), back);
    QelCameraVirtualSetSuspended("cam-2", true);
    EXPECT_EQ(QelVideoCapturerManagerGetDefaultDevice(&first_), nullptr);
}

TEST_F(QelVideoCapturerManagerTest, UnreadableListFailsTheFirstStart)
{
    Plug("cam-1", "Front");
    // The single failure hits the listing made by Start, which must then report false and leave
    // the handle empty, ready for the second Start below.
    QelCameraVirtualFailNextList(1);
    EXPECT_FALSE(QelVideoCapturerManagerStart(&first_, Record, &a_));
    EXPECT_EQ(QelVideoCapturerManagerGetNumOfCapturers(&first_), 0u);
    // A camera that cannot be opened is left out of the first pass and
    // listed by the next (the detector's own, before it listens).
    QelCameraVirtualFailNextOpen(1);
    Plug("cam-2", "Back");
    ASSERT_TRUE(QelVideoCapturerManagerStart(&first_, Record, &a_));
    // The one failed open falls on cam-1, the first in the system's list. Only cam-2 gets in on
    // that pass, and cam-1 follows on the next, hence the reversed order.
    EXPECT_EQ(log_, (std::vector<std::string>{"a +cam-2/Back", "a +cam-1/Front"}));
}

} // namespace

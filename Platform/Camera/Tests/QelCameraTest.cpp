// The camera layer: the scripted virtual cameras, and the Linux back end's
// listing and hot-plug watch on a folder of its own.
#include <gtest/gtest.h>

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

std::vector<std::string> List(size_t capacity = 8)
{
    std::vector<QelCameraEntry> entries(capacity);
    size_t count = 99;
    EXPECT_TRUE(QelCameraGetOps()->listCameras(entries.data(), capacity, &count));
    std::vector<std::string> out;
    for (size_t i = 0; i < count && i < capacity; ++i)
        out.push_back(std::string(entries[i].id) + "=" + entries[i].name + "/" +
                      entries[i].manufacturer + "/" + std::to_string(entries[i].position));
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
    EXPECT_EQ((std::vector<std::string>{"cam-1=Front/Maker/0", "+1"}), List(1));

    const QelCameraVirtualCamera renamed = {"cam-1", "Front (renamed)", "Maker", 0};
    QelCameraVirtualAdd(&renamed);
    EXPECT_EQ((std::vector<std::string>{"cam-1=Front (renamed)/Maker/0", "cam-2=Back//1"}), List());
    QelCameraVirtualRemove("cam-1");
    EXPECT_EQ((std::vector<std::string>{"cam-2=Back//1"}), List());
    EXPECT_EQ(4, signals.load());

    QelCameraVirtualFailNextList(1);
    QelCameraEntry entry;
    size_t count = 0;
    EXPECT_FALSE(QelCameraGetOps()->listCameras(&entry, 1, &count));
    EXPECT_EQ(1u, List().size());

    QelCameraGetOps()->setChangeListener(nullptr, nullptr);
    QelCameraVirtualRemove("cam-2");
    EXPECT_EQ(4, signals.load());
    EXPECT_EQ(5u, QelCameraVirtualChangeCount());
}

class QelCameraLinuxTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qel-camera-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder = pattern;
        QelCameraInitialize(nullptr);
        QelCameraLinuxSetDeviceFolderForTesting(folder.c_str());
    }
    void TearDown() override
    {
        QelCameraGetOps()->setChangeListener(nullptr, nullptr);
        QelCameraLinuxSetDeviceFolderForTesting(nullptr);
        for (const char* name : {"video0", "video7", "video8", "videos", "other"})
            std::remove((folder + "/" + name).c_str());
        rmdir(folder.c_str());
    }
    void Touch(const char* name)
    {
        FILE* f = std::fopen((folder + "/" + name).c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
    }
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
    Touch("other");
    Touch("videos");
    Touch("video7");
    ASSERT_TRUE(WaitFor(signals, 1));
    std::remove((folder + "/video7").c_str());
    ASSERT_TRUE(WaitFor(signals, 2));
    QelCameraGetOps()->setChangeListener(nullptr, nullptr);
    Touch("video8");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(2, signals.load());
}

} // namespace

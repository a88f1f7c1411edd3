// The framework init table and its network plumbing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include "QelAppFramework.h"
#include "QelAppTransport.h"
#include "SDK/Qel/Transport/QelTransportManager.h"

namespace
{

// Threads of this process with the name.
int ThreadsNamed(const std::string& name)
{
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* d = readdir(dir))
    {
        // A thread can end between readdir and this open; getline then fails and the entry is not
        // counted.
        std::ifstream comm(std::string("/proc/self/task/") + d->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name)
            ++n;
    }
    closedir(dir);
    return n;
}

// The loop's thread names itself once it runs.
int LoopThreads(int wanted)
{
    // Linux keeps at most 15 characters of a thread's name, so the 17 of "Socket/Timer loop" must
    // be cut to "Socket/Timer lo" or the comparison would never match.
    const std::string name = std::string("Socket/Timer loop").substr(0, 15);
    // Threads start and end on their own time, so this polls for about two seconds (1000 waits of
    // 2 ms) and then returns the real count, which a failed check prints.
    for (int i = 0; i < 1000 && ThreadsNamed(name) != wanted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ThreadsNamed(name);
}

TEST(QelAppFrameworkTest, InitialiseTwiceOnlyCounts)
{
    EXPECT_EQ(QelAppParticipantGetSocketTimerLoop(), nullptr);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    QelTransport* tcp = QelAppParticipantGetTcpTransport();
    QelTransport* udp = QelAppParticipantGetUdpTransport();
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(QelTransportManagerGetTransport(QelTransportManagerGetDefault(), "TCP"), tcp);
    EXPECT_EQ(QelTransportManagerGetTransport(QelTransportManagerGetDefault(), "UDP"), udp);
    EXPECT_EQ(LoopThreads(1), 1);

    // The second call must hand back the same transport and start no second loop thread. Each
    // successful call needs its own uninitialise: the first one below leaves the transport in
    // place.
    ASSERT_TRUE(QelAppFrameworkInitialize());
    EXPECT_EQ(QelAppParticipantGetTcpTransport(), tcp);
    EXPECT_EQ(LoopThreads(1), 1);
    QelAppFrameworkUninitialize();
    EXPECT_EQ(QelAppParticipantGetTcpTransport(), tcp);

    // An application may put its own transport of the name in place.
    QelAppParticipantUnregisterTcpTransport();
    EXPECT_EQ(QelTransportManagerGetTransport(QelTransportManagerGetDefault(), "TCP"), nullptr);
    EXPECT_TRUE(QelAppParticipantRegisterTcpTransport());

    // This matches the second initialise, so the loop goes and its thread ends.
    QelAppFrameworkUninitialize();
    EXPECT_EQ(QelAppParticipantGetSocketTimerLoop(), nullptr);
    EXPECT_EQ(LoopThreads(0), 0);
    // And again from the start.
    ASSERT_TRUE(QelAppFrameworkInitialize());
    EXPECT_NE(QelAppParticipantGetUdpTransport(), nullptr);
    QelAppFrameworkUninitialize();
}

} // namespace

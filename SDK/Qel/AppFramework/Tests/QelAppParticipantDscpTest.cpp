// The signalling precedence on the wire: with precedence on, the packets of
// the participant's signalling listener carry its DSCP, as tshark reads a
// loopback capture taken inside a private network namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Platform/Network/QelNetworkTesting.h"
#include "QelAppFramework.h"
#include "QelAppParticipant.h"
#include "QelAppParticipantTestSupport.h"
#include "QelAppTransport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

TEST(QelAppParticipantDscp, SignallingListenerMarksItsPackets)
{
    // When the helper returns false, the test ends here and checks nothing in this process.
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string capture = std::string(QEL_TEST_BINARY_DIR) + "/participant-dscp.pcapng";
    const std::string log = std::string(QEL_TEST_BINARY_DIR) + "/participant-dumpcap.txt";
    unlink(capture.c_str());
    // The exec replaces the shell, so the pid returned is dumpcap's own and waitpid below waits
    // for the capture itself. It stops after three seconds, so the whole exchange has to fit in
    // that time.
    const pid_t dumpcap = qeltest::Spawn(
        {"sh", "-c",
         "exec dumpcap -q -a duration:3 -i lo -f 'tcp port 5072' -w " + capture + " 2>" + log});
    // Packets sent before dumpcap is listening would be lost, so its stderr, sent to the log, is
    // polled for the word it prints when it starts.
    ASSERT_TRUE(qeltest::WaitFor(
        [&] { return qeltest::Shell("cat " + log).find("Capturing") != std::string::npos; },
        std::chrono::milliseconds(10000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    // Just the last value is 46, so a listener marked from another field would show 34 or 0 in the
    // capture.
    const QelAppParticipantPrecedence precedence = {34, 34, 34, 34, 34, 0, 46};
    QelAppParticipant* slot = nullptr;
    ASSERT_EQ(qeltest::ConstructLoopbackParticipant(&slot, 5072, nullptr, false, true, precedence),
              0);

    // A plain connection to the listener: its handshake answer and its
    // close come from the listening side.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5072);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const char hello[] = "hello\r\n";
    EXPECT_EQ(write(fd, hello, sizeof hello - 1), ssize_t(sizeof hello - 1));
    // Gives the listening side time to answer while the connection is still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fd);

    int status = 0;
    // The capture file is complete only once dumpcap has exited, so tshark must not read it
    // earlier.
    waitpid(dumpcap, &status, 0);
    QelAppParticipantDestruct(&slot);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);

    // The source port filter drops the test's own client packets, which carry no mark.
    const std::string fromListener = qeltest::Shell(
        "tshark -r " + capture + " -Y 'tcp.srcport == 5072' -T fields -e ip.dsfield.dscp");
    ASSERT_FALSE(fromListener.empty()) << qeltest::Shell("tshark -r " + capture);
    size_t lines = 0;
    for (size_t at = 0; at < fromListener.size();)
    {
        const size_t end = fromListener.find('\n', at);
        const std::string line = fromListener.substr(at, end - at);
        if (!line.empty())
        {
            EXPECT_EQ(line, "46") << fromListener;
            ++lines;
        }
        // The last line may lack a newline; find then gives npos, and moving to the end of the
        // text stops the loop.
        at = end == std::string::npos ? fromListener.size() : end + 1;
    }
    // The handshake answer alone is one packet, so two prove that later packets of the connection
    // are marked as well.
    EXPECT_GE(lines, 2u);
}

} // namespace

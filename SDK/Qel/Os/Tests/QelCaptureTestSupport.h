#pragma once
// tshark prints "Capturing on" before dumpcap has the interface open, and on
// a busy machine the gap is long enough to lose the first packets of a test.
// A test that needs its traffic captured from the first packet waits here
// after that line: probe datagrams go to the given loopback port until one
// reaches the capture file. The probes carry "probe" (five bytes), so a test
// reading the capture back can tell them from its own traffic.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace qeltest
{

inline bool WaitUntilCaptureIsLive(const std::string& capture, uint16_t probePort = 9,
                                   std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto size = [&]
    {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(capture, error);
        return error ? std::uintmax_t{0} : bytes;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The file's header is written when dumpcap opens it.
    while (size() == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::uintmax_t header = size();
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(probePort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool live = false;
    while (!live && std::chrono::steady_clock::now() <= deadline)
    {
        sendto(probe, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        live = size() > header;
    }
    close(probe);
    return live;
}

// dumpcap writes packets to the file some time after they pass the
// interface, and later still when the machine is busy: stopping the capture
// right after the test's last packet can lose its tail. A test that reads
// every packet back waits here before it stops the capture: a datagram
// carrying "drain" goes to the given loopback port until it is in the file,
// and since packets reach the file in order, everything sent before it is
// there too.
inline bool
WaitUntilCaptureHoldsEverythingSent(const std::string& capture, uint16_t probePort = 9,
                                    std::chrono::seconds limit = std::chrono::seconds(60))
{
    static const std::string kMarker = "drain";
    const auto holds = [&]
    {
        std::ifstream in(capture, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        return bytes.find(kMarker) != std::string::npos;
    };
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(probePort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = false;
    while (!held && std::chrono::steady_clock::now() <= deadline)
    {
        sendto(probe, kMarker.data(), kMarker.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = holds();
    }
    close(probe);
    return held;
}

} // namespace qeltest

#pragma once
// Shared helpers of the client library tests: temporary folders, an
// out-event recorder, a log capture and a failing allocator.
#include <gtest/gtest.h>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "Platform/Keychain/QelKeychainTesting.h"
#include "Platform/Network/QelNetwork.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Os/QelInit.h"
#include "ZeltoClient.h"
#include "ZeltoClientOutEvents.h"
#include "ZeltoClientTesting.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace client_test
{

class TempDir
{
  public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zcl_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        char* made = mkdtemp(buffer.data());
        EXPECT_NE(nullptr, made);
        path_ = made ? made : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }
    std::string Slash() const { return path_ + "/"; }
    std::vector<std::string> Files(const std::string& prefix = "") const
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(path_.c_str()))
        {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.' &&
                    std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                    names.emplace_back(e->d_name);
            closedir(dir);
        }
        return names;
    }
    std::string ReadAll(const std::string& prefix) const
    {
        std::string all;
        for (const std::string& name : Files(prefix))
        {
            std::ifstream in(path_ + "/" + name, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream out(path_ + "/" + name, std::ios::binary);
        out << bytes;
    }

  private:
    std::string path_;
};

struct OutEvent
{
    int32_t code;
    std::vector<uint8_t> bytes;
    uint32_t size;
};

// Records out-events; pass Callback with the recorder as user data.
class OutEventRecorder
{
  public:
    static void Callback(int32_t event, const void* data, uint32_t size, void* userData)
    {
        auto* self = static_cast<OutEventRecorder*>(userData);
        std::lock_guard<std::mutex> lock(self->mutex_);
        OutEvent e{event, {}, size};
        if (data && size)
        {
            const uint8_t* p = static_cast<const uint8_t*>(data);
            e.bytes.assign(p, p + size);
        }
        self->events_.push_back(std::move(e));
    }
    std::vector<OutEvent> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<OutEvent> WithCode(int32_t code)
    {
        std::vector<OutEvent> out;
        for (const OutEvent& e : Events())
            if (e.code == code)
                out.push_back(e);
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<OutEvent> events_;
};

inline ZeltoClientUserMessageType_ UserMessageOf(const OutEvent& e)
{
    ZeltoClientUserMessageType_ m;
    std::memset(&m, 0, sizeof(m));
    std::memcpy(&m, e.bytes.data(), std::min(e.bytes.size(), sizeof(m)));
    return m;
}

// The public call states (out-event 2500) the page was told, in order.
inline std::vector<int32_t> PublicCallStates(OutEventRecorder& events)
{
    std::vector<int32_t> out;
    for (const OutEvent& e : events.WithCode(ZELTO_CLIENT_OUT_EVENT_CALL_STATE))
    {
        int32_t s = 0;
        std::memcpy(&s, e.bytes.data(), std::min(e.bytes.size(), sizeof(s)));
        out.push_back(s);
    }
    return out;
}

// Captures "Category: message" of every category up to DEBUG while alive.
// The Os module must stay initialised for its whole life.
class LogCapture : public qeltest::LogCapture
{
  public:
    LogCapture() : qeltest::LogCapture(AllCategoriesUpTo{"debug"}, kCategoryMessage) {}
};

// An allocator that refuses every request.
inline QelAllocator* RefusingAllocator()
{
    static QelAllocator allocator = {
        [](QelAllocator*, size_t) -> void* { return nullptr; },
        [](QelAllocator*, void*, size_t) {},
        SIZE_MAX,
        nullptr,
    };
    return &allocator;
}

// Runs a shell command, returns its standard output.
inline std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The client library started as the host starts it, for tests that drive
// the logic: the virtual keychain, the OS layer, logging into `dir` under
// `prefix` (params lives as long as the library) and the running status
// "started". StopClientLibraryForTest undoes it, uninitialising the library
// only when it was initialised.
inline bool StartClientLibraryForTest(ZeltoClientLogParams_* params, const char* dir,
                                      const char* prefix)
{
    QelKeychainVirtualReset();
    QelKeychainInitialize(&kQelKeychainVirtualOps);
    if (!QelOsInitialize())
        return false;
    *params = {nullptr, 0, dir, prefix, nullptr};
    if (!ZeltoClientInitialize(nullptr, nullptr, params))
        return false;
    ZeltoClientForceRunningStatusForTesting(3);
    return true;
}

// While it lives, the machine's interfaces come from the network layer's
// virtual back end: by default one wired interface holding 127.0.0.1, so
// the logic's usable addresses are known and joins stay on loopback.
class VirtualInterfaces
{
  public:
    VirtualInterfaces()
    {
        QelNetworkUseVirtualBackEndForTesting(true);
        initialised_ = QelNetworkInitialize();
        EXPECT_TRUE(initialised_);
        qeltest::Script({qeltest::Entry("eth0", ""), qeltest::Entry("eth0", "127.0.0.1")});
    }
    ~VirtualInterfaces()
    {
        qeltest::Script({});
        if (initialised_)
            QelNetworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }
    VirtualInterfaces(const VirtualInterfaces&) = delete;
    VirtualInterfaces& operator=(const VirtualInterfaces&) = delete;

  private:
    bool initialised_ = false;
};

inline void StopClientLibraryForTest(bool initialised)
{
    ZeltoClientForceRunningStatusForTesting(-1);
    if (initialised)
    {
        EXPECT_TRUE(ZeltoClientUninitialize());
    }
    QelOsUninitialize();
    QelKeychainInitialize(nullptr);
}

} // namespace client_test

#pragma once
// Squid in the foreground on loopback with a private configuration; its
// access log shows the CONNECT. Shared by the tests that reach the manager
// through a web proxy. A host name given to it resolves to 127.0.0.1 for
// squid alone (its own hosts file), so a name can reach the peer only
// through the tunnel.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

namespace qeltest
{

class Squid
{
  public:
    explicit Squid(const std::string& dir, const std::string& host = "") : dir_(dir)
    {
        close(qelpeer::ListenLoopback(&port_));
        std::ofstream(dir_ + "/squid.conf")
            << "http_port 127.0.0.1:" << port_ << "\npid_filename " << dir_
            << "/squid.pid\ncache_log " << dir_ << "/cache.log\naccess_log stdio:" << dir_
            << "/access.log\ncoredump_dir " << dir_ << "\nhosts_file " << dir_
            << "/hosts\ncache deny all\ndns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
               "cache_effective_user proxy\nhttp_access allow localhost\nhttp_access deny all\n";
        std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n"
                                       << (host.empty() ? "" : "127.0.0.1 " + host + "\n");
        Run("chmod 777 " + dir_);
        pid_ = Spawn({"squid", "-N", "-f", dir_ + "/squid.conf"});
        std::string listening = "127.0.0.1:" + std::to_string(port_);
        for (int i = 0; i < 500 && !ok_; ++i)
        {
            ok_ = Shell("ss -ltn 2>/dev/null").find(listening) != std::string::npos;
            if (!ok_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Squid() { Stop(pid_); }
    Squid(const Squid&) = delete;
    Squid& operator=(const Squid&) = delete;
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string AccessLog() { return Shell("cat " + dir_ + "/access.log 2>/dev/null"); }

  private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ok_ = false;
};

} // namespace qeltest

#pragma once
// Real proxies on loopback, each in the foreground with a private
// configuration in the test's folder: shared by the tests that reach the
// manager through a web proxy or a reverse proxy.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ZeltoProxyRelay/ZeltoProxyRelay.h"

namespace qeltest
{

// One proxy process on a free loopback port (or the one asked for, as a
// well-known port inside a test's own network namespace), stopped with the
// object; ok() once it listens (waiting up to 5 s).
class LoopbackProxy
{
  public:
    ~LoopbackProxy() { Stop(pid_); }
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

  protected:
    explicit LoopbackProxy(uint16_t port = 0) : port_(port)
    {
        if (port_ == 0)
            close(qelpeer::ListenLoopback(&port_));
    }
    void Launch(const std::vector<std::string>& argv)
    {
        pid_ = Spawn(argv);
        std::string listening = "127.0.0.1:" + std::to_string(port_) + " ";
        for (int i = 0; i < 500 && !ok_; ++i)
        {
            ok_ = Shell("ss -ltn 2>/dev/null").find(listening) != std::string::npos;
            if (!ok_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    uint16_t port_ = 0;

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Squid: its access log shows the CONNECT once the tunnel has closed. A
// host name given to it resolves to 127.0.0.1 for squid alone (its own
// hosts file), so a name can reach the peer only through the tunnel. With
// authentication lines ("auth_param ..."), only authenticated clients pass.
class Squid : public LoopbackProxy
{
  public:
    explicit Squid(const std::string& dir, const std::string& host = "",
                   const std::string& auth = "", uint16_t port = 0)
        : LoopbackProxy(port), dir_(dir)
    {
        std::ofstream(dir_ + "/squid.conf")
            << "http_port 127.0.0.1:" << port_ << "\npid_filename " << dir_
            << "/squid.pid\ncache_log " << dir_ << "/cache.log\naccess_log stdio:" << dir_
            << "/access.log\ncoredump_dir " << dir_ << "\nhosts_file " << dir_
            << "/hosts\ncache deny all\ndns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
               "cache_effective_user proxy\n"
            << (auth.empty()
                    ? "http_access allow localhost\n"
                    : auth + "\nacl authed proxy_auth REQUIRED\nhttp_access allow authed\n")
            << "http_access deny all\n";
        std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n"
                                       << (host.empty() ? "" : "127.0.0.1 " + host + "\n");
        Run("chmod 777 " + dir_);
        Launch({"squid", "-N", "-f", dir_ + "/squid.conf"});
    }
    std::string AccessLog() { return Shell("cat " + dir_ + "/access.log 2>/dev/null"); }

  private:
    std::string dir_;
};

// Tinyproxy: its log shows each CONNECT request as it arrives. basicAuth
// ("user password") asks every client for those credentials.
class Tinyproxy : public LoopbackProxy
{
  public:
    explicit Tinyproxy(const std::string& dir, const std::string& basicAuth = "") : dir_(dir)
    {
        std::ofstream(dir_ + "/tinyproxy.conf")
            << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << dir_
            << "/tinyproxy.log\"\nLogLevel Connect\nPidFile \"" << dir_
            << "/tinyproxy.pid\"\nMaxClients 10\nAllow 127.0.0.1\n"
            << (basicAuth.empty() ? "" : "BasicAuth " + basicAuth + "\n");
        Launch({"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
    }
    std::string Log() { return Shell("cat " + dir_ + "/tinyproxy.log 2>/dev/null"); }

  private:
    std::string dir_;
};

// A TLS reverse proxy: stunnel takes TLS with the given certificate and
// hands the bytes on to a plain port (squid's, as a reverse proxy).
class TlsFront : public LoopbackProxy
{
  public:
    TlsFront(const std::string& dir, uint16_t to, const std::string& cert, const std::string& key,
             uint16_t port = 0)
        : LoopbackProxy(port)
    {
        std::ofstream(dir + "/stunnel.conf")
            << "foreground = yes\npid =\n[reverse]\naccept = 127.0.0.1:" << port_
            << "\nconnect = 127.0.0.1:" << to << "\ncert = " << cert << "\nkey = " << key << "\n";
        Launch({"stunnel4", dir + "/stunnel.conf"});
    }
};

} // namespace qeltest

#pragma once
// A private network behind a masquerading router, built inside the test's
// own network namespace (see InNetworkNamespace): the test's namespace is
// the inside host 10.0.0.2, namespace "qelrouter" forwards between 10.0.0.1
// and 198.51.100.1 and masquerades (nftables) what leaves towards namespace
// "qeloutside", the public host 198.51.100.2. The kernel has no netem: the
// router's outside link is shaped with tbf and loses packets at random with
// nftables' numgen; delay and reordering come from the in-memory transport
// on the manual clock instead.
//
// The namespace files live on a tmpfs mounted over /run/netns in the test's
// private mount namespace, so nothing is left behind on the host.
#include <string>
#include <vector>

#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace qeltest
{

class MasqueradingRouter
{
  public:
    static constexpr const char* kInside = "10.0.0.2";
    static constexpr const char* kRouterOutside = "198.51.100.1";
    static constexpr const char* kOutside = "198.51.100.2";

    // Builds the topology; call inside the test's network namespace.
    void Build()
    {
        Run("mkdir -p /run/netns && mount -t tmpfs qelnetns /run/netns");
        Run("ip netns add qelrouter && ip netns add qeloutside");
        Run("ip link add c0 type veth peer name r0 netns qelrouter");
        Run("ip link add s0 netns qeloutside type veth peer name r1 netns qelrouter");
        Run("ip addr add 10.0.0.2/24 dev c0 && ip link set c0 up && "
            "ip route add default via 10.0.0.1");
        Run("ip -n qelrouter link set lo up && "
            "ip -n qelrouter addr add 10.0.0.1/24 dev r0 && ip -n qelrouter link set r0 up && "
            "ip -n qelrouter addr add 198.51.100.1/24 dev r1 && ip -n qelrouter link set r1 up");
        Run("ip -n qeloutside link set lo up && "
            "ip -n qeloutside addr add 198.51.100.2/24 dev s0 && ip -n qeloutside link set s0 up");
        Run(InRouter("sysctl -qw net.ipv4.ip_forward=1"));
        Run(InRouter("nft add table ip qelnat"));
        Run(InRouter(
            "nft 'add chain ip qelnat post { type nat hook postrouting priority 100 ; }'"));
        Run(InRouter("nft add rule ip qelnat post oifname r1 masquerade"));
        Run(InRouter("nft add table ip qelimpair"));
        Run(InRouter(
            "nft 'add chain ip qelimpair impair { type filter hook forward priority filter ; }'"));
    }

    // Random loss of forwarded packets, in percent (nftables numgen).
    void SetLossPercent(int percent)
    {
        Run(InRouter("nft flush chain ip qelimpair impair"));
        if (percent > 0)
            Run(InRouter("nft add rule ip qelimpair impair numgen random mod 100 '<' " +
                         std::to_string(percent) + " drop"));
    }

    // Rate limit on the router's outside link (tbf), for example "1mbit".
    void SetRate(const std::string& rate)
    {
        Run(InRouter("tc qdisc replace dev r1 root tbf rate " + rate +
                     " burst 32kbit latency 50ms"));
    }

    static std::string InRouter(const std::string& command)
    {
        return "ip netns exec qelrouter " + command;
    }
    static std::string InOutside(const std::string& command)
    {
        return "ip netns exec qeloutside " + command;
    }
    // Starts a program in the outside namespace.
    static pid_t SpawnOutside(const std::vector<std::string>& argv)
    {
        std::vector<std::string> all = {"ip", "netns", "exec", "qeloutside"};
        all.insert(all.end(), argv.begin(), argv.end());
        return Spawn(all);
    }
};

} // namespace qeltest

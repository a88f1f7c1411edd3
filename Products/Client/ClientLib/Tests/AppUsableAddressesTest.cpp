// The machine's usable local addresses as the logic stores them: scripted
// interfaces of the network layer's virtual back end.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppConnectionPaths.h"
#include "AppLogic.h"
#include "AppLogicTesting.h"
#include "AppMediaCallbacks.h"
#include "ClientTestSupport.h"
#include "ZeltoClientOutEvents.h"

namespace
{

using client_test::LogCapture;
using client_test::OutEventRecorder;
using client_test::TempDir;
using qeltest::Entry;
using qeltest::Loopback;
using qeltest::Script;

// An entry counts as WiFi through its description kind, not through its name, so this sets the
// kind on top of what Entry builds.
QelNetworkAddressEntry Wifi(const char* name, const char* address)
{
    QelNetworkAddressEntry entry = Entry(name, address);
    entry.descriptionKind = QEL_NETWORK_DESCRIPTION_IEEE80211;
    return entry;
}

// Runs an AppLogic over scripted interfaces. A test calls Script to set what the system would
// list, refreshes, then compares the stored list, the events sent out and the log. The logic keeps
// its list between refreshes, so later steps in a test build on earlier ones.
class UsableAddresses : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The library starts first, then the virtual interfaces, then the logic that uses both;
        // TearDown undoes them in reverse.
        initialised_ = client_test::StartClientLibraryForTest(&logParams_, dir_.Path().c_str(),
                                                              "UsableAddresses_");
        ASSERT_TRUE(initialised_);
        interfaces_ = std::make_unique<client_test::VirtualInterfaces>();
        logic_ = std::make_unique<AppLogic>();
        ASSERT_NE(nullptr,
                  AppLogicConstructRecordForTesting(logic_.get(), OutEventRecorder::Callback,
                                                    &events_, QelMallocAllocatorGet()));
        constructed_ = true;
    }
    void TearDown() override
    {
        if (constructed_)
            AppLogicDestructRecordForTesting(logic_.get());
        interfaces_.reset();
        client_test::StopClientLibraryForTest(initialised_);
    }
    // The stored list as "literal" texts, in order, read back with the OS
    // family numbers.
    std::vector<std::string> Stored()
    {
        AppValidAddress stored[16];
        // The returned count is the full length of the list and can exceed the slots offered,
        // which is why the loop is bounded by 16 as well.
        const uint32_t count = LogicGetStoredValidAddresses(logic_.get(), stored, 16);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count && i < 16; ++i)
        {
            // The stored codes 30 and 2 are translated to the OS constants, since inet_ntop knows
            // only those. Any other code is formatted as IPv4 and fails the check that follows.
            const int family = stored[i].family == 30 ? AF_INET6 : AF_INET;
            EXPECT_TRUE(stored[i].family == 2 || stored[i].family == 30) << stored[i].family;
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(family, stored[i].address, text, sizeof(text));
            out.push_back(text);
        }
        return out;
    }
    std::vector<uint32_t> Reported()
    {
        // One count for each event since the fixture was set up. Nothing clears the recorder, so
        // the counts of successive refreshes add up in order.
        std::vector<uint32_t> counts;
        for (const auto& e : events_.WithCode(ZELTO_CLIENT_OUT_EVENT_NETWORK_INTERFACES))
        {
            ZeltoClientOutEventNetworkInterfaces_ r{};
            EXPECT_EQ(sizeof(r), e.bytes.size());
            // The copy is limited to the smaller size, so an event of the wrong length fails the
            // check above without reading or writing out of bounds.
            std::memcpy(&r, e.bytes.data(), std::min(sizeof(r), e.bytes.size()));
            counts.push_back(r.numValidInterfaces);
        }
        return counts;
    }

    TempDir dir_;
    ZeltoClientLogParams_ logParams_;
    // The logic holds a pointer to this recorder. Being declared before logic_, it is destroyed
    // after it.
    OutEventRecorder events_;
    std::unique_ptr<client_test::VirtualInterfaces> interfaces_;
    std::unique_ptr<AppLogic> logic_;
    bool initialised_ = false;
    bool constructed_ = false;
};

// Loopback, interfaces without an address, IPv6 link-local and tentative
// addresses are not usable; IPv6 addresses answer 30 and IPv4 ones 2 (not
// the OS's family numbers); WiFi comes after every wired address even when
// the system lists it first.
TEST_F(UsableAddresses, SkipsWhatIsNotUsableAndPutsWifiLast)
{
    // Ten entries, of which five stay: two loopbacks, the link-local address, the tentative one
    // and the empty one drop out. Both WiFi addresses are listed ahead of the wired ones, so
    // system order alone would give a different result.
    Script({Loopback("127.0.0.1"), Loopback("::1"), Wifi("wlan0", "192.168.7.9"),
            Wifi("wlan0", "2001:db8:7::9"), Entry("eth0", "10.0.0.2"), Entry("eth0", "fe80::2"),
            Entry("eth0", "2001:db8::2"),
            Entry("eth0", "2001:db8::3", QEL_NETWORK_IPV6_FLAG_TENTATIVE), Entry("eth1", ""),
            Entry("eth2", "10.0.2.2")});
    LogCapture log;
    ASSERT_TRUE(RefreshStoredValidIpAddress(logic_.get()));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.2", "2001:db8::2", "10.0.2.2", "192.168.7.9",
                                        "2001:db8:7::9"}),
              Stored());
    AppValidAddress first[2];
    // Only two slots are offered, yet the answer is 5: the array is filled as far as it goes and
    // the count still tells the whole length.
    ASSERT_EQ(5u, LogicGetStoredValidAddresses(logic_.get(), first, 2));
    EXPECT_EQ(2, first[0].family);
    EXPECT_EQ(30, first[1].family);
    // Holds where the OS number differs from 30, as on Linux, where AF_INET6 is 10.
    EXPECT_NE(AF_INET6, 30) << "the answer codes must not be confused with the OS numbers";
    EXPECT_TRUE(log.Contains("Skipping loopback network interface with IP address 127.0.0.1"));
    EXPECT_TRUE(log.Contains("Skipping IP V6 link local IP address fe80::2"));
    EXPECT_TRUE(log.Contains("Skipping inactive network interface"));
    EXPECT_TRUE(log.Contains("Adding WiFi network interface with IP address to the end of valid "
                             "interface list 192.168.7.9"));
    EXPECT_TRUE(log.Contains("Valid network interface addresses of machine are: "
                             "10.0.0.2,2001:db8::2,10.0.2.2,192.168.7.9,2001:db8:7::9"));
    // One refresh sends one event, carrying the count after filtering.
    EXPECT_EQ(std::vector<uint32_t>{5}, Reported());
    EXPECT_TRUE(logic_->networkChanged);
}

// At most sixteen: the first sixteen wired addresses in system order, and
// WiFi only while room remains.
TEST_F(UsableAddresses, KeepsAtMostSixteenWiredFirst)
{
    struct Case
    {
        int wired;
        int wifi;
        std::vector<std::string> tail; // the last entries kept
        bool overflowLogged;
    };
    const Case cases[] = {
        {17, 0, {"10.0.0.15", "10.0.0.16"}, true},
        {15, 2, {"10.0.0.15", "192.168.0.1"}, false},
        {16, 1, {"10.0.0.15", "10.0.0.16"}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.wired) + " wired, " + std::to_string(c.wifi) + " WiFi");
        std::vector<QelNetworkAddressEntry> entries;
        std::vector<std::string> names, addresses;
        for (int i = 1; i <= c.wifi; ++i)
            addresses.push_back("192.168.0." + std::to_string(i));
        // WiFi entries go into the script first, so wired addresses can lead the stored list only
        // if the refresh reorders them.
        for (const std::string& a : addresses)
            entries.push_back(Wifi("wlan0", a.c_str()));
        addresses.clear();
        for (int i = 1; i <= c.wired; ++i)
            addresses.push_back("10.0.0." + std::to_string(i));
        for (size_t i = 0; i < addresses.size(); ++i)
        {
            names.push_back("eth" + std::to_string(i));
            entries.push_back(Entry(names.back().c_str(), addresses[i].c_str()));
        }
        Script(entries);
        // A fresh capture for each round keeps the overflow message of the first case from
        // reaching the later ones, which expect none.
        LogCapture log;
        RefreshStoredValidIpAddress(logic_.get());
        const std::vector<std::string> stored = Stored();
        // Fatal on purpose: the tail below steps back two from the end and needs at least two
        // entries.
        ASSERT_EQ(16u, stored.size());
        EXPECT_EQ("10.0.0.1", stored.front());
        EXPECT_EQ(c.tail, std::vector<std::string>(stored.end() - 2, stored.end()));
        EXPECT_EQ(c.overflowLogged,
                  log.Contains("Skipping network interface address as the number of interface on "
                               "machine are more than max = 16"));
    }
}

// The list counts as changed when its size changes or a stored address is
// gone, not when the same addresses come in another order; a failed read
// keeps the stored list.
TEST_F(UsableAddresses, ReportsOnlyRealChanges)
{
    Script({Entry("eth0", "10.0.0.2"), Entry("eth1", "2001:db8::2")});
    ASSERT_TRUE(RefreshStoredValidIpAddress(logic_.get()));
    // Cleared by hand so that the check after the two unchanged refreshes can show that neither of
    // them raised it again.
    logic_->networkChanged = false;

    LogCapture log;
    EXPECT_FALSE(RefreshStoredValidIpAddress(logic_.get()));
    EXPECT_TRUE(log.Contains("No change in the modified network interfaces"));
    Script({Entry("eth1", "2001:db8::2"), Entry("eth0", "10.0.0.2")});
    EXPECT_FALSE(RefreshStoredValidIpAddress(logic_.get()));
    EXPECT_FALSE(logic_->networkChanged);

    Script({Entry("eth0", "10.0.0.3"), Entry("eth1", "2001:db8::2")});
    EXPECT_TRUE(RefreshStoredValidIpAddress(logic_.get()));
    EXPECT_TRUE(logic_->networkChanged);
    EXPECT_TRUE(log.Contains("Stored updated network interface information"));
    // The remaining address was already stored, so here the change shows only in the size, from
    // two to one.
    Script({Entry("eth0", "10.0.0.3")});
    EXPECT_TRUE(RefreshStoredValidIpAddress(logic_.get()));

    // Makes the next read fail. The refresh then returns false, as it does for an unchanged list,
    // so only the log tells the two apart.
    QelNetworkVirtualFailReads(1);
    EXPECT_FALSE(RefreshStoredValidIpAddress(logic_.get()));
    EXPECT_TRUE(log.Contains("QelNetworkInterfaceGetInterfaces() returned error!"));
    EXPECT_TRUE(log.Contains("LogicGetAllValidNetworkInferfaceAddresses Failed!"));
    EXPECT_EQ(std::vector<std::string>{"10.0.0.3"}, Stored());
    // Five refreshes after the first one, but only three events in all: 2 for the first list, 2
    // after the address was replaced and 1 after the removal. The unchanged and failed refreshes
    // send nothing.
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 1}), Reported());
}

} // namespace

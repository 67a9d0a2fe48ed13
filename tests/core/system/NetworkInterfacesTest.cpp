/*
 * Checks how a local IP address and the MAC of its interface are chosen. Most cases hand a made-up
 * interface list to selectLocalIpAndMac, so they need neither network hardware nor rights. One
 * test runs getLocalIpAndMac against the kernel, on a virtual link inside a private network
 * namespace.
 */
#include "core/system/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "tests/core/system/SystemTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace qk {
namespace {

// An interface counts only with both flags set; the table has rows with just one of them, which
// must be skipped.
constexpr unsigned kUsable = IFF_UP | IFF_RUNNING;

enum class Kind { V4, V6, Link, NoAddress };

struct Entry {
    const char* name;
    Kind kind;
    const char* value;  // address text, or six MAC bytes as "52:54:00:ab:cd:ef"
    unsigned flags = kUsable;
};

// An interface list laid out as getifaddrs gives it, built from the entries in order.
class InterfaceList {
public:
    // Links the nodes once all of them exist. Writing the condition as i + 1 < size keeps an empty
    // list from wrapping the unsigned size.
    explicit InterfaceList(const std::vector<Entry>& entries) {
        for (const Entry& e : entries) add(e);
        for (std::size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa.ifa_next = &nodes_[i + 1].ifa;
    }
    const struct ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_.front().ifa; }

private:
    // Holds everything its ifaddrs entry points to, so a node must stay at its address for as long
    // as the list is in use.
    struct Node {
        struct ifaddrs ifa {};
        struct sockaddr_storage addr {};
        std::string name;
    };

    void add(const Entry& e) {
        Node& node = nodes_.emplace_back();
        node.name = e.name;
        // Short names are stored inside the string object itself, so this pointer would dangle if
        // the node were moved.
        node.ifa.ifa_name = node.name.data();
        node.ifa.ifa_flags = e.flags;
        auto* raw = reinterpret_cast<struct sockaddr*>(&node.addr);
        // The storage is large and aligned enough for each address family. The address pointer is
        // set only in the cases that fill it in.
        switch (e.kind) {
            case Kind::V4: {
                auto* in4 = reinterpret_cast<struct sockaddr_in*>(&node.addr);
                in4->sin_family = AF_INET;
                // Catches a mistyped address in the table, which would otherwise look like a wrong
                // choice by the tested function.
                EXPECT_EQ(inet_pton(AF_INET, e.value, &in4->sin_addr), 1) << e.value;
                node.ifa.ifa_addr = raw;
                break;
            }
            case Kind::V6: {
                auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&node.addr);
                in6->sin6_family = AF_INET6;
                EXPECT_EQ(inet_pton(AF_INET6, e.value, &in6->sin6_addr), 1) << e.value;
                node.ifa.ifa_addr = raw;
                break;
            }
            case Kind::Link: {
                auto* link = reinterpret_cast<struct sockaddr_ll*>(&node.addr);
                link->sll_family = AF_PACKET;
                link->sll_halen = 6;
                // The %x conversion writes a whole unsigned int, so the values are read into wide
                // variables and narrowed afterwards.
                unsigned bytes[6] = {};
                EXPECT_EQ(std::sscanf(e.value, "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2],
                                      &bytes[3], &bytes[4], &bytes[5]),
                          6);
                for (int i = 0; i < 6; ++i) link->sll_addr[i] = static_cast<unsigned char>(bytes[i]);
                node.ifa.ifa_addr = raw;
                break;
            }
            // Leaves ifa_addr null, as getifaddrs may do for an interface without an address, so
            // the tested code must check it before reading the family.
            case Kind::NoAddress:
                break;
        }
    }

    // A deque does not move its elements when it grows at the end, so the pointers into earlier
    // nodes stay valid. A vector would break them.
    std::deque<Node> nodes_;
};

struct SelectionCase {
    const char* name;
    std::vector<Entry> entries;
    int code;
    const char* ip;
    const char* mac;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

class InterfaceSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(InterfaceSelection, ChoosesAddressAndMac) {
    const SelectionCase& c = GetParam();
    InterfaceList list(c.entries);
    // The old contents show that both outputs are replaced in each case, and emptied when nothing
    // is found.
    std::string ip = "stale";
    std::string mac = "stale";
    EXPECT_EQ(selectLocalIpAndMac(list.head(), &ip, &mac), c.code);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(mac, c.mac);
}

// Written in lower case on purpose: the results are expected in upper case.
const char* const kMac0 = "52:54:00:ab:cd:ef";
const char* const kMac1 = "02:00:00:00:00:01";

INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceSelection,
    ::testing::Values(
        SelectionCase{"LinkLocalOnlyIsNotFound",
                      {{"eth0", Kind::Link, kMac0}, {"eth0", Kind::V4, "169.254.10.1"}, {"eth0", Kind::V6, "fe80::1"}},
                      ZT_ENOTFOUND, "", ""},
        SelectionCase{"IPv4PreferredWithinInterface",
                      {{"eth0", Kind::Link, kMac0}, {"eth0", Kind::V6, "2001:db8::5"}, {"eth0", Kind::V4, "192.168.1.5"}},
                      0, "192.168.1.5", "52:54:00:AB:CD:EF"},
        SelectionCase{"UniqueLocalOnly", {{"eth0", Kind::V6, "fd00::5"}}, 0, "fd00::5", ""},
        SelectionCase{"GlobalIPv6BeatsUniqueLocal",
                      {{"eth0", Kind::V6, "fc01::5"}, {"eth0", Kind::V6, "2001:db8::7"}}, 0, "2001:db8::7", ""},
        SelectionCase{"FirstInterfaceGlobalIPv6BeatsLaterIPv4",
                      {{"eth0", Kind::Link, kMac0},
                       {"eth1", Kind::Link, kMac1},
                       {"eth1", Kind::V6, "fe80::2"},
                       {"eth0", Kind::V6, "2001:db8::1"},
                       {"eth1", Kind::V4, "10.0.0.2"}},
                      0, "2001:db8::1", "52:54:00:AB:CD:EF"},
        SelectionCase{"FirstUsableEntryChooses",
                      {{"eth0", Kind::V4, "169.254.1.1"},
                       {"eth1", Kind::V4, "10.0.0.2"},
                       {"eth0", Kind::V4, "10.0.0.1"},
                       {"eth1", Kind::Link, kMac1}},
                      0, "10.0.0.2", "02:00:00:00:00:01"},
        SelectionCase{"LoopbackDownAndNotRunningSkipped",
                      {{"lo", Kind::V4, "127.0.0.1", kUsable | IFF_LOOPBACK},
                       {"eth0", Kind::V4, "10.0.0.1", IFF_UP},
                       {"eth1", Kind::V4, "10.0.0.2", IFF_RUNNING},
                       {"eth2", Kind::NoAddress, nullptr},
                       {"eth2", Kind::V4, "10.0.0.3"}},
                      0, "10.0.0.3", ""},
        // fe80::/10 ends at febf::; fec0:: is outside it.
        SelectionCase{"LinkLocalRangeBoundary",
                      {{"eth0", Kind::V6, "febf::1"}, {"eth0", Kind::V6, "fec0::1"}}, 0, "fec0::1", ""},
        SelectionCase{"EmptyList", {}, ZT_ENOTFOUND, "", ""}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST(InterfaceSelectionOutputs, IpIsRequiredMacIsOptional) {
    InterfaceList list({{"eth0", Kind::Link, kMac0}, {"eth0", Kind::V4, "192.168.1.5"}});
    std::string mac = "stale";
    // Without a place for the IP both functions refuse the call, even though this list has a
    // usable address.
    EXPECT_EQ(selectLocalIpAndMac(list.head(), nullptr, &mac), ZT_EINVAL);
    EXPECT_EQ(getLocalIpAndMac(nullptr, &mac), ZT_EINVAL);

    std::string ip;
    EXPECT_EQ(selectLocalIpAndMac(list.head(), &ip, nullptr), 0);
    EXPECT_EQ(ip, "192.168.1.5");
}

TEST(LocalIpAndMac, VethPairInPrivateNetworkNamespace) {
    if (!test::runningAsRoot()) GTEST_SKIP() << test::kNeedsRoot;
    if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip command is missing";
    // unshare moves the calling process into the new namespace, so it runs in a child, and the
    // test program keeps its own network.
    auto child = test::runInChild([] {
        if (unshare(CLONE_NEWNET) != 0) test::failWithErrno("unshare(CLONE_NEWNET)");
        // Only loopback (down) at first: nothing usable.
        std::string ip;
        std::string mac;
        EXPECT_EQ(getLocalIpAndMac(&ip, &mac), ZT_ENOTFOUND);

        // Both ends are brought up because a veth device has a carrier only while its peer is up
        // too. The nodad option skips duplicate address detection, which would hold back the IPv6
        // address for a while.
        ASSERT_EQ(std::system("ip link add v0 type veth peer name v1 && "
                              "ip link set v0 address 52:54:00:ab:cd:ef && "
                              "ip addr add 192.168.1.5/24 dev v0 && "
                              "ip -6 addr add 2001:db8::5/64 dev v0 nodad && "
                              "ip link set v0 up && ip link set v1 up"),
                  0);
        int code = -1;
        // The running state can follow the commands with a delay, so the call is repeated every 20
        // ms for at most about two seconds.
        for (int i = 0; i < 100 && code != 0; ++i) {
            code = getLocalIpAndMac(&ip, &mac);
            if (code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(code, 0);
        // The device has a global IPv6 address as well, so this also shows the preference for IPv4
        // on real kernel data.
        EXPECT_EQ(ip, "192.168.1.5");
        EXPECT_EQ(mac, "52:54:00:AB:CD:EF");
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

}  // namespace
}  // namespace qk

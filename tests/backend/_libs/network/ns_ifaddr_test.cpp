// The machine's own addresses, checked against what iproute2's "ip" tells of the same machine.
#include "ns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The output of "ip -o <args>", one line per interface or address; fails the test when ip
// cannot be run.
std::vector<std::string> ip_lines(const std::string &args) {
    std::vector<std::string> lines;
    FILE *p = popen(("/sbin/ip -o " + args).c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run ip";
        return lines;
    }
    char buf[4096];
    while (fgets(buf, sizeof buf, p) != nullptr) lines.emplace_back(buf);
    EXPECT_EQ(0, pclose(p));
    return lines;
}

// The word after key in line, or "".
std::string word_after(const std::string &line, const std::string &key) {
    std::istringstream in(line);
    for (std::string w; in >> w;)
        if (w == key && in >> w) return w;
    return "";
}

std::string dotted(uint32_t ip) {
    char text[16];
    return ns_iptostr_ex(text, ip);
}

// The IPv4 addresses ip lists, in its order, with 127.0.0.1 and repeats in a row left out.
std::vector<std::string> expected_addresses() {
    std::vector<std::string> want;
    for (const auto &line : ip_lines("-4 addr show")) {
        std::string a = word_after(line, "inet");
        a = a.substr(0, a.find('/'));
        if (a.empty() || a == "127.0.0.1" || (!want.empty() && want.back() == a)) continue;
        want.push_back(a);
    }
    return want;
}

TEST(NsIfaddr, LocalAddressesAreThoseIpListsWithoutLoopback) {
    const std::vector<std::string> want = expected_addresses();
    uint32_t ips[64];
    const int n = ns_get_local_ip_ex(ips, int(sizeof ips));
    std::vector<std::string> got;
    for (int i = 0; i < n; i++) got.push_back(dotted(ips[i]));
    EXPECT_EQ(want, got);

    std::string joined;
    for (const auto &a : want) joined += (joined.empty() ? "" : ",") + a;
    EXPECT_EQ(joined, ns_get_local_ip());
}

TEST(NsIfaddr, LocalAddressesStopAtTheRoomGiven) {
    const size_t all = expected_addresses().size();
    uint32_t ips[2] = {0, 0};
    struct Case {
        int size;
        size_t count;
    };
    const Case cases[] = {
        {0, 0},
        {3, 0},
        {4, std::min<size_t>(all, 1)},
        {7, std::min<size_t>(all, 1)},
        {8, std::min<size_t>(all, 2)},
    };
    for (const auto &k : cases) {
        ips[1] = 0xDEADBEEF;
        EXPECT_EQ(int(k.count), ns_get_local_ip_ex(ips, k.size)) << k.size;
        EXPECT_TRUE(k.count >= 2 || ips[1] == 0xDEADBEEFu) << k.size;
    }
}

// The first interface other than loopback with an address that is not all zeros; which one
// is first is the kernel's directory order, so any of them will do.
TEST(NsIfaddr, MacIsTheHardwareAddressOfARealInterface) {
    std::set<std::string> macs;
    for (const auto &line : ip_lines("link show")) {
        std::string mac = word_after(line, "link/ether");
        std::string digits;
        for (char ch : mac)
            if (isxdigit(static_cast<unsigned char>(ch)))
                digits += char(toupper(static_cast<unsigned char>(ch)));
        if (digits.size() == 12 && digits != "000000000000") macs.insert(digits);
    }
    char out[18];
    memset(out, 'x', sizeof out);
    ns_get_mac(out);
    if (macs.empty())
        EXPECT_STREQ("000000000000", out);
    else
        EXPECT_EQ(1u, macs.count(out)) << out;
}

}  // namespace

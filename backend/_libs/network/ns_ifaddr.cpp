// The machine's own addresses: the hardware address of its first real interface and its local
// IPv4 addresses.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "file.h"
#include "ns.h"
#include "str.h"

namespace {

constexpr char kNoMac[] = "000000000000";
constexpr size_t kMacDigits = sizeof kNoMac - 1;

// Where the directory walk below leaves the address it found.
char *mac_out = nullptr;

// The walk's callback: 1 when the entry's "address" file holds a hardware address that is not
// all zeros.
int32_t mac_from_sysfs(const char *name, const char *path) {
    if (strcmp(name, "lo") == 0) return 0;
    char raw[17];
    const int64_t n = file_read_block((std::string(path) + "/address").c_str(), 0, raw, sizeof raw);
    char digits[kMacDigits + 1];
    size_t k = 0;
    for (int64_t i = 0; i < n && k < kMacDigits; i++)
        if (isxdigit(static_cast<unsigned char>(raw[i])))
            digits[k++] = char(toupper(static_cast<unsigned char>(raw[i])));
    digits[k] = 0;
    if (k != kMacDigits || strcmp(digits, kNoMac) == 0) return 0;
    memcpy(mac_out, digits, sizeof digits);
    return 1;
}

// Without sysfs: the first interface of the kernel's list that is not loopback and tells its
// hardware address.
void mac_from_ioctl(char *out) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    char buf[1024];
    ifconf ifc{};
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(fd, SIOCGIFCONF, &ifc) == 0) {
        const size_t count = size_t(ifc.ifc_len) / sizeof(ifreq);
        for (size_t i = 0; i < count; i++) {
            ifreq r{};
            memcpy(r.ifr_name, ifc.ifc_req[i].ifr_name, sizeof r.ifr_name);
            if (ioctl(fd, SIOCGIFFLAGS, &r) != 0) break;
            if (r.ifr_flags & IFF_LOOPBACK) continue;
            if (ioctl(fd, SIOCGIFHWADDR, &r) != 0) continue;
            str_hex(out, r.ifr_hwaddr.sa_data, 6);
            break;
        }
    }
    close(fd);
}

}  // namespace

void ns_get_mac(char *out) {
    memcpy(out, kNoMac, sizeof kNoMac);
    mac_out = out;
    const bool found = file_enum("/sys/class/net", mac_from_sysfs) == 1;
    mac_out = nullptr;
    if (!found) mac_from_ioctl(out);
}

int ns_get_local_ip_ex(uint32_t *out, int size) {
    const int max = size / 4;
    if (max <= 0) return 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq reqs[50];
    ifconf ifc{};
    ifc.ifc_len = sizeof reqs;
    ifc.ifc_req = reqs;
    int count = 0;
    if (ioctl(fd, SIOCGIFCONF, &ifc) == 0) {
        const size_t listed = size_t(ifc.ifc_len) / sizeof(ifreq);
        for (size_t i = 0; i < listed && count < max; i++) {
            sockaddr_in sin;
            memcpy(&sin, &reqs[i].ifr_addr, sizeof sin);
            if (sin.sin_family != AF_INET) continue;
            const uint32_t ip = ntohl(sin.sin_addr.s_addr);
            if (ip == INADDR_LOOPBACK || (count > 0 && out[count - 1] == ip)) continue;
            out[count++] = ip;
        }
    }
    close(fd);
    return count;
}

const char *ns_get_local_ip() {
    uint32_t ips[63];
    const int n = ns_get_local_ip_ex(ips, int(sizeof ips));
    // 63 addresses of at most 16 characters each fit the 1024 bytes.
    static_assert(sizeof ips / sizeof ips[0] * 16 < sizeof ns_temp_buf);
    size_t used = 0;
    ns_temp_buf[0] = 0;
    for (int i = 0; i < n; i++) {
        char ip[16];
        used += size_t(snprintf(ns_temp_buf + used, sizeof ns_temp_buf - used, "%s%s",
                                i > 0 ? "," : "", ns_iptostr_ex(ip, ips[i])));
    }
    return ns_temp_buf;
}

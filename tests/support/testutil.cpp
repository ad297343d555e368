/*
 * Small helpers for tests: hex text of bytes, owning copies of malloc'd strings, printable text
 * for null, double text that reads back as the same finite value, the largest-magnitude doubles, a
 * path check and the file immutable flag.
 */
#include "testutil.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace test {

std::string hex(const void *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const uint8_t *>(bytes);
    std::string s;
    // Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5".
    for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

std::optional<std::string> take(char *text) {
    if (!text) return std::nullopt;
    std::string s(text);
    // Frees text once copied, so it must come from malloc.
    free(text);
    return s;
}

std::string text_or_null(const char *text) {
    return text ? text : "<null>";
}

std::string dbl_text(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.16g", v);
    // At DBL_MAX, 16 digits round up to 1.797693134862316e+308, which reads back as infinity; 17
    // digits keep it finite.
    if (std::isinf(strtod(text, nullptr)) && std::isfinite(v))
        snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::vector<double> top_doubles(int n) {
    std::vector<double> v;
    // Gives 2n values, each followed by its negative.
    for (double d = DBL_MAX; n-- > 0; d = std::nextafter(d, 0.0)) {
        v.push_back(d);
        v.push_back(-d);
    }
    return v;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat counts a dangling symlink as present.
    return lstat(path.c_str(), &st) == 0;
}

bool set_immutable(const std::string &path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Only the immutable bit changes; other flags are written back as read.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace test

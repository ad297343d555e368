#include "testutil.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

namespace test {

std::string hex(const void *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const uint8_t *>(bytes);
    std::string s;
    for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

std::optional<std::string> take(char *text) {
    if (!text) return std::nullopt;
    std::string s(text);
    free(text);
    return s;
}

std::string text_or_null(const char *text) {
    return text ? text : "<null>";
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace test

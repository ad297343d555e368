#include "mem.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(Mem, BlocksKeepTheirBytesAndZeroSizesStillGiveMemory) {
    auto *p = static_cast<char *>(mem_alloc("t", 0));
    ASSERT_NE(nullptr, p);
    p = static_cast<char *>(mem_realloc("t", p, 4));
    memcpy(p, "abc", 4);
    p = static_cast<char *>(mem_realloc("t", p, 1 << 20));
    EXPECT_STREQ("abc", p);
    free(p);

    auto *z = static_cast<unsigned char *>(mem_calloc("t", 64, 8));
    for (int i = 0; i < 64 * 8; i++) ASSERT_EQ(0, z[i]) << i;
    free(z);
    void *none = mem_calloc("t", 0, 0);
    EXPECT_NE(nullptr, none);
    free(none);
}

TEST(Mem, CopiesTakeTheBytesAskedForAndEndThem) {
    EXPECT_EQ(nullptr, mem_strdup("t", nullptr));
    char *whole = mem_strdup("t", "gateway");
    EXPECT_STREQ("gateway", whole);
    char *key = mem_strndup("t", "#Subject: x", 8);
    EXPECT_STREQ("#Subject", key);
    const char with_nul[] = {'a', '\0', 'b'};
    char *bytes = mem_strndup("t", with_nul, sizeof with_nul);
    EXPECT_EQ(0, memcmp(with_nul, bytes, sizeof with_nul));
    EXPECT_EQ('\0', bytes[sizeof with_nul]);
    char *empty = mem_strndup("t", nullptr, 0);
    EXPECT_STREQ("", empty);
    for (char *p : {whole, key, bytes, empty}) free(p);
}

// Each failure names the module that asked, and the process ends by abort.
TEST(MemDeathTest, FailureEndsTheProcessNamingTheModule) {
    // The child is started afresh with the sanitizer's allocator told to give NULL for an
    // impossible size instead of reporting it itself; without the sanitizer the option is unused.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *old = getenv("ASAN_OPTIONS");
    const std::string saved = old ? old : "";
    setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1").c_str(), 1);
    const auto abort_signal = testing::KilledBySignal(SIGABRT);
    // The last line of standard error; the sanitizer may warn on the lines before it.
    auto last_line = [](const char *text) { return std::string("(^|\n)") + text + "\n$"; };
    EXPECT_EXIT(mem_alloc("jstr", SIZE_MAX / 2), abort_signal, last_line("jstr: out of memory"));
    EXPECT_EXIT(mem_realloc("str", mem_alloc("str", 8), SIZE_MAX / 2), abort_signal,
                last_line("str: out of memory"));
    EXPECT_EXIT(mem_calloc("mson", SIZE_MAX / 2, 4), abort_signal,
                last_line("mson: out of memory"));
    EXPECT_EXIT(mem_strndup("jrnl", "", SIZE_MAX / 2), abort_signal,
                last_line("jrnl: out of memory"));
    EXPECT_EXIT(mem_die("json", "text too large"), abort_signal, last_line("json: text too large"));
    if (old) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
}

}  // namespace

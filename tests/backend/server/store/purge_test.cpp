// Folders removed in slices: a folder that cannot be removed whole waits for a retry, is logged
// once, and holds none of the others back.
#include "purge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "errors.h"
#include "file.h"
#include "log_lines.h"
#include "param.h"
#include "time_.h"
#include "tmpdir.h"

namespace fs = std::filesystem;

namespace {

// Sets or clears the immutable flag of a file: even root cannot unlink it then. False where the
// file system or the process's rights do not allow it.
bool set_immutable(const std::string &path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

class Purge : public ::testing::Test {
   protected:
    void SetUp() override {
        errors_logger = log_.handle();
        param_log_fdb = 1;
    }
    void TearDown() override {
        for (const std::string &p : pinned_) set_immutable(p, false);
        purge_free();
        errors_logger = nullptr;
        purge_slice_entries = 256;
        purge_retry_ms = 1000;
    }
    // A folder of files in sub-folders under the temporary folder.
    std::string tree(const std::string &name, int folders, int files) {
        const std::string top = dir_.path() + "/" + name;
        for (int f = 0; f < folders; f++) {
            const std::string sub = top + "/f" + std::to_string(f);
            fs::create_directories(sub);
            for (int i = 0; i < files; i++) std::ofstream(sub + "/x" + std::to_string(i)) << "x";
        }
        return top;
    }
    // The entries of the temporary folder, hidden ones too.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_.path()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    test::TempDir dir_;
    test::LogLines log_;
    std::vector<std::string> pinned_;
};

// With one file that cannot go inside a folder, the folders queued behind it are removed all the
// same, everything of the stuck folder that can go goes, its failure is logged once however many
// passes try it, and once the file can go a retry takes the rest.
TEST_F(Purge, StuckFolderWaitsLogsOnceAndHoldsNoneBack) {
    purge_slice_entries = 4;
    purge_retry_ms = 0;  // tried again at every pass: the count of log lines is the point
    const std::string a = tree("a", 4, 5), stuck = tree("stuck", 3, 3), b = tree("b", 2, 2);
    const std::string pin = stuck + "/f1/x1";
    if (!set_immutable(pin, true)) GTEST_SKIP() << "no immutable files here";
    pinned_.push_back(pin);
    // Queued before it and after it.
    for (const std::string &t : {a, stuck, b}) purge_path(t.c_str(), 0);
    for (int pass = 0; pass < 200; pass++) purge_step(UINT64_MAX);

    // Only the stuck folder's hidden name is left, holding nothing but the pinned file's path.
    const std::vector<std::string> left = names();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0u, left[0].find(FILE_TEMP_PREFIX)) << left[0];
    const std::string aside = dir_.path() + "/" + left[0];
    std::vector<std::string> inside;
    for (const auto &e : fs::recursive_directory_iterator(aside))
        inside.push_back(e.path().string().substr(aside.size()));
    EXPECT_EQ(std::vector<std::string>({"/f1", "/f1/x1"}), inside);
    EXPECT_EQ(1, log_.count("not removed")) << log_.text();
    EXPECT_EQ(1, log_.count("/f1/x1: Operation not permitted")) << log_.text();
    EXPECT_EQ(1, purge_count());

    set_immutable(aside + "/f1/x1", false);
    pinned_.clear();
    purge_step(UINT64_MAX);
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(0, purge_count());
    EXPECT_EQ(1, log_.count("not removed"));
}

// A folder waiting for its retry is passed over until its wait is up, and each failure doubles
// the wait: the passes in between touch it not.
TEST_F(Purge, StuckFolderWaitsLongerEachTime) {
    purge_retry_ms = 60000;
    const std::string stuck = tree("stuck", 1, 1);
    const std::string pin = stuck + "/f0/x0";
    if (!set_immutable(pin, true)) GTEST_SKIP() << "no immutable files here";
    pinned_.push_back(pin);
    purge_path(stuck.c_str(), UINT64_MAX);
    // Waiting: nothing to work on now, one folder left.
    EXPECT_EQ(0, purge_step(UINT64_MAX));
    EXPECT_EQ(1, purge_count());
    // Free to go now, but its wait is not up: the pass leaves it.
    set_immutable(pin, false);
    pinned_.clear();
    purge_step(UINT64_MAX);
    EXPECT_EQ(1, purge_count());
    EXPECT_EQ(1u, names().size());
}

// A small folder goes whole with its first slice; a larger one leaves its name at once and the
// rest goes over the passes, a slice each.
TEST_F(Purge, FirstSliceAtOnceTheRestAsideOverThePasses) {
    purge_slice_entries = 3;
    const std::string small = tree("small", 1, 1), big = tree("big", 3, 4);
    purge_path(small.c_str(), UINT64_MAX);
    EXPECT_FALSE(fs::exists(small));
    EXPECT_EQ(0, purge_count());
    purge_path(big.c_str(), UINT64_MAX);
    EXPECT_FALSE(fs::exists(big));
    ASSERT_EQ(1u, names().size());
    int passes = 0;
    while (purge_step(UINT64_MAX) > 0 && passes < 100) passes++;
    EXPECT_GT(passes, 2);
    EXPECT_TRUE(names().empty());
}

}  // namespace

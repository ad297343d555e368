// Removal off the loop: a path leaves its place at once into a staging area on its file system
// and the module's thread removes it there; what cannot go waits for retries that grow, is logged
// once and holds none of the others back; a start takes what the areas hold, a stop leaves it.
#include "purge.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "deadline.h"
#include "errors.h"
#include "file.h"
#include "log_lines.h"
#include "param.h"
#include "testutil.h"
#include "tmpdir.h"

namespace fs = std::filesystem;

namespace {

class Purge : public ::testing::Test {
   protected:
    void SetUp() override {
        errors_logger = log_.handle();
        param_log_fdb = 1;
        purge_retry_ms = 1;
        start();
    }
    void TearDown() override {
        purge_free();
        for (const std::string &p : pinned_) test::set_immutable(p, false);
        file_on_step = nullptr;
        errors_logger = nullptr;
        purge_retry_ms = 1000;
        purge_retry_max_ms = 3600000;
    }
    void start() {
        const std::string a = area(0), b = area(1);
        const char *areas[] = {a.c_str(), b.c_str(), nullptr};
        ASSERT_EQ(0, purge_init(areas));
    }
    std::string area(int n) const { return dir_.file(n == 0 ? "area" : "other area"); }
    // A folder of files in sub-folders under the temporary folder.
    std::string tree(const std::string &name, int folders, int files) {
        const std::string top = dir_.file(name);
        for (int f = 0; f < folders; f++) {
            const std::string sub = top + "/f" + std::to_string(f);
            fs::create_directories(sub);
            for (int i = 0; i < files; i++) std::ofstream(sub + "/x" + std::to_string(i)) << "x";
        }
        return top;
    }
    // A file that cannot be removed until the test ends or unpins it; false where no file can be
    // made so.
    bool pin(const std::string &path) {
        if (!test::set_immutable(path, true)) return false;
        pinned_.push_back(path);
        return true;
    }
    // The entries of a folder, sorted, hidden ones too.
    static std::vector<std::string> names(const std::string &dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The periodic pass until done says so, on a generous deadline.
    static bool passes_until(const std::function<bool()> &done) {
        for (const test::Deadline d; !d.passed(); usleep(1000)) {
            purge_routine();
            if (done()) return true;
        }
        return false;
    }
    test::TempDir dir_;
    test::LogLines log_;
    std::vector<std::string> pinned_;
};

// A file and a tree leave their paths at once, into the first staging area on their file system,
// and the thread removes them from there (a pinned file keeps the tree in its area to be seen);
// where no area lies on their file system they are removed at once, by the caller.
TEST_F(Purge, PathsLeaveAtOnceIntoTheirAreaAndTheThreadRemovesThem) {
    struct Case {
        const char *name;
        int failing;  // the areas whose rename answers EXDEV, as another file system would
        int area;     // the area it goes to, -1 for none
    };
    const Case cases[] = {{"first area", 0, 0}, {"second area", 1, 1}, {"no area", 2, -1}};
    static int failing;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_.file("loose"), big = tree("big", 3, 4);
        std::ofstream(file) << "x";
        if (c.area >= 0 && !pin(big + "/f2/x3")) GTEST_SKIP() << "no immutable files here";
        file_on_step = [](const char *step) {
            if (strcmp(step, "stage") != 0 || failing == 0) return 0;
            failing--;
            return EXDEV;
        };
        for (const std::string &p : {file, big}) {
            failing = c.failing;
            purge_path(p.c_str());
        }
        file_on_step = nullptr;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(big));
        if (c.area >= 0) {
            EXPECT_TRUE(names(area(1 - c.area)).empty());
            std::string aside;
            for (const std::string &n : names(area(c.area)))
                if (fs::is_directory(area(c.area) + "/" + n)) aside = area(c.area) + "/" + n;
            ASSERT_FALSE(aside.empty());
            EXPECT_TRUE(passes_until([&] { return purge_failures(aside.c_str(), nullptr) > 0; }));
            test::set_immutable(aside + "/f2/x3", false);
            pinned_.clear();
        }
        EXPECT_TRUE(passes_until([] { return purge_count() == 0; }));
        EXPECT_TRUE(names(area(0)).empty());
        EXPECT_TRUE(names(area(1)).empty());
    }
    // An area, and a folder that holds one, are never taken.
    for (const std::string &p : {area(0), dir_.path()}) purge_path(p.c_str());
    EXPECT_EQ(0, purge_count());
    EXPECT_TRUE(fs::is_directory(area(0)));
}

// With one file that cannot go inside a tree, the trees queued before and after it are removed all
// the same, everything of the stuck tree that can go goes, its failure is logged once however
// many rounds try it, and once the file can go a retry takes the rest.
TEST_F(Purge, StuckTreeWaitsLogsOnceAndHoldsNoneBack) {
    purge_retry_ms = 1;
    purge_retry_max_ms =
        2;  // tried again at almost every pass: the count of log lines is the point
    const std::string a = tree("a", 4, 5), stuck = tree("stuck", 3, 3), b = tree("b", 2, 2);
    std::ofstream(stuck + "/f1/pinned") << "x";
    if (!pin(stuck + "/f1/pinned")) GTEST_SKIP() << "no immutable files here";
    for (const std::string &t : {a, stuck, b}) purge_path(t.c_str());
    std::string aside;
    for (const std::string &n : names(area(0)))
        if (fs::exists(area(0) + "/" + n + "/f1/pinned")) aside = area(0) + "/" + n;
    ASSERT_FALSE(aside.empty());
    ASSERT_TRUE(passes_until([&] { return purge_failures(aside.c_str(), nullptr) >= 5; }));

    // Only the stuck tree is left, holding nothing but the pinned file's path.
    EXPECT_EQ(std::vector<std::string>{aside.substr(area(0).size() + 1)}, names(area(0)));
    std::vector<std::string> inside;
    for (const auto &e : fs::recursive_directory_iterator(aside))
        inside.push_back(e.path().string().substr(aside.size()));
    EXPECT_EQ(std::vector<std::string>({"/f1", "/f1/pinned"}), inside);
    EXPECT_EQ(1, log_.count("not removed")) << log_.text();
    EXPECT_EQ(1, log_.count("/f1/pinned: Operation not permitted")) << log_.text();
    EXPECT_EQ(1, purge_count());

    test::set_immutable(aside + "/f1/pinned", false);
    pinned_.clear();
    EXPECT_TRUE(passes_until([] { return purge_count() == 0; }));
    EXPECT_TRUE(names(area(0)).empty());
    EXPECT_EQ(1, log_.count("not removed"));
}

// Each failed round doubles the wait before the next, up to the bound; a tree waiting is passed
// over until its wait is up, even when it could go meanwhile.
TEST_F(Purge, RetryWaitsDoubleUpToTheirBound) {
    purge_retry_ms = 1;
    purge_retry_max_ms = 8;
    const std::string stuck = tree("stuck", 1, 1);
    if (!pin(stuck + "/f0/x0")) GTEST_SKIP() << "no immutable files here";
    purge_path(stuck.c_str());
    ASSERT_EQ(1u, names(area(0)).size());
    const std::string aside = area(0) + "/" + names(area(0))[0];
    // A pass takes at most one report of the tree, so each count of failures is seen.
    std::vector<uint32_t> seen(8, 0);  // the wait after each count of failures
    ASSERT_TRUE(passes_until([&] {
        uint32_t wait = 0;
        const uint32_t failures = purge_failures(aside.c_str(), &wait);
        if (failures > 0 && failures < seen.size()) seen[failures] = wait;
        return failures >= seen.size() - 1;
    }));
    EXPECT_EQ(std::vector<uint32_t>({0, 1, 2, 4, 8, 8, 8, 8}), seen);

    // A long wait: the tree, free to go now, stays until it is up.
    purge_retry_ms = purge_retry_max_ms = 3600000;
    const uint32_t before = purge_failures(aside.c_str(), nullptr);
    ASSERT_TRUE(passes_until([&] { return purge_failures(aside.c_str(), nullptr) > before; }));
    test::set_immutable(aside + "/f0/x0", false);
    pinned_.clear();
    for (int pass = 0; pass < 100; pass++) purge_routine();
    EXPECT_EQ(1, purge_count());
    EXPECT_TRUE(fs::exists(aside + "/f0/x0"));
}

// A stop ends the thread at once, whatever it was removing, and leaves the rest where it lies; a
// start hands the thread everything the areas hold, whoever left it there.
TEST_F(Purge, AStopLeavesTheAreasToTheNextStart) {
    const std::string big = tree("big", 20, 100);
    fs::create_directories(area(1) + "/left by a crash/deep");
    std::ofstream(area(1) + "/left by a crash/deep/x") << "x";
    std::ofstream(area(0) + "/" FILE_TEMP_PREFIX "abc123") << "x";
    purge_path(big.c_str());
    purge_free();
    EXPECT_FALSE(fs::exists(big));
    EXPECT_EQ(0, purge_count());
    EXPECT_EQ(std::vector<std::string>{"left by a crash"}, names(area(1)));

    start();
    EXPECT_GE(purge_count(), 2);
    EXPECT_TRUE(passes_until([] { return purge_count() == 0; }));
    EXPECT_TRUE(names(area(0)).empty());
    EXPECT_TRUE(names(area(1)).empty());
}

// The thread takes nothing of the loop's scheduling: started from a thread at a real-time class
// on one processor, as "high_priority" and "cpu_core" leave the loop, it runs in the ordinary
// class at nice 19 on every processor the process may use.
TEST_F(Purge, TheThreadTakesNeitherTheLoopsClassNorItsCore) {
    purge_free();
    cpu_set_t given;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof given, &given));
    if (CPU_COUNT(&given) < 2) GTEST_SKIP() << "one processor only";
    const auto tasks = [] {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator("/proc/self/task"))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> before = tasks();

    sched_param rt{};
    rt.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) != 0)
        GTEST_SKIP() << "no real-time class for this process";
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &given)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof one, &one));
    start();
    sched_param ordinary{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    pthread_setaffinity_np(pthread_self(), sizeof given, &given);

    std::vector<std::string> added;
    const std::vector<std::string> after = tasks();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    ASSERT_EQ(1u, added.size());
    const pid_t tid = pid_t(std::stoi(added[0]));
    EXPECT_EQ(SCHED_OTHER, sched_getscheduler(tid));
    cpu_set_t its;
    ASSERT_EQ(0, sched_getaffinity(tid, sizeof its, &its));
    EXPECT_TRUE(CPU_EQUAL(&given, &its)) << CPU_COUNT(&its) << " of " << CPU_COUNT(&given);
    // The thread sets its nice as it begins.
    const test::Deadline d;
    while (getpriority(PRIO_PROCESS, id_t(tid)) != 19 && !d.passed()) usleep(1000);
    EXPECT_EQ(19, getpriority(PRIO_PROCESS, id_t(tid)));
}

}  // namespace

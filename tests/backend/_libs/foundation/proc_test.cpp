#include "proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "deadline.h"

namespace {

constexpr int kLook = 32;

// What a child sees of its descriptors 0 to kLook - 1 after proc_child_keep: 'n' the null
// device, 'k' a pipe (the one it keeps), 'o' anything else still open, '-' closed.
std::string child_view(int keep_from_parent, dev_t null_dev) {
    const pid_t parent = getpid();
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // The report goes out on keep_from_parent's place: it is the one descriptor kept.
        if (dup2(report[1], keep_from_parent) != keep_from_parent) _exit(1);
        const int kept = proc_child_keep(parent, keep_from_parent);
        char view[kLook];
        for (int fd = 0; fd < kLook; fd++) {
            struct stat st {};
            if (fstat(fd, &st) != 0)
                view[fd] = '-';
            else if (S_ISCHR(st.st_mode) && st.st_rdev == null_dev)
                view[fd] = 'n';
            else if (S_ISFIFO(st.st_mode) && fd == kept)
                view[fd] = 'k';
            else
                view[fd] = 'o';
        }
        (void)!write(kept, view, sizeof view);
        _exit(0);
    }
    close(report[1]);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(report[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

// Whatever the parent has open, without close-on-exec or with it, the child keeps its one pipe
// and the null device on the standard descriptors, wherever the pipe stood.
TEST(ProcChild, KeepsOnlyItsOwnDescriptor) {
    struct stat null_st {};
    ASSERT_EQ(0, stat("/dev/null", &null_st));
    const int inherited = open("/dev/zero", O_RDONLY);
    const int cloexec = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inherited, 0);
    ASSERT_GE(cloexec, 0);
    const std::string want = "nnnk" + std::string(kLook - 4, '-');
    for (int keep : {1, 3, 20}) {
        SCOPED_TRACE(keep);
        EXPECT_EQ(want, child_view(keep, null_st.st_rdev));
    }
    close(inherited);
    close(cloexec);
}

// A child ends with the process that forked it: a parent killed outright leaves no child behind
// holding what it kept.
TEST(ProcChild, EndsWithItsParent) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        const pid_t parent = getpid();
        if (fork() == 0) {
            const int kept = proc_child_keep(parent, report[1]);
            const pid_t self = getpid();
            (void)!write(kept, &self, sizeof self);
            for (;;) pause();
        }
        for (;;) pause();
    }
    close(report[1]);
    pid_t child = 0;
    ASSERT_EQ(ssize_t(sizeof child), read(report[0], &child, sizeof child));
    ASSERT_EQ(0, kill(middle, SIGKILL));
    waitpid(middle, nullptr, 0);
    // The pipe ends once the child, its last writer, has ended.
    bool ended = false;
    for (const test::Deadline d; !ended && !d.passed();) {
        pollfd p{report[0], POLLIN, 0};
        char c;
        ended = poll(&p, 1, d.left_ms()) > 0 && read(report[0], &c, 1) == 0;
    }
    EXPECT_TRUE(ended) << "the child outlived its parent";
    if (!ended) kill(child, SIGKILL);
    close(report[0]);
}

}  // namespace

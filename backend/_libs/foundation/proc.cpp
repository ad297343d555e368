#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kKept = 3;

// close_range where the kernel has it; else one close per possible descriptor.
void close_from(int first) {
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
    rlimit rl{};
    const rlim_t last =
        getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; fd++) close(static_cast<int>(fd));
}

}  // namespace

int proc_child_keep(int parent, int keep) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before the request above sends no signal: the child was handed to
    // another process by then.
    if (getppid() != parent) _exit(127);
    // keep goes above the standard descriptors first, so that the null device cannot land on it.
    if (keep >= 0 && keep != kKept && dup2(keep, kKept) != kKept) _exit(127);
    if (keep >= 0 && fcntl(kKept, F_SETFD, 0) != 0) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(127);
    for (int fd = 0; fd <= 2; fd++)
        if (null != fd && dup2(null, fd) != fd) _exit(127);
    close_from(keep >= 0 ? kKept + 1 : kKept);
    return keep >= 0 ? kKept : -1;
}

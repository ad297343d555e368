// Shared by the benchmarks that time another client's requests while the server is busy with
// something else: the clock, the figures of a window of latencies and where the run stands.
#pragma once

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

using BenchClock = std::chrono::steady_clock;

inline double bench_ms_since(BenchClock::time_point t) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - t).count();
}

// The 99th percentile and the largest of latencies (ms); {0, 0} for none.
inline std::pair<double, double> bench_p99_max(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    const size_t p99 = std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1);
    return {v[p99], v.back()};
}

// The kind of file system path lies on: on tmpfs no write waits for a disk, which the figures of
// a benchmark on the disk must not be mistaken for.
inline const char *bench_fs_name(const std::string &path) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) return "unknown";
    switch (st.f_type) {
        case TMPFS_MAGIC:
            return "tmpfs (no write waits for a disk: the figures say little)";
        case EXT4_SUPER_MAGIC:
            return "ext2/3/4";
        case XFS_SUPER_MAGIC:
            return "xfs";
        case BTRFS_SUPER_MAGIC:
            return "btrfs";
        case OVERLAYFS_SUPER_MAGIC:
            return "overlayfs";
        default:
            return "another disk file system";
    }
}

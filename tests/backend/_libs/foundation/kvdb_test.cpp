#include "kvdb.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crc.h"
#include "err.h"
#include "kvdb_internal.h"
#include "testutil.h"
#include "tmpdir.h"

namespace {

using Model = std::map<std::string, std::string>;

// ---- Byte builders for fixtures ----

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string be64(uint64_t v) {
    return be32(uint32_t(v >> 32)) + be32(uint32_t(v));
}

std::string raw_record(uint32_t len, uint32_t area, uint32_t vlen1, const std::string &body) {
    return be32(len) + be32(area) + be32(vlen1) + body;
}

// A record as a new set writes it.
std::string record(const std::string &key, const std::string &value) {
    const uint32_t len = uint32_t((key.size() + value.size() + 13 + 3) & ~size_t{3});
    const uint32_t area = uint32_t(len - key.size() - 13);
    return raw_record(len, area, uint32_t(value.size() + 1),
                      value + std::string(area - value.size(), '\0') + key + '\0');
}

struct Entry {
    uint64_t offset;
    std::string data;
};

std::string entry_header(uint64_t len, uint64_t offset, uint32_t crc) {
    return be64(len) + be64(offset) + be32(crc) + std::string(12, '\0');
}

// A log of the given entries; with `commit`, closed by the commit entry over all headers.
std::string wal_of(const std::vector<Entry> &entries, bool commit) {
    std::string log;
    std::string headers;
    for (const auto &e : entries) {
        const std::string h =
            entry_header(32 + e.data.size(), e.offset, crc32(e.data.data(), e.data.size()));
        headers += h;
        log += h + e.data;
    }
    if (commit) log += entry_header(32, ~uint64_t{0}, crc32(headers.data(), headers.size()));
    return log;
}

// ---- Store helpers ----

void put(kvdb *db, const std::string &key, const std::string &value) {
    ASSERT_NE(nullptr, kvdb_set(db, key.c_str(), value.data(), int64_t(value.size())));
}

Model content(kvdb *db) {
    Model m;
    uint64_t cursor = 0;
    while (const char *key = kvdb_next(db, &cursor)) {
        uint32_t n = 0;
        const uint8_t *v = kvdb_get(db, key, &n);
        m[key] = std::string(reinterpret_cast<const char *>(v), n);
    }
    return m;
}

using test::exists;

int64_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ---- Seam: fail a step, or end the process at a step ----

// How the process ends at its kill point: between two calls; in the middle of a write, after
// half of it; or by a power cut, after which every file holds only what was flushed.
enum class End { Kill, TornWrite, PowerCut };

struct Plan {
    int calls = 0;
    int fail_at = 0;  // this call fails with ENOSPC
    int kill_at = 0;  // the process ends before this call does anything
    End end = End::Kill;
    bool failed_unlink = false;  // the failed call was an unlink, which may pass unreported
};
Plan plan;
constexpr int kKilled = 42;

// The disk as a power cut leaves it: each file that the store opened, as it was at its last
// flush. A file the store creates counts as empty until then (the store flushes its folder at
// once); renames and deletions count at once; a file found at its first open counts as flushed.
struct Disk {
    std::map<std::string, std::string> flushed;  // path -> bytes
    std::map<int, std::string> files;            // descriptor -> path
};
Disk disk;

std::string read_fd(int fd) {
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = kvdb_posix.pread(fd, buf, sizeof buf, off_t(bytes.size()))) > 0;)
        bytes.append(buf, size_t(n));
    return bytes;
}

[[noreturn]] void end_process(int status) {
    if (plan.end == End::PowerCut) {
        for (const auto &[path, bytes] : disk.flushed) {
            const int fd = kvdb_posix.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || kvdb_write_at(fd, bytes.data(), bytes.size(), 0) != 0) _exit(1);
            kvdb_posix.close(fd);
        }
    }
    _exit(status);
}

// A deletion by someone else than the store.
void delete_behind_the_store(const std::string &path) {
    unlink(path.c_str());
    disk.flushed.erase(path);
}

bool step() {
    ++plan.calls;
    if (plan.calls == plan.kill_at) end_process(kKilled);
    if (plan.calls != plan.fail_at) return false;
    errno = ENOSPC;
    return true;
}

const kvdb_sys_calls kFaulty = {
    [](const char *p, int f, mode_t m) {
        if (step()) return -1;
        if ((f & O_DIRECTORY) != 0) return kvdb_posix.open(p, f, m);
        const int found = kvdb_posix.open(p, O_RDONLY, 0);
        if (found >= 0 && disk.flushed.count(p) == 0) disk.flushed[p] = read_fd(found);
        if (found >= 0) kvdb_posix.close(found);
        const int fd = kvdb_posix.open(p, f, m);
        if (fd >= 0) {
            disk.files[fd] = p;
            if (found < 0) disk.flushed[p] = "";
        }
        return fd;
    },
    [](int fd) {
        disk.files.erase(fd);
        return kvdb_posix.close(fd);
    },
    [](int fd, void *b, size_t n, off_t o) -> ssize_t {
        return step() ? -1 : kvdb_posix.pread(fd, b, n, o);
    },
    [](int fd, const void *b, size_t n, off_t o) -> ssize_t {
        if (plan.end == End::TornWrite && plan.calls + 1 == plan.kill_at) {
            kvdb_posix.pwrite(fd, b, n / 2, o);
            _exit(kKilled);
        }
        return step() ? -1 : kvdb_posix.pwrite(fd, b, n, o);
    },
    [](int fd) {
        if (step()) return -1;
        const int r = kvdb_posix.fsync(fd);
        const auto file = disk.files.find(fd);
        if (r == 0 && file != disk.files.end()) disk.flushed[file->second] = read_fd(fd);
        return r;
    },
    [](int fd, off_t n) { return step() ? -1 : kvdb_posix.ftruncate(fd, n); },
    [](const char *a, const char *b) {
        if (step()) return -1;
        const int r = kvdb_posix.rename(a, b);
        if (r == 0) {
            auto moved = disk.flushed.extract(a);
            disk.flushed.erase(b);
            if (moved) {
                moved.key() = b;
                disk.flushed.insert(std::move(moved));
            }
        }
        return r;
    },
    [](const char *p) {
        if (step()) {
            plan.failed_unlink = true;
            return -1;
        }
        const int r = kvdb_posix.unlink(p);
        if (r == 0) disk.flushed.erase(p);
        return r;
    },
    kvdb_posix.stat,
    kvdb_posix.fstat,
};

// Installs the faulty calls, idle until a plan is armed, for one scope.
struct Seam {
    Seam() {
        plan = {};
        disk = {};
        kvdb_sys = kFaulty;
    }
    ~Seam() {
        plan = {};
        disk = {};
        kvdb_sys = kvdb_posix;
    }
    void arm(int fail_at, int kill_at = 0, End end = End::Kill) {
        plan = {0, fail_at, kill_at, end, false};
    }
};

// A store file in a fresh directory.
struct Fixture {
    test::TempDir dir;
    std::string path = dir.file("s.kvdb");
    kvdb db{};

    ~Fixture() { kvdb_close(&db); }
    int open(int wal = 1) { return kvdb_open(&db, path.c_str(), wal); }
    int reopen(int wal = 1) {
        kvdb_close(&db);
        return open(wal);
    }
};

// ---- Format ----

TEST(KvdbFormat, NewRecordMatchesTheLayoutByteForByte) {
    Fixture f;
    ASSERT_EQ(0, f.open());
    EXPECT_TRUE(exists(f.path));
    EXPECT_TRUE(exists(f.dir.file("s.wal")));
    ASSERT_NE(nullptr, kvdb_set(&f.db, "a", "xyz", 0));
    uint32_t n = 0;
    const uint8_t *v = kvdb_get(&f.db, "a", &n);
    ASSERT_EQ(4u, n);
    EXPECT_EQ(0, memcmp(v, "xyz", 4));
    ASSERT_EQ(0, kvdb_sync(&f.db));
    const std::string want("\0\0\0\x14\0\0\0\x06\0\0\0\x05xyz\0\0\0a\0", 20);
    EXPECT_EQ(want, f.dir.read_file("s.kvdb"));
    EXPECT_EQ(0, size_of(f.dir.file("s.wal")));
    EXPECT_EQ(0, kvdb_close(&f.db));
    EXPECT_FALSE(exists(f.dir.file("s.wal")));
}

TEST(KvdbFormat, SideFileNames) {
    struct Case {
        const char *name, *temp, *wal, *bad;
    };
    const Case cases[] = {
        {"ddos.kvdb", "ddos.temp", "ddos.wal", "ddos.bad"},
        {"x.dat", "x.dat.temp", "x.dat.wal", "x.dat.bad"},
        {"kvdb", "kvdb.temp", "kvdb.wal", "kvdb.bad"},
        {"d.kvdb/v", "d.kvdb/v.temp", "d.kvdb/v.wal", "d.kvdb/v.bad"},
    };
    test::TempDir dir;
    mkdir(dir.file("d.kvdb").c_str(), 0700);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvdb db{};
        ASSERT_EQ(0, kvdb_open(&db, dir.file(c.name).c_str(), 1));
        EXPECT_EQ(dir.file(c.temp), db.temp_path);
        EXPECT_EQ(dir.file(c.wal), db.wal_path);
        EXPECT_EQ(dir.file(c.bad), db.bad_path);
        EXPECT_TRUE(exists(dir.file(c.wal)));
        kvdb_close(&db);
    }
}

TEST(KvdbFormat, ErrorNamesAreRegistered) {
    kvdb db{};
    EXPECT_EQ(KVDB_ERROR_OPEN_PARAMS, kvdb_open(&db, nullptr, 1));
    EXPECT_STREQ("KVDB_ERROR_OPEN_PARAMS", errstr(KVDB_ERROR_OPEN_PARAMS));
    EXPECT_STREQ("KVDB_ERROR_BAD_RECORD", errstr(KVDB_ERROR_BAD_RECORD));
    EXPECT_STREQ("KVDB_ERROR_OPEN_TEMP_FILE", errstr(KVDB_ERROR_OPEN_TEMP_FILE));
    EXPECT_EQ(nullptr, errexst(KVDB_ERROR_OPEN_WAL_FILE));
}

// ---- Reading and writing ----

TEST(KvdbRecords, InPlaceWhenTheValueFitsElseMoved) {
    Fixture f;
    ASSERT_EQ(0, f.open(0));
    put(&f.db, "a", "xyz");    // L 20, area 6
    put(&f.db, "b", "12345");  // behind it
    ASSERT_EQ(0, kvdb_sync(&f.db));
    const std::string first = f.dir.read_file("s.kvdb");

    put(&f.db, "a", "uvwxyz");  // fills the area exactly
    ASSERT_EQ(0, kvdb_sync(&f.db));
    std::string now = f.dir.read_file("s.kvdb");
    ASSERT_EQ(first.size(), now.size());
    EXPECT_EQ(be32(7), now.substr(8, 4));
    EXPECT_EQ("uvwxyz", now.substr(12, 6));

    put(&f.db, "a", "longer value");  // moves behind "b"; the old copy is dead on disk
    ASSERT_EQ(0, kvdb_sync(&f.db));
    now = f.dir.read_file("s.kvdb");
    EXPECT_EQ(be32(0), now.substr(8, 4));
    EXPECT_EQ(first.size() + record("a", "longer value").size(), now.size());
    EXPECT_EQ(0, f.reopen(0));
    EXPECT_EQ((Model{{"a", "longer value"}, {"b", "12345"}}), content(&f.db));
    EXPECT_EQ(2u, kvdb_count(&f.db));
}

TEST(KvdbRecords, ReservedAreaIsZeroWhenNewAndKeptWhenReused) {
    Fixture f;
    ASSERT_EQ(0, f.open());
    uint8_t *p = kvdb_set(&f.db, "k", nullptr, 5);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(std::string(5, '\0'), std::string(reinterpret_cast<char *>(p), 5));
    memcpy(p, "hello", 5);
    p = kvdb_set(&f.db, "k", nullptr, 3);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("hel", std::string(reinterpret_cast<char *>(p), 3));
    EXPECT_EQ(nullptr, kvdb_set(&f.db, "k", nullptr, -1));
    EXPECT_EQ(nullptr, kvdb_set(&f.db, nullptr, "v", 1));
    ASSERT_EQ(0, f.reopen());
    EXPECT_EQ((Model{{"k", "hel"}}), content(&f.db));
}

TEST(KvdbRecords, DeleteSurvivesReopen) {
    Fixture f;
    ASSERT_EQ(0, f.open());
    put(&f.db, "a", "1");
    put(&f.db, "b", "2");
    ASSERT_EQ(0, kvdb_sync(&f.db));
    EXPECT_EQ(0, kvdb_delete(&f.db, "a"));
    EXPECT_EQ(0, kvdb_delete(&f.db, "absent"));
    EXPECT_FALSE(kvdb_exists(&f.db, "a"));
    EXPECT_EQ(1u, kvdb_count(&f.db));
    uint32_t n = 99;
    EXPECT_EQ(nullptr, kvdb_get(&f.db, "a", &n));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(0, f.reopen());
    EXPECT_EQ((Model{{"b", "2"}}), content(&f.db));
}

// The image moves while it grows; a value taken from the store itself must be copied from its
// new place, and every key must stay reachable.
TEST(KvdbRecords, GrowthKeepsKeysAndSelfCopies) {
    Fixture f;
    ASSERT_EQ(0, f.open(0));
    Model want;
    for (int i = 0; i < 3000; i++) {
        const std::string key = "key" + std::to_string(i);
        const std::string value(size_t(1 + i % 37), char('a' + i % 26));
        put(&f.db, key, value);
        want[key] = value;
        if (i % 3 == 0) {
            ASSERT_EQ(0, kvdb_delete(&f.db, key.c_str()));
            want.erase(key);
        }
    }
    const std::string big(20000, 'q');
    put(&f.db, "big", big);
    uint32_t n = 0;
    const uint8_t *p = kvdb_get(&f.db, "big", &n);
    ASSERT_NE(nullptr, kvdb_set(&f.db, "copy", p, n));
    want["big"] = want["copy"] = big;
    EXPECT_EQ(want, content(&f.db));
    EXPECT_EQ(want.size(), kvdb_count(&f.db));
    ASSERT_EQ(0, f.reopen(0));
    EXPECT_EQ(want, content(&f.db));
}

TEST(KvdbRecords, WalkToleratesDeletion) {
    Fixture f;
    ASSERT_EQ(0, f.open());
    for (int i = 0; i < 100; i++) put(&f.db, "k" + std::to_string(i), "v");
    std::vector<std::string> seen;
    uint64_t cursor = 0;
    while (const char *key = kvdb_next(&f.db, &cursor)) {
        seen.push_back(key);
        if (seen.size() == 1) {  // not reached yet
            ASSERT_EQ(0, kvdb_delete(&f.db, "k99"));
        }
        if (seen.size() % 2 == 0) {
            ASSERT_EQ(0, kvdb_delete(&f.db, key));
        }
    }
    ASSERT_EQ(99u, seen.size());
    for (int i = 0; i < 99; i++) EXPECT_EQ("k" + std::to_string(i), seen[size_t(i)]);
    EXPECT_EQ(50u, kvdb_count(&f.db));
}

// A key handed out by the walk lives in the image; setting it must still work when the set
// grows, and so moves, the image.
TEST(KvdbRecords, WalkedKeyCanBeSetWhileTheImageGrows) {
    Fixture f;
    ASSERT_EQ(0, f.open(0));
    put(&f.db, "walked", "v");
    const std::string big(100000, 'g');
    uint64_t cursor = 0;
    const char *key = kvdb_next(&f.db, &cursor);
    ASSERT_NE(nullptr, key);
    ASSERT_NE(nullptr, kvdb_set(&f.db, key, big.data(), int64_t(big.size())));
    EXPECT_EQ((Model{{"walked", big}}), content(&f.db));
}

TEST(KvdbRecords, NotReadyStoreRefusesEverything) {
    test::TempDir dir;
    kvdb never{};
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_close(&never));

    kvdb db{};
    EXPECT_EQ(KVDB_ERROR_OPEN_DB_FILE, kvdb_open(&db, dir.file("missing/s.kvdb").c_str(), 1));
    EXPECT_EQ(0, kvdb_ready(&db));
    uint32_t n = 7;
    EXPECT_EQ(nullptr, kvdb_get(&db, "a", &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, kvdb_set(&db, "a", "v", 0));
    EXPECT_EQ(0, kvdb_exists(&db, "a"));
    EXPECT_EQ(0u, kvdb_count(&db));
    uint64_t cursor = 0;
    EXPECT_EQ(nullptr, kvdb_next(&db, &cursor));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_delete(&db, "a"));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_sync(&db));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_vacuum(&db));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_close(&db));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_close(&db));
}

TEST(KvdbRecords, DeletedFilesAreWrittenAnew) {
    struct Case {
        int wal;
        const char *deleted;
    };
    for (const Case c : {Case{0, "s.kvdb"}, Case{1, "s.kvdb"}, Case{1, "s.wal"}}) {
        SCOPED_TRACE(testing::Message() << c.deleted << " wal " << c.wal);
        Fixture f;
        ASSERT_EQ(0, f.open(c.wal));
        put(&f.db, "a", "1");
        ASSERT_EQ(0, kvdb_sync(&f.db));
        unlink(f.dir.file(c.deleted).c_str());
        put(&f.db, "b", "2");
        ASSERT_EQ(0, kvdb_sync(&f.db));
        EXPECT_TRUE(exists(f.dir.file(c.deleted)));
        ASSERT_EQ(0, f.reopen(c.wal));
        EXPECT_EQ((Model{{"a", "1"}, {"b", "2"}}), content(&f.db));
    }
}

// ---- Folder entries ----

// A file that the store creates is only durable once its folder is flushed: without that a power
// loss may drop a log whose sync already wrote into the store file, or a whole new store.
std::vector<int> folder_fds;
int folder_syncs = 0;

const kvdb_sys_calls kCountFolderSyncs = [] {
    kvdb_sys_calls c = kvdb_posix;
    c.open = [](const char *p, int f, mode_t m) {
        const int fd = kvdb_posix.open(p, f, m);
        if (fd >= 0 && (f & O_DIRECTORY) != 0) folder_fds.push_back(fd);
        return fd;
    };
    c.close = [](int fd) {
        std::erase(folder_fds, fd);
        return kvdb_posix.close(fd);
    };
    c.fsync = [](int fd) {
        if (std::find(folder_fds.begin(), folder_fds.end(), fd) != folder_fds.end()) {
            folder_syncs++;
        }
        return kvdb_posix.fsync(fd);
    };
    return c;
}();

TEST(KvdbFolder, CreatedFilesAreFlushedIntoTheirFolder) {
    struct Case {
        const char *name;
        int wal;
        const char *store;    // content of the store file before the open; null: none
        bool log;             // a log file exists before the open
        const char *deleted;  // deleted before a sync
        int rc;               // of the open
        bool flushed;
    };
    const Case cases[] = {
        {"new store with log", 1, nullptr, false, nullptr, 0, true},
        {"new store without log", 0, nullptr, false, nullptr, 0, true},
        {"log created beside a store", 1, "", false, nullptr, 0, true},
        {"both present", 1, "", true, nullptr, 0, false},
        {"store present, no log", 0, "", false, nullptr, 0, false},
        {"damaged store set aside", 0, "\x01\x02", false, nullptr, KVDB_ERROR_BAD_RECORD, true},
        {"store deleted before a sync", 0, "", false, "s.kvdb", 0, true},
        {"log deleted before a sync", 1, "", true, "s.wal", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.store != nullptr) f.dir.write_file("s.kvdb", c.store);
        if (c.log) f.dir.write_file("s.wal", "");
        folder_syncs = 0;
        kvdb_sys = kCountFolderSyncs;
        const int opened = f.open(c.wal);
        int synced = 0;
        if (c.deleted != nullptr) {
            EXPECT_EQ(0, folder_syncs);
            unlink(f.dir.file(c.deleted).c_str());
            put(&f.db, "k", "v");
            synced = kvdb_sync(&f.db);
        }
        kvdb_sys = kvdb_posix;
        EXPECT_EQ(c.rc, opened);
        EXPECT_EQ(0, synced);
        EXPECT_EQ(c.flushed, folder_syncs > 0);
        EXPECT_TRUE(folder_fds.empty());
    }
}

// ---- Damaged files ----

TEST(KvdbDamage, LoadKeepsTheIntactPartAndNeverReadsPastIt) {
    const std::string good = record("k1", "v1") + record("k2", "value2");
    const Model both = {{"k1", "v1"}, {"k2", "value2"}};
    struct Case {
        const char *name;
        std::string file;
        int rc;
        Model keys;
        std::string store_after;  // empty: unchanged
    };
    const Case cases[] = {
        {"last record cut short", good + record("k3", "v3").substr(0, 10), KVDB_ERROR_BAD_RECORD,
         both, good},
        {"less than a length word", good + "\x01\x02", KVDB_ERROR_BAD_RECORD, both, good},
        {"shorter than its header", good + raw_record(8, 0, 0, "") + record("k3", "v"),
         KVDB_ERROR_BAD_RECORD, both, good},
        {"length not a multiple of 4",
         good +
             raw_record(18, 2, 1,
                        "ab"
                        "k3\0x") +
             "xx",
         KVDB_ERROR_BAD_RECORD, both, good},
        {"huge length", good + raw_record(0xFFFFFFF0, 0, 1, "k3\0\0"), KVDB_ERROR_BAD_RECORD, both,
         good},
        {"dead record, then one cut short",
         good + raw_record(16, 4, 1, "abcd") + record("k3", "v3").substr(0, 10),
         KVDB_ERROR_BAD_RECORD, both, good + raw_record(16, 4, 1, "abcd")},
        {"zero bytes behind the data", good + std::string(16, '\0'), 0, both, good},
        {"value longer than its area",
         raw_record(20, 6, 8, std::string("xyzabc", 6) + std::string("a\0", 2)) + good, 0, both,
         ""},
        {"key without its NUL", record("k0", "v").substr(0, 15) + "x" + good, 0, both, ""},
        {"area reaching the record end", raw_record(16, 4, 1, "abcd") + good, 0, both, ""},
        {"bare header", raw_record(12, 0, 1, "") + good, 0, both, ""},
        {"key stored twice", record("k1", "old") + good, 0, both, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.dir.write_file("s.kvdb", c.file);
        ASSERT_EQ(c.rc, f.open(0));
        ASSERT_TRUE(kvdb_ready(&f.db));
        EXPECT_EQ(c.keys, content(&f.db));
        EXPECT_EQ(c.keys.size(), kvdb_count(&f.db));
        EXPECT_EQ(c.store_after.empty() ? c.file : c.store_after, f.dir.read_file("s.kvdb"));
        if (c.rc == KVDB_ERROR_BAD_RECORD) {
            EXPECT_EQ(c.file, f.dir.read_file("s.bad"));
        } else {
            EXPECT_FALSE(exists(f.dir.file("s.bad")));
        }
        // The store goes on from its intact part.
        put(&f.db, "new", "n");
        ASSERT_EQ(0, f.reopen(0));
        Model more = c.keys;
        more["new"] = "n";
        EXPECT_EQ(more, content(&f.db));
    }
}

// A key stored twice (a kill between the spans of a sync without the log leaves that) must
// not come back with its older value once it is deleted or moved.
TEST(KvdbDamage, OlderCopyOfAKeyStaysDead) {
    const std::string file = record("k", "old") + record("k", "new") + record("b", "x");
    for (const int wal : {1, 0}) {
        for (const bool grow : {false, true}) {
            SCOPED_TRACE(testing::Message() << "wal " << wal << " grow " << grow);
            Fixture f;
            f.dir.write_file("s.kvdb", file);
            ASSERT_EQ(0, f.open(wal));
            if (grow) {
                put(&f.db, "k", "a value too long for the old area");
                ASSERT_EQ(0, f.reopen(wal));
            }
            ASSERT_EQ(0, kvdb_delete(&f.db, "k"));
            ASSERT_EQ(0, f.reopen(wal));
            EXPECT_EQ((Model{{"b", "x"}}), content(&f.db));
        }
    }
}

// Random damage to the store and its log, with length fields pushed to their edges: the load
// must stay inside the image, and whatever it keeps must read back, sync, compact and reopen
// unchanged.
TEST(KvdbDamage, RandomDamageIsSurvived) {
    std::string good;
    for (int i = 0; i < 6; i++) {
        good += record("key" + std::to_string(i), std::string(size_t(i * 3), char('a' + i)));
    }
    const std::string log =
        wal_of({{0, record("key0", "logged")}, {good.size(), record("n", "v")}}, true);
    const uint32_t edges[] = {0,  1,          3,          4,          11,         12,        13,
                              16, 0x7FFFFFFC, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFF};
    uint32_t seed = 12345;
    const auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 800; round++) {
        SCOPED_TRACE(round);
        std::string store = good;
        std::string wal = rnd(3) == 0 ? log : "";
        std::string &target = !wal.empty() && rnd(2) == 0 ? wal : store;
        for (uint32_t k = 1 + rnd(3); k > 0; k--) {
            const size_t at = rnd(uint32_t(target.size()));
            switch (rnd(3)) {
                case 0:
                    target[at] = char(rnd(256));
                    break;
                case 1: {
                    const std::string word = be32(edges[rnd(std::size(edges))]);
                    target.replace(at & ~size_t{3}, 4, word);
                    break;
                }
                default:
                    target.resize(at);
                    break;
            }
            if (target.empty()) break;
        }
        Fixture f;
        f.dir.write_file("s.kvdb", store);
        if (!wal.empty()) f.dir.write_file("s.wal", wal);
        f.open();
        if (!kvdb_ready(&f.db)) continue;
        const Model got = content(&f.db);
        EXPECT_EQ(got.size(), kvdb_count(&f.db));
        for (const auto &[key, value] : got) EXPECT_TRUE(kvdb_exists(&f.db, key.c_str()));
        put(&f.db, "fresh", "value");
        Model want = got;
        want["fresh"] = "value";
        ASSERT_EQ(0, kvdb_sync(&f.db));
        ASSERT_EQ(0, kvdb_vacuum(&f.db));
        EXPECT_EQ(want, content(&f.db));
        ASSERT_EQ(0, f.reopen());
        EXPECT_EQ(want, content(&f.db));
    }
}

TEST(KvdbDamage, LogIsAppliedWholeOrNotAtAll) {
    const std::string store = record("k", "old-value");
    const std::vector<Entry> entries = {{0, record("k", "new-value")},
                                        {store.size(), record("n", "v")}};
    const std::string complete = wal_of(entries, true);
    std::string bad_crc = complete;
    bad_crc[complete.size() - 40] ^= 1;  // last data byte of the second entry
    std::string bad_commit = complete;
    bad_commit[complete.size() - 16] ^= 1;
    const Model before = {{"k", "old-value"}};
    const Model after = {{"k", "new-value"}, {"n", "v"}};
    struct Case {
        const char *name;
        std::string log;
        Model want;
    };
    const Case cases[] = {
        {"complete", complete, after},
        {"without commit entry", wal_of(entries, false), before},
        {"cut inside the commit entry", complete.substr(0, complete.size() - 1), before},
        {"cut inside an entry", complete.substr(0, 50), before},
        {"entry checksum differs", bad_crc, before},
        {"commit checksum differs", bad_commit, before},
        {"entry shorter than its header", entry_header(16, 0, 0) + wal_of({}, true), before},
        {"bytes behind the commit entry", complete + "x", before},
        {"shorter than a header", complete.substr(0, 31), before},
        {"commit entry alone", wal_of({}, true), before},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.dir.write_file("s.kvdb", store);
        f.dir.write_file("s.wal", c.log);
        ASSERT_EQ(0, f.open());
        EXPECT_EQ(c.want, content(&f.db));
        EXPECT_EQ(0, size_of(f.dir.file("s.wal")));
        ASSERT_EQ(0, f.reopen());
        EXPECT_EQ(c.want, content(&f.db));
    }
}

// A complete log that cannot be written into the store file must survive: the store file may
// hold part of it already.
TEST(KvdbDamage, LogThatCannotBeAppliedIsKept) {
    const std::string store = record("k", "old-value");
    const std::string log = wal_of({{0, record("k", "new-value")}}, true);
    // Calls of an open: unlink the temporary file, open the store, open the log, then the replay.
    const int codes[] = {KVDB_ERROR_READ_WAL_FILE, KVDB_ERROR_WRITE_DB_FILE,
                         KVDB_ERROR_FSYNC_DB_FILE};
    for (int step = 0; step < 3; step++) {
        SCOPED_TRACE(step);
        Fixture f;
        f.dir.write_file("s.kvdb", store);
        f.dir.write_file("s.wal", log);
        {
            Seam seam;
            seam.arm(4 + step);
            EXPECT_EQ(codes[step], f.open());
            EXPECT_FALSE(kvdb_ready(&f.db));
        }
        EXPECT_EQ(log, f.dir.read_file("s.wal"));
        ASSERT_EQ(0, f.reopen());
        EXPECT_EQ((Model{{"k", "new-value"}}), content(&f.db));
    }
}

// The same at a sync: a sync that failed after its log was complete leaves it for the next one;
// when that one cannot apply it either, it must neither cut the log nor write a new one.
TEST(KvdbDamage, SyncKeepsALogItCannotApply) {
    Fixture f;
    ASSERT_EQ(0, f.open());
    put(&f.db, "k", "old-value");
    ASSERT_EQ(0, kvdb_sync(&f.db));
    put(&f.db, "k", std::string(100, 'n'));
    Seam seam;
    seam.arm(4);  // cut the log, write it, flush it, write the store
    ASSERT_EQ(KVDB_ERROR_WRITE_DB_FILE, kvdb_sync(&f.db));
    const std::string log = f.dir.read_file("s.wal");
    ASSERT_FALSE(log.empty());
    put(&f.db, "k2", "more");
    seam.arm(2);  // read the log, write the store
    EXPECT_EQ(KVDB_ERROR_WRITE_DB_FILE, kvdb_sync(&f.db));
    EXPECT_EQ(log, f.dir.read_file("s.wal"));
    seam.arm(0);
    ASSERT_EQ(0, kvdb_sync(&f.db));
    ASSERT_EQ(0, f.reopen());
    EXPECT_EQ((Model{{"k", std::string(100, 'n')}, {"k2", "more"}}), content(&f.db));
}

// ---- Vacuum ----

TEST(KvdbVacuum, CompactsOnlyWhenSomethingIsGained) {
    Fixture f;
    ASSERT_EQ(0, f.open());
    Model want;
    for (int i = 0; i < 20; i++) {
        const std::string key = "key" + std::to_string(i);
        put(&f.db, key, std::string(size_t(10 + i), 'v'));
        want[key] = std::string(size_t(10 + i), 'v');
    }
    ASSERT_EQ(0, kvdb_sync(&f.db));
    const std::string full = f.dir.read_file("s.kvdb");
    EXPECT_EQ(0, kvdb_vacuum(&f.db));
    EXPECT_EQ(full, f.dir.read_file("s.kvdb"));

    std::string compact;
    for (int i = 0; i < 20; i++) {
        const std::string key = "key" + std::to_string(i);
        if (i % 4 == 0) {
            put(&f.db, key, "s");  // shrinks in place: the copy trims its area
            want[key] = "s";
            compact += record(key, "s");
        } else if (i % 4 == 1) {
            compact += record(key, want[key]);
        } else {
            ASSERT_EQ(0, kvdb_delete(&f.db, key.c_str()));  // not synced before the vacuum
            want.erase(key);
        }
    }
    EXPECT_EQ(0, kvdb_vacuum(&f.db));
    EXPECT_TRUE(kvdb_ready(&f.db));
    EXPECT_EQ(compact, f.dir.read_file("s.kvdb"));
    EXPECT_EQ(want, content(&f.db));
    EXPECT_FALSE(exists(f.dir.file("s.temp")));

    // The store reopened by the vacuum goes on syncing.
    put(&f.db, "after", "vacuum");
    want["after"] = "vacuum";
    ASSERT_EQ(0, kvdb_sync(&f.db));
    ASSERT_EQ(0, f.reopen());
    EXPECT_EQ(want, content(&f.db));
}

TEST(KvdbVacuum, OpenRemovesAStaleTemporaryFile) {
    Fixture f;
    f.dir.write_file("s.temp", "junk");
    ASSERT_EQ(0, f.open());
    EXPECT_FALSE(exists(f.dir.file("s.temp")));
}

// ---- Failures and kills during a sync ----

struct Op {
    std::string key;
    std::optional<std::string> value;  // none: delete
};

void apply(kvdb *db, const std::vector<Op> &ops) {
    for (const auto &op : ops) {
        if (op.value) {
            put(db, op.key, *op.value);
        } else {
            kvdb_delete(db, op.key.c_str());
        }
    }
}

Model apply(Model m, const std::vector<Op> &ops) {
    for (const auto &op : ops) {
        if (op.value) {
            m[op.key] = *op.value;
        } else {
            m.erase(op.key);
        }
    }
    return m;
}

// SyncOverDeletedStore: the stored keys that the change touches are synced once more with their
// old values, which leaves a log that was cut but not flushed; then the store file is deleted,
// and the sync writes it anew.
enum class Act { Sync, Vacuum, SyncAfterFailedSync, SyncOverDeletedStore };

struct CrashCase {
    const char *name;
    std::vector<Op> before;  // synced before the interrupted operation
    std::vector<Op> change;  // made in memory, then written by it
    Act act;
};

// What the disk holds before the operation: the synced keys, or nothing once the file is gone.
Model state_before(const CrashCase &c) {
    return c.act == Act::SyncOverDeletedStore ? Model{} : apply(Model{}, c.before);
}
Model state_after(const CrashCase &c) {
    return apply(apply(Model{}, c.before), c.change);
}

std::vector<Op> eight_keys() {
    std::vector<Op> ops;
    for (int i = 0; i < 8; i++)
        ops.push_back({"k" + std::to_string(i), "value-" + std::to_string(i)});
    return ops;
}

const std::vector<CrashCase> &crash_cases() {
    static const std::vector<CrashCase> cases = {
        {"update in place", eight_keys(), {{"k3", "VALUE-3"}}, Act::Sync},
        // Larger than the log's write buffer, so that the log is written in several calls.
        {"growth", eight_keys(), {{"k0", std::string(70000, 'g')}}, Act::Sync},
        {"delete", eight_keys(), {{"k5", std::nullopt}}, Act::Sync},
        {"several spans",
         eight_keys(),
         {{"k1", "v1"},
          {"k2", std::string(100, 'x')},
          {"k4", std::nullopt},
          {"k7", "v7"},
          {"new", "appended"}},
         Act::Sync},
        {"first sync of a new store", {}, {{"a", "1"}, {"b", std::string(70, 'b')}}, Act::Sync},
        {"vacuum",
         eight_keys(),
         {{"k0", std::nullopt}, {"k2", std::nullopt}, {"k3", std::nullopt}, {"k6", "v6"}},
         Act::Vacuum},
        {"sync after a failed sync",
         eight_keys(),
         {{"k1", std::string(90, 'm')}, {"k6", std::nullopt}, {"k7", "seven"}},
         Act::SyncAfterFailedSync},
        // None of the records changed is the first, so that the old log, replayed over an empty
        // new file, leaves it empty.
        {"store file deleted",
         eight_keys(),
         {{"k3", "VALUE-3"}, {"k5", std::nullopt}, {"new", "appended"}},
         Act::SyncOverDeletedStore},
    };
    return cases;
}

constexpr int kDone = 43;
constexpr int kNoFault = 44;
constexpr int kBroken = 45;

// Makes the store hold the case's state before the operation.
void prepare(const std::string &path, const CrashCase &c, int wal) {
    if (c.before.empty()) return;
    kvdb db{};
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), wal));
    apply(&db, c.before);
    ASSERT_EQ(0, kvdb_close(&db));
}

// Opens the prepared store and brings it to the moment before the operation.
bool start(kvdb *db, const std::string &path, const CrashCase &c, int wal) {
    if (kvdb_open(db, path.c_str(), wal) != 0) return false;
    if (c.act == Act::SyncOverDeletedStore) {
        const Model old = apply(Model{}, c.before);
        for (const auto &op : c.change) {
            if (old.count(op.key) != 0) put(db, op.key, old.at(op.key));
        }
        if (kvdb_sync(db) != 0) return false;
        delete_behind_the_store(path);
    }
    apply(db, c.change);
    return true;
}

// In a child: starts the case and runs the operation; a failed first sync fails at call
// fail_at, and the operation itself ends the child at call kill_at, or after it returned.
int run_child(Seam &seam, const std::string &path, const CrashCase &c, int wal, int fail_at,
              int kill_at, End end) {
    const pid_t pid = fork();
    if (pid == 0) {
        kvdb db{};
        if (!start(&db, path, c, wal)) _exit(kBroken);
        if (c.act == Act::SyncAfterFailedSync) {
            seam.arm(fail_at);
            if (kvdb_sync(&db) == 0) _exit(kNoFault);
        }
        seam.arm(0, kill_at, end);
        const int r = c.act == Act::Vacuum ? kvdb_vacuum(&db) : kvdb_sync(&db);
        if (r != 0) _exit(kBroken);
        // A sync that reported success must survive a power cut right after it.
        end_process(kDone);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string side(const std::string &path, const char *ext) {
    return path.substr(0, path.size() - 4) + ext;  // path ends in "kvdb"
}

// What the next open finds must be exactly one of the two states; without the log, each key
// on its own must hold its value of one of them. No side file may be left behind.
Model expect_before_or_after(const std::string &path, int wal, const Model &before,
                             const Model &after) {
    kvdb db{};
    EXPECT_EQ(0, kvdb_open(&db, path.c_str(), wal));
    const Model got = content(&db);
    const int64_t log_size = size_of(side(path, "wal"));
    kvdb_close(&db);
    if (wal == 1) {
        EXPECT_TRUE(got == before || got == after);
        EXPECT_EQ(0, log_size);
    } else {
        Model all = before;
        all.insert(after.begin(), after.end());
        for (const auto &[key, unused] : all) {
            const auto in = [&](const Model &m) {
                const auto g = got.find(key), w = m.find(key);
                return g == got.end() ? w == m.end() : w != m.end() && g->second == w->second;
            };
            EXPECT_TRUE(in(before) || in(after)) << key;
        }
        for (const auto &[key, unused] : got) EXPECT_TRUE(all.count(key)) << key;
    }
    EXPECT_FALSE(exists(side(path, "temp")));
    EXPECT_FALSE(exists(side(path, "bad")));
    return got;
}

// Runs every case with the process ended at each call of the operation in turn, and once more
// after it returned.
void every_kill_point(int wal, End end) {
    for (const auto &c : crash_cases()) {
        // A store file written anew is one write outside the log: torn, it is a damaged store,
        // which the open sets aside.
        if (end == End::TornWrite && c.act == Act::SyncOverDeletedStore) continue;
        SCOPED_TRACE(c.name);
        const Model before = state_before(c);
        const Model after = state_after(c);
        bool more_faults = c.act == Act::SyncAfterFailedSync;
        for (int fail_at = 1;; fail_at++) {
            int status = 0;
            for (int kill_at = 1; status != kDone; kill_at++) {
                SCOPED_TRACE(testing::Message() << "fail " << fail_at << " kill " << kill_at);
                ASSERT_LT(kill_at, 100);
                test::TempDir dir;
                const std::string path = dir.file("s.kvdb");
                prepare(path, c, wal);
                Seam seam;
                status = run_child(seam, path, c, wal, fail_at, kill_at, end);
                if (status == kNoFault) break;
                ASSERT_TRUE(status == kKilled || status == kDone) << status;
                const Model got = expect_before_or_after(path, wal, before, after);
                if (status == kDone) {
                    EXPECT_EQ(after, got);
                }
            }
            if (status == kNoFault || !more_faults) break;
        }
    }
}

TEST(KvdbCrash, KillLeavesTheStateBeforeOrAfter) {
    every_kill_point(1, End::Kill);
}

TEST(KvdbCrash, TornWriteLeavesTheStateBeforeOrAfter) {
    every_kill_point(1, End::TornWrite);
}

TEST(KvdbCrash, PowerCutLeavesTheStateBeforeOrAfter) {
    every_kill_point(1, End::PowerCut);
}

// Without the log a torn record is the accepted price, and nothing is flushed, so that only kills
// between calls count.
TEST(KvdbCrash, KillWithoutTheLogLeavesEachKeyBeforeOrAfter) {
    every_kill_point(0, End::Kill);
}

// Every step of a sync or vacuum may fail (here with ENOSPC): the failure is reported, the
// changes stay in memory and reach the disk with the next sync.
TEST(KvdbFailure, FailedStepKeepsTheChangesForTheNextSync) {
    for (const int wal : {1, 0}) {
        for (const auto &c : crash_cases()) {
            const Model after = state_after(c);
            for (int fail_at = 1;; fail_at++) {
                SCOPED_TRACE(testing::Message() << c.name << " wal " << wal << " fail " << fail_at);
                ASSERT_LT(fail_at, 100);
                test::TempDir dir;
                const std::string path = dir.file("s.kvdb");
                prepare(path, c, wal);
                Seam seam;
                kvdb db{};
                ASSERT_TRUE(start(&db, path, c, wal));
                seam.arm(fail_at);
                const int r = c.act == Act::Vacuum ? kvdb_vacuum(&db) : kvdb_sync(&db);
                const bool hit = plan.calls >= fail_at;
                const bool quiet = plan.failed_unlink;
                seam.arm(0);
                if (!hit) {
                    EXPECT_EQ(0, r);
                    kvdb_close(&db);
                    break;
                }
                if (!quiet) {
                    EXPECT_NE(0, r);
                }
                if (kvdb_ready(&db)) {
                    EXPECT_EQ(after, content(&db));
                    EXPECT_EQ(0, kvdb_sync(&db));
                }
                kvdb_close(&db);
                ASSERT_EQ(0, kvdb_open(&db, path.c_str(), wal));
                EXPECT_EQ(after, content(&db));
                kvdb_close(&db);
                if (wal == 1) {
                    EXPECT_FALSE(exists(side(path, "wal")));
                }
                EXPECT_FALSE(exists(side(path, "temp")));
            }
        }
    }
}

}  // namespace

#include "fdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "err.h"
#include "file.h"
#include "file_gate.h"
#include "fsize_limit.h"
#include "testutil.h"
#include "tmpdir.h"
#include "whole_copy.h"

namespace {

std::vector<std::string> g_events;

void record(const std::string &what, const fdb_obj *obj, const char *extra = nullptr) {
    g_events.push_back(what + " " + obj->path + (extra ? std::string(" ") + extra : ""));
}

// The object layer's admission rule: the root and the two trees the server keeps.
int admit(fdb_store *, const char *path, int) {
    g_events.push_back(std::string("scan ") + path);
    const std::string p = path;
    return p == "/" || p.rfind("/projects", 0) == 0 || p.rfind("/users", 0) == 0;
}

class Fdb : public testing::Test {
   protected:
    void SetUp() override {
        g_events.clear();
        fdb_on_scan = admit;
        fdb_on_inited = [](fdb_store *, fdb_obj *o) { record("inited", o); };
        fdb_on_created = [](fdb_store *, fdb_obj *o) { record("created", o); };
        fdb_on_write_doc = [](fdb_store *, fdb_obj *o, const char *n) { record("write", o, n); };
        fdb_on_move = [](fdb_store *, fdb_obj *o, const char *to) { record("move", o, to); };
        fdb_on_moved = [](fdb_store *, fdb_obj *o, const char *from) { record("moved", o, from); };
        fdb_on_delete = [](fdb_store *, fdb_obj *o) { record("delete", o); };
        fdb_on_deleted = [](fdb_store *, fdb_obj *o) { record("deleted", o); };
        fdb_on_copied = [](fdb_store *, fdb_obj *o, fdb_obj *s) {
            record("copied", o, s != nullptr ? s->path : "(gone)");
        };
        fdb_on_free = [](fdb_store *, fdb_obj *o) { record("free", o); };
        // Told once the tree is found where it came in.
        fdb_on_committed = [](fdb_store *db, const char *path) {
            g_events.push_back(std::string("committed ") + path +
                               (fdb_obj_exists(db, path) ? "" : " (not found)"));
        };
    }
    void TearDown() override {
        if (open_) fdb_free(&db_);
        fdb_on_scan = nullptr;
        fdb_on_inited = fdb_on_created = fdb_on_delete = fdb_on_deleted = fdb_on_free = nullptr;
        fdb_on_get = nullptr;
        fdb_on_write_doc = nullptr;
        fdb_on_move = fdb_on_moved = nullptr;
        fdb_on_copied = nullptr;
        fdb_on_committed = nullptr;
        fdb_on_discard = nullptr;
    }

    // Makes folders and files under the data directory: a name ending in "/" is a folder.
    void make(const std::vector<std::string> &entries) {
        for (const auto &e : entries) {
            const std::string full = data() + "/" + e;
            if (e.back() == '/') {
                ASSERT_EQ(0, system(("mkdir -p '" + full + "'").c_str()));
            } else {
                ASSERT_EQ(0, system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()));
                tmp_.write_file("data/" + e, "content of " + e);
            }
        }
    }
    void open(uint64_t limit = 1 << 20) {
        ASSERT_EQ(0, fdb_init(&db_, data().c_str(), limit));
        open_ = true;
    }
    std::string data() const { return tmp_.path() + "/data"; }
    std::string disk(const std::string &path) const { return tmp_.read_file("data" + path); }
    fdb_obj *obj(const std::string &path) { return fdb_get_obj(&db_, path.c_str()); }
    std::string read(const std::string &path, const char *name, int *rc = nullptr) {
        const char *content = nullptr;
        int64_t size = -1;
        const int r = fdb_read_doc(&db_, obj(path), name, &content, &size);
        if (rc) *rc = r;
        EXPECT_EQ(content ? int64_t(strlen(content)) : 0, size);
        return content ? std::string(content, size_t(size)) : "<none>";
    }
    int write(const std::string &path, const char *name, const char *content) {
        return fdb_write_doc(&db_, obj(path), name, content, 0);
    }
    std::vector<std::string> events_from(size_t start) const {
        return std::vector<std::string>(g_events.begin() + long(start), g_events.end());
    }
    // The same without the frees, and the frees alone: a tree that left the tree leaves memory
    // over the steps after the call that took it out, as the periodic passes drive them.
    std::vector<std::string> hooks_from(size_t start) const { return split_from(start, false); }
    std::vector<std::string> frees_from(size_t start) const { return split_from(start, true); }
    // What the passes do: every tree that left the tree leaves memory. The call that took it out
    // had a few milliseconds for it, which on a busy machine may not free a second object.
    void forget_all() { ASSERT_EQ(0, fdb_forget_step(&db_, UINT64_MAX)); }

    test::TempDir tmp_;
    fdb_store db_{};
    bool open_ = false;

   private:
    std::vector<std::string> split_from(size_t start, bool frees) const {
        std::vector<std::string> out;
        for (const std::string &e : events_from(start))
            if ((e.rfind("free ", 0) == 0) == frees) out.push_back(e);
        return out;
    }
};

std::set<std::string> names_of(const text_map *m) {
    std::set<std::string> out;
    uint32_t pos = 0;
    while (const text_map_item *it = m ? text_map_next(m, &pos) : nullptr) out.insert(it->key);
    return out;
}

size_t index_of(const std::vector<std::string> &v, const std::string &s) {
    auto it = std::find(v.begin(), v.end(), s);
    EXPECT_NE(v.end(), it) << s;
    return size_t(it - v.begin());
}

TEST_F(Fdb, ScanMirrorsTheAdmittedTreeDeepestFirst) {
    make({"users/ann.user/@prop.json", "users/ann.user/sessions/s1.session/@content",
          "projects/p/.hidden", "projects/p/@prop.json", "projects/p/@dir/x", "projects/p/child/",
          "projects/p/f.txt", "other/x.json", "info.json"});
    const std::string outside = tmp_.path() + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    tmp_.write_file("outside/secret", "secret");
    ASSERT_EQ(0, symlink(outside.c_str(), (data() + "/projects/p/link").c_str()));
    ASSERT_EQ(0, symlink((outside + "/secret").c_str(), (data() + "/projects/p/@evil").c_str()));
    open();

    fdb_obj *p = obj("/projects/p");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((std::set<std::string>{"@prop.json", "@dir"}), names_of(p->docs));
    EXPECT_EQ((std::set<std::string>{"child", "f.txt"}), names_of(p->children));
    EXPECT_EQ(std::set<std::string>{"."}, names_of(obj("/projects/p/f.txt")->docs));
    EXPECT_EQ(nullptr, obj("/projects/p/f.txt")->children);
    EXPECT_EQ(0, fdb_children_count(obj("/projects/p/child")));
    EXPECT_NE(nullptr, obj("/projects/p/child")->children) << "an empty folder is a directory";
    for (const char *absent : {"/other", "/info.json", "/projects/p/link", "/projects/p/.hidden",
                               "/projects/p/@dir", "/projects/p/link/secret"}) {
        EXPECT_FALSE(fdb_obj_exists(&db_, absent)) << absent;
    }
    EXPECT_EQ("content of users/ann.user/sessions/s1.session/@content",
              read("/users/ann.user/sessions/s1.session", "@content"));

    // The scan hook runs before each path, top-down; inited after the subtree, bottom-up.
    const std::vector<std::string> chain = {"/", "/users", "/users/ann.user",
                                            "/users/ann.user/sessions",
                                            "/users/ann.user/sessions/s1.session"};
    for (size_t i = 1; i < chain.size(); i++) {
        EXPECT_LT(index_of(g_events, "scan " + chain[i - 1]),
                  index_of(g_events, "scan " + chain[i]));
        EXPECT_GT(index_of(g_events, "inited " + chain[i - 1]),
                  index_of(g_events, "inited " + chain[i]));
    }
    EXPECT_EQ("inited /", g_events.back());
    EXPECT_EQ(0u, std::count(g_events.begin(), g_events.end(), "inited /other"));
    EXPECT_EQ(1u, std::count(g_events.begin(), g_events.end(), "scan /other")) << "asked once";

    vec all;
    vec_init(&all, sizeof(fdb_obj *), 0);
    fdb_scan_children(&all, obj("/users"));
    std::vector<std::string> below;
    for (int i = 0; i < all.count; i++)
        below.push_back(reinterpret_cast<fdb_obj **>(all.data)[i]->path);
    vec_free(&all);
    EXPECT_EQ((std::vector<std::string>{"/users/ann.user", "/users/ann.user/sessions",
                                        "/users/ann.user/sessions/s1.session"}),
              below);
}

TEST_F(Fdb, LaterScanIsAppendedAndFiresCreated) {
    make({"projects/"});
    open();
    make({"projects/imp/@prop.json", "projects/imp/n/@prop.json"});
    g_events.clear();
    fdb_obj *top = fdb_scan(&db_, "/projects/imp", 0);
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(nullptr, top->parent);
    EXPECT_EQ((std::vector<std::string>{"scan /projects/imp", "scan /projects/imp/n",
                                        "created /projects/imp/n", "created /projects/imp"}),
              g_events);
    EXPECT_EQ(nullptr, fdb_scan(&db_, "/projects/imp", 0)) << "already an object";
    EXPECT_EQ(FDB_ERROR_OBJ_PATH, fdb_append(&db_, obj("/users"), top));
    EXPECT_EQ(0, fdb_append(&db_, obj("/projects"), top));
    EXPECT_EQ(FDB_ERROR_OBJ_EXISTS, fdb_append(&db_, obj("/projects"), top));
    EXPECT_EQ(FDB_ERROR_OBJ_NOT_FOUND, fdb_append(&db_, obj("/projects"), nullptr));
    EXPECT_EQ(obj("/projects"), top->parent);
}

TEST_F(Fdb, CreateMoveCopyDeleteFireEveryHookInOrder) {
    make({"projects/"});
    open();
    ASSERT_EQ(0, fdb_create_dir(&db_, "/projects/a"));
    ASSERT_EQ(0, fdb_create_dir(&db_, "/projects/a/b"));
    ASSERT_EQ(0, fdb_create_file(&db_, "/projects/a/b/f.x"));
    ASSERT_EQ(0, write("/projects/a", "@prop.json", "{\"a\":1}"));
    ASSERT_EQ(0, write("/projects/a/b/f.x", "@content", "file body"));
    struct stat st;
    ASSERT_EQ(0, stat((data() + "/projects/a/b").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((data() + "/projects/a/b/f.x").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    size_t mark = g_events.size();
    ASSERT_EQ(0, fdb_move_obj(&db_, "/projects/a", "/projects/c"));
    EXPECT_EQ(
        (std::vector<std::string>{
            "move /projects/a /projects/c", "move /projects/a/b /projects/c/b",
            "move /projects/a/b/f.x /projects/c/b/f.x", "moved /projects/c/b/f.x /projects/a/b/f.x",
            "moved /projects/c/b /projects/a/b", "moved /projects/c /projects/a"}),
        events_from(mark));
    EXPECT_EQ("c", std::string(obj("/projects/c")->name));
    EXPECT_EQ("{\"a\":1}", read("/projects/c", "@prop.json"));
    EXPECT_EQ("file body", disk("/projects/c/b/f.x"));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/a/b"));
    ASSERT_EQ(0, fdb_create_dir(&db_, "/projects/a"));
    int rc = 0;
    read("/projects/a", "@prop.json", &rc);
    EXPECT_EQ(FDB_ERROR_DOC_NOT_FOUND, rc) << "the moved documents stay with the moved object";

    mark = g_events.size();
    ASSERT_EQ(0, test::whole_copy(&db_, "/projects/c", "/projects/d"));
    // The copy comes in as a scan does, the admission asked top-down, each object told after its
    // subtree with its source, and the tree told once it stands at its path.
    EXPECT_EQ(
        (std::vector<std::string>{
            "scan /projects/d", "scan /projects/d/b", "scan /projects/d/b/f.x",
            "copied /projects/d/b/f.x /projects/c/b/f.x", "copied /projects/d/b /projects/c/b",
            "copied /projects/d /projects/c", "committed /projects/d"}),
        events_from(mark));
    EXPECT_EQ("{\"a\":1}", disk("/projects/d/@prop.json"));
    EXPECT_EQ("file body", disk("/projects/d/b/f.x"));
    EXPECT_EQ("{\"a\":1}", read("/projects/d", "@prop.json"));

    mark = g_events.size();
    ASSERT_EQ(0, fdb_delete_obj(&db_, "/projects/d"));
    forget_all();
    EXPECT_EQ((std::vector<std::string>{
                  "delete /projects/d", "delete /projects/d/b", "delete /projects/d/b/f.x",
                  "deleted /projects/d/b/f.x", "deleted /projects/d/b", "deleted /projects/d",
                  "free /projects/d/b/f.x", "free /projects/d/b", "free /projects/d"}),
              events_from(mark));
    EXPECT_FALSE(test::exists(data() + "/projects/d"));
    EXPECT_EQ(1, fdb_children_count(obj("/projects/c")));
    EXPECT_EQ(2, fdb_children_count(obj("/projects")));
}

// A deleted folder or file leaves its path in one rename, into the staging area at the top of the
// data directory, outside every project, where the discard hook takes it after its objects' hooks,
// its files whole there; without the hook it is removed at once. Nothing is left
// beside the deleted object. While the objects leave memory their files are still in place, for
// the hooks that rewrite documents.
TEST_F(Fdb, DeleteMovesIntoTheStagingAreaForTheDiscardHook) {
    static std::vector<std::string> discarded;
    static std::string root;
    static int missing = 0;
    root = data();
    missing = 0;
    fdb_on_deleted = [](fdb_store *, fdb_obj *o) {
        record("deleted", o);
        if (!test::exists(root + o->path)) missing++;
    };
    struct Case {
        const char *what;
        const char *path;
        bool hook;
        const char *inside;  // a file of the staged tree, "" for a file itself
    };
    const Case cases[] = {
        {"folder, hook set", "/projects/a", true, "/n2/f.x"},
        {"folder, no hook", "/projects/b", false, nullptr},
        {"file, hook set", "/projects/c/f.x", true, ""},
    };
    make({"projects/a/n1/@prop.json", "projects/a/n2/f.x", "projects/b/n1/@prop.json",
          "projects/c/f.x"});
    open();
    const std::string stage = data() + "/" FDB_STAGE_NAME;
    EXPECT_EQ(stage, db_.stage);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        discarded.clear();
        missing = 0;
        auto hook = [](fdb_store *, const char *staged) {
            g_events.push_back("discard");
            discarded.push_back(staged);
        };
        fdb_on_discard = c.hook ? +hook : nullptr;
        const size_t mark = g_events.size();
        ASSERT_EQ(0, fdb_delete_obj(&db_, c.path));
        fdb_on_discard = nullptr;
        EXPECT_FALSE(test::exists(data() + c.path));
        EXPECT_FALSE(fdb_obj_exists(&db_, c.path));
        EXPECT_EQ(0, missing);
        forget_all();
        const std::vector<std::string> hooks = hooks_from(mark), frees = frees_from(mark);
        ASSERT_FALSE(hooks.empty());
        EXPECT_EQ(c.hook ? "discard" : "deleted " + std::string(c.path), hooks.back());
        ASSERT_FALSE(frees.empty());
        EXPECT_EQ("free " + std::string(c.path), frees.back());
        const std::string parent = data() + fdb_parent_path(c.path);
        for (const auto &e : std::filesystem::directory_iterator(parent))
            EXPECT_NE('.', e.path().filename().string()[0]) << e.path();
        if (!c.hook) {
            EXPECT_TRUE(std::filesystem::is_empty(stage));
            continue;
        }
        ASSERT_EQ(1u, discarded.size());
        EXPECT_EQ(stage + "/", discarded[0].substr(0, stage.size() + 1));
        EXPECT_TRUE(file_is_temp_name(fdb_name(discarded[0].c_str()))) << discarded[0];
        EXPECT_EQ("content of " + std::string(c.path + 1) + c.inside,
                  tmp_.read_file(discarded[0].substr(tmp_.path().size() + 1) + c.inside));
        ASSERT_EQ(0, system(("rm -rf '" + discarded[0] + "'").c_str()));
    }
}

// A deleted or replaced tree is out of sight at once, though its objects leave memory over later
// steps: no lookup, walk or taken path finds any of them meanwhile, and a new object at the same
// path reads its own documents, never those the old tree left in the cache, which the steps then
// drop without touching the new ones. Each release here outlasts the step's budget, so every step
// releases one object. A stop in the middle releases the rest.
TEST_F(Fdb, ATreeOutOfTheTreeIsFoundByNothingWhileItLeavesMemory) {
    const char *const kOld[] = {"/projects/p", "/projects/p/a", "/projects/p/a/b", "/projects/p/c"};
    struct Case {
        const char *what;
        bool replace;  // fdb_exchange_obj with a staged tree, else fdb_delete_obj and a new one
    };
    for (const Case c : {Case{"deleted", false}, Case{"replaced", true}}) {
        SCOPED_TRACE(c.what);
        make({"projects/p/@prop.json", "projects/p/a/@prop.json", "projects/p/a/b/@prop.json",
              "projects/p/c/@prop.json", "projects/q/"});
        open();
        for (const char *path : kOld)
            EXPECT_EQ("content of " + std::string(path + 1) + "/@prop.json",
                      read(path, "@prop.json"));
        fdb_on_free = [](fdb_store *, fdb_obj *o) {
            record("free", o);
            usleep(20000);
        };
        const size_t mark = g_events.size();
        if (c.replace) {
            make({"staged/@prop.json", "staged/n/@prop.json"});
            ASSERT_EQ(0, fdb_exchange_obj(&db_, "/projects/p", (data() + "/staged").c_str()));
        } else {
            ASSERT_EQ(0, fdb_delete_obj(&db_, "/projects/p"));
            const fdb_doc_init doc = {"@prop.json", "new", 0};
            ASSERT_EQ(0, fdb_create_dir_whole(&db_, "/projects/p", &doc, 1, nullptr));
        }
        const std::string fresh = c.replace ? "content of staged/@prop.json" : "new";
        auto frees = [&] {
            int n = 0;
            for (const std::string &e : events_from(mark)) n += e.rfind("free ", 0) == 0;
            return n;
        };
        EXPECT_EQ(1, frees());
        ASSERT_NE(nullptr, db_.forgets);
        for (size_t i = 1; i < std::size(kOld); i++) {
            EXPECT_EQ(nullptr, obj(kOld[i])) << kOld[i];
            EXPECT_FALSE(fdb_path_taken(&db_, kOld[i])) << kOld[i];
        }
        vec all;
        vec_init(&all, sizeof(fdb_obj *), 8);
        fdb_scan_children(&all, obj("/projects"));
        std::set<std::string> walked;
        for (int32_t i = 0; i < all.count; i++)
            walked.insert(reinterpret_cast<fdb_obj **>(all.data)[i]->path);
        vec_free(&all);
        std::set<std::string> now = {"/projects/p", "/projects/q"};
        if (c.replace) now.insert("/projects/p/n");
        EXPECT_EQ(now, walked);
        EXPECT_EQ(fresh, read("/projects/p", "@prop.json"));
        while (fdb_forget_step(&db_, 0) != 0) {
        }
        EXPECT_EQ(int(std::size(kOld)), frees());
        const std::string file = data() + "/projects/p/@prop.json";
        EXPECT_NE(nullptr, text_map_get(&db_.docs, file.c_str())) << "the new document kept";
        EXPECT_EQ(fresh, read("/projects/p", "@prop.json"));

        // A stop with a tree still in memory.
        const size_t before = g_events.size();
        ASSERT_EQ(0, fdb_delete_obj(&db_, "/projects/p"));
        fdb_free(&db_);
        open_ = false;
        int freed_p = 0;
        for (size_t i = before; i < g_events.size(); i++)
            freed_p += g_events[i].rfind("free /projects/p", 0) == 0;
        EXPECT_EQ(c.replace ? 2 : 1, freed_p);
        fdb_on_free = [](fdb_store *, fdb_obj *o) { record("free", o); };
        ASSERT_EQ(0, system(("rm -rf '" + data() + "'").c_str()));
    }
}

// Every entry below dir whose name begins with a dot, the staging area aside (not what it holds):
// what a job staged or moved aside.
std::vector<std::string> hidden_below(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name[0] == '.' && name != FDB_STAGE_NAME) out.push_back(it->path());
    }
    return out;
}

// A copy over several calls has the source's shape of its start and keeps it: nobody sees it
// before its commit while its path is taken, each object gets its copied hook with its source,
// the deepest first, and the copy stands whole at its path after. Meanwhile the copy holds its
// source and its target: every change of their shape between two steps (of the source, of an
// object in it, of the folders above either) is refused and changes nothing.
TEST_F(Fdb, ASliceBySliceCopyIsSeenWholeOrNotAtAll) {
    make({"projects/s/@prop.json", "projects/s/a/@prop.json", "projects/s/a/f.x",
          "projects/s/b/@prop.json", "projects/s/c/g.x", "projects/d/t/@prop.json",
          "projects/q/@prop.json"});
    open();
    struct Change {
        const char *what;
        std::function<int()> change;
    };
    const Change changes[] = {
        {"delete the source", [&] { return fdb_delete_obj(&db_, "/projects/s"); }},
        {"delete a child", [&] { return fdb_delete_obj(&db_, "/projects/s/b"); }},
        {"move the source", [&] { return fdb_move_obj(&db_, "/projects/s", "/projects/q/s"); }},
        {"rename the source", [&] { return fdb_move_obj(&db_, "/projects/s", "/projects/s2"); }},
        {"rename a child", [&] { return fdb_move_obj(&db_, "/projects/s/a", "/projects/s/a2"); }},
        {"move a child out", [&] { return fdb_move_obj(&db_, "/projects/s/c", "/projects/q/c"); }},
        {"move into the source",
         [&] { return fdb_move_obj(&db_, "/projects/q", "/projects/s/q"); }},
        {"create in the source", [&] { return fdb_create_dir(&db_, "/projects/s/e"); }},
        {"delete the target's parent", [&] { return fdb_delete_obj(&db_, "/projects/d/t"); }},
        {"move the target's parent",
         [&] { return fdb_move_obj(&db_, "/projects/d/t", "/projects/q/t"); }},
        {"rename a folder above the target",
         [&] { return fdb_move_obj(&db_, "/projects/d", "/projects/d2"); }},
        {"delete a folder above the target", [&] { return fdb_delete_obj(&db_, "/projects/d"); }},
    };
    fdb_copy_job *job = nullptr;
    ASSERT_EQ(0, fdb_copy_begin(&db_, "/projects/s", "/projects/d/t/u", &job));
    const std::set<std::string> was = names_of(&db_.objs);
    const size_t mark = g_events.size();
    size_t steps = 0;
    while (fdb_copy_step(&db_, job, 0) != 0) {
        EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/d/t/u"));
        EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/d/t/u/a"));
        EXPECT_EQ(1, fdb_path_taken(&db_, "/projects/d/t/u/a"));
        EXPECT_EQ(FDB_ERROR_OBJ_EXISTS, fdb_create_dir(&db_, "/projects/d/t/u"));
        if (steps < std::size(changes)) {
            SCOPED_TRACE(changes[steps].what);
            EXPECT_EQ(FDB_ERROR_OBJ_HELD, changes[steps].change());
            EXPECT_EQ(was, names_of(&db_.objs));
        }
        steps++;
    }
    EXPECT_GT(steps, 3u);
    for (size_t i = steps; i < std::size(changes); i++) {
        SCOPED_TRACE(changes[i].what);
        EXPECT_EQ(FDB_ERROR_OBJ_HELD, changes[i].change());
    }
    EXPECT_EQ(0, fdb_copy_held(&db_, job));
    ASSERT_EQ(0, fdb_copy_commit(&db_, job));
    std::vector<std::string> copied;
    for (const std::string &e : events_from(mark))
        if (e.rfind("copied ", 0) == 0) copied.push_back(e);
    EXPECT_EQ(6u, copied.size());
    EXPECT_LT(index_of(copied, "copied /projects/d/t/u/a/f.x /projects/s/a/f.x"),
              index_of(copied, "copied /projects/d/t/u/a /projects/s/a"));
    EXPECT_EQ("copied /projects/d/t/u /projects/s", copied.back());
    EXPECT_EQ((std::set<std::string>{"a", "b", "c"}), names_of(obj("/projects/d/t/u")->children));
    EXPECT_EQ("content of projects/s/a/f.x", disk("/projects/d/t/u/a/f.x"));
    EXPECT_EQ("content of projects/s/@prop.json", read("/projects/d/t/u", "@prop.json"));
    EXPECT_TRUE(hidden_below(tmp_.path()).empty())
        << testing::PrintToString(hidden_below(tmp_.path()));
    // Given back: the same changes go through now.
    EXPECT_EQ(0, fdb_held(&db_, "/projects"));
    EXPECT_EQ(0, fdb_move_obj(&db_, "/projects/d", "/projects/d2"));
    EXPECT_EQ(0, fdb_delete_obj(&db_, "/projects/s/b"));

    struct Case {
        const char *what, *from, *to;
        int code;
    };
    ASSERT_EQ(0, fdb_copy_begin(&db_, "/projects/d2/t/u", "/projects/w", &job));
    const Case refused[] = {
        {"into itself", "/projects/s", "/projects/s/x", FDB_ERROR_DST_PATH_RECURSIVE},
        {"no source", "/projects/none", "/projects/x", FDB_ERROR_OBJ_NOT_FOUND},
        {"onto an object", "/projects/s", "/projects/q", FDB_ERROR_OBJ_EXISTS},
        {"onto a copy under way", "/projects/s", "/projects/w", FDB_ERROR_OBJ_EXISTS},
        {"into a copy's source", "/projects/s", "/projects/d2/t/u/x", FDB_ERROR_OBJ_HELD},
        {"no parent", "/projects/s", "/projects/none/x", FDB_ERROR_DST_PATH_NOT_EXISTS},
    };
    for (const Case &c : refused) {
        fdb_copy_job *other = nullptr;
        EXPECT_EQ(c.code, fdb_copy_begin(&db_, c.from, c.to, &other)) << c.what;
        EXPECT_EQ(nullptr, other) << c.what;
    }
    // Two copies of one source at once, each holding it.
    fdb_copy_job *second = nullptr;
    ASSERT_EQ(0, fdb_copy_begin(&db_, "/projects/d2/t/u", "/projects/w2", &second));
    fdb_copy_cancel(&db_, job, 1);
    EXPECT_EQ(FDB_ERROR_OBJ_HELD, fdb_delete_obj(&db_, "/projects/d2/t/u"));
    ASSERT_EQ(0, fdb_copy_commit(&db_, second));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/w"));
    EXPECT_FALSE(test::exists(data() + "/projects/w"));
    EXPECT_TRUE(fdb_obj_exists(&db_, "/projects/w2/a/f.x"));
    EXPECT_EQ(0, fdb_held(&db_, "/projects"));
    EXPECT_TRUE(hidden_below(tmp_.path()).empty())
        << testing::PrintToString(hidden_below(tmp_.path()));
}

// A copy is whole or refused: an object of its source removed behind the database's back (its
// shape is held against the database's own changes) fails the commit, and so does a hold put on
// the target's tree meanwhile, which the caller can see coming; either leaves nothing staged.
TEST_F(Fdb, ASliceBySliceCopyThatCannotBeWholeLeavesNothing) {
    struct Case {
        const char *what;
        const char *removed;  // below the data folder, removed between two steps; null: none
        const char *held;     // held between two steps; null: none
        int code;
    };
    const Case cases[] = {
        {"a child gone", "projects/s/b", nullptr, FDB_ERROR_OBJ_NOT_FOUND},
        {"a file gone", "projects/s/c/g.x", nullptr, FDB_ERROR_OBJ_NOT_FOUND},
        {"the source gone", "projects/s", nullptr, FDB_ERROR_OBJ_NOT_FOUND},
        {"the target's parent held", nullptr, "/projects/d", FDB_ERROR_OBJ_HELD},
        {"the target held from above", nullptr, "/projects", FDB_ERROR_OBJ_HELD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, system(("rm -rf '" + data() + "'").c_str()));
        make({"projects/s/@prop.json", "projects/s/a/@prop.json", "projects/s/a/f.x",
              "projects/s/b/@prop.json", "projects/s/c/g.x", "projects/d/@prop.json"});
        open();
        fdb_copy_job *job = nullptr;
        ASSERT_EQ(0, fdb_copy_begin(&db_, "/projects/s", "/projects/d/t", &job));
        EXPECT_EQ(1, fdb_copy_step(&db_, job, 0));
        if (c.removed != nullptr) {
            ASSERT_EQ(0, system(("rm -rf '" + data() + "/" + c.removed + "'").c_str()));
        }
        if (c.held != nullptr) {
            ASSERT_EQ(0, fdb_hold(&db_, c.held));
        }
        EXPECT_EQ(c.held != nullptr ? 1 : 0, fdb_copy_held(&db_, job));
        EXPECT_EQ(c.code, fdb_copy_commit(&db_, job));
        EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/d/t"));
        EXPECT_EQ(nullptr, db_.scans);
        EXPECT_FALSE(test::exists(data() + "/projects/d/t"));
        EXPECT_TRUE(hidden_below(tmp_.path()).empty())
            << testing::PrintToString(hidden_below(tmp_.path()));
        if (c.held != nullptr) fdb_release(&db_, c.held);
        EXPECT_EQ(0, fdb_held(&db_, "/projects/d/t"));
        fdb_free(&db_);
        open_ = false;
    }
}

// The hooks of a copy's steps make objects in the copy (a type's fill folders) though the copy
// holds its target, and though another hold comes onto the target's tree meanwhile: nobody sees
// the copy before its commit, which waits for that hold to go. Beside the copy that hold refuses.
TEST_F(Fdb, ACopysHooksMakeObjectsInItWhateverIsHeld) {
    make({"projects/s/@prop.json", "projects/s/a/@prop.json", "projects/d/@prop.json"});
    open();
    static std::vector<int> made;
    fdb_on_copied = [](fdb_store *db, fdb_obj *o, fdb_obj *) {
        made.push_back(fdb_create_dir(db, (std::string(o->path) + "/fill").c_str()));
    };
    for (const bool other_hold : {false, true}) {
        SCOPED_TRACE(other_hold ? "another hold above" : "the copy's own hold");
        made.clear();
        const std::string to = other_hold ? "/projects/d/c2" : "/projects/d/c1";
        fdb_copy_job *job = nullptr;
        ASSERT_EQ(0, fdb_copy_begin(&db_, "/projects/s", to.c_str(), &job));
        if (other_hold) {
            ASSERT_EQ(0, fdb_hold(&db_, "/projects/d"));
        }
        while (fdb_copy_step(&db_, job, 0) != 0) {
        }
        EXPECT_EQ(std::vector<int>(2, 0), made);
        if (other_hold) {
            EXPECT_EQ(FDB_ERROR_OBJ_HELD, fdb_create_dir(&db_, "/projects/d/beside"));
            EXPECT_EQ(1, fdb_copy_held(&db_, job));
            fdb_release(&db_, "/projects/d");
        }
        ASSERT_EQ(0, fdb_copy_commit(&db_, job));
        for (const std::string &fill : {to + "/fill", to + "/a/fill"}) {
            EXPECT_TRUE(fdb_obj_exists(&db_, fill.c_str())) << fill;
            EXPECT_TRUE(test::exists(data() + fill)) << fill;
        }
    }
}

// A copy takes the documents the scan found, a "@" folder whole with what it holds, and never
// reads through a link planted behind the database's back: one in a document's place is left
// out, as a read takes it for a missing document, and one in a file object's place is that
// object gone, which fails the copy. Nothing from outside the data folder comes into the copy.
TEST_F(Fdb, ACopyTakesTheDocumentsTheScanFound) {
    struct Case {
        const char *what;
        const char *linked;  // below the source, made a link out of the tree after the start
        int code;
    };
    const Case cases[] = {
        {"as found", nullptr, 0},
        {"a link in a document's place", "@prop.json", 0},
        {"a link in a file's place", "a/f.x", FDB_ERROR_OBJ_NOT_FOUND},
    };
    ASSERT_EQ(0, mkdir((tmp_.path() + "/outside").c_str(), 0700));
    tmp_.write_file("outside/secret", "secret");
    ASSERT_EQ("secret", tmp_.read_file("outside/secret"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, system(("rm -rf '" + data() + "'").c_str()));
        make({"projects/s/@prop.json", "projects/s/@att/x.bin", "projects/s/a/f.x"});
        open();
        if (c.linked != nullptr) {
            const std::string at = data() + "/projects/s/" + c.linked;
            ASSERT_EQ(0, unlink(at.c_str()));
            ASSERT_EQ(0, symlink((tmp_.path() + "/outside/secret").c_str(), at.c_str()));
        }
        EXPECT_EQ(c.code, test::whole_copy(&db_, "/projects/s", "/projects/c"));
        EXPECT_EQ(c.code == 0, fdb_obj_exists(&db_, "/projects/c"));
        if (c.code == 0) {
            EXPECT_EQ("content of projects/s/@att/x.bin", disk("/projects/c/@att/x.bin"));
            EXPECT_EQ("content of projects/s/a/f.x", disk("/projects/c/a/f.x"));
            EXPECT_EQ(c.linked == nullptr, test::exists(data() + "/projects/c/@prop.json"));
        }
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(data(), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file() || it->is_symlink()) continue;
            const std::string file = it->path().string().substr(tmp_.path().size() + 1);
            EXPECT_NE("secret", tmp_.read_file(file)) << file;
        }
        EXPECT_TRUE(hidden_below(tmp_.path()).empty())
            << testing::PrintToString(hidden_below(tmp_.path()));
        fdb_free(&db_);
        open_ = false;
    }
}

// Everything staged lies in the staging area at the top of the data directory, never beside its
// target: what a crash left in the tree moves there at the start (and what lies there already
// stays), a copy is built there between its steps and leaves it with its commit, and a tree made
// whole passes through it, leaving nothing there when a step fails. The area is no object.
TEST_F(Fdb, StagedTreesLieInTheStagingAreaOutsideTheTree) {
    make({"projects/s/@prop.json", "projects/s/a/@prop.json",
          "projects/old/" FILE_TEMP_PREFIX "abc123/@prop.json", "users/" FILE_TEMP_PREFIX "Zz0000",
          FDB_STAGE_NAME "/" FILE_TEMP_PREFIX "left00/x"});
    open();
    const std::string stage = data() + "/" FDB_STAGE_NAME;
    // The hidden entries outside the area, and the entries of the area.
    auto beside = [&] {
        std::vector<std::string> out;
        for (auto e = std::filesystem::recursive_directory_iterator(data());
             e != std::filesystem::recursive_directory_iterator(); ++e) {
            if (e->path() == stage) {
                e.disable_recursion_pending();
                continue;
            }
            if (e->path().filename().string()[0] == '.') out.push_back(e->path());
        }
        return out;
    };
    auto staged = [&] {
        return size_t(std::distance(std::filesystem::directory_iterator(stage),
                                    std::filesystem::directory_iterator()));
    };
    EXPECT_EQ(std::vector<std::string>{}, beside());
    EXPECT_EQ(3u, staged());
    EXPECT_TRUE(test::exists(stage + "/" FILE_TEMP_PREFIX "left00/x"));
    EXPECT_EQ((std::set<std::string>{"projects", "users"}), names_of(obj("/")->children));

    fdb_copy_job *job = nullptr;
    ASSERT_EQ(0, fdb_copy_begin(&db_, "/projects/s", "/projects/t", &job));
    while (fdb_copy_step(&db_, job, 0) != 0) {
        EXPECT_EQ(std::vector<std::string>{}, beside());
        EXPECT_EQ(4u, staged());
    }
    ASSERT_EQ(0, fdb_copy_commit(&db_, job));
    EXPECT_EQ("content of projects/s/a/@prop.json", disk("/projects/t/a/@prop.json"));
    EXPECT_EQ(3u, staged());

    const fdb_doc_init docs[] = {{"@prop.json", "{}", 0}};
    const char *const folders[] = {"sessions", nullptr};
    for (const char *failing : {"rename", ""}) {
        SCOPED_TRACE(failing);
        static std::string step;
        step = failing;
        file_on_step = [](const char *s) { return step == s ? EIO : 0; };
        EXPECT_EQ(*failing ? EIO : 0, fdb_create_dir_whole(&db_, "/users/ann", docs, 1, folders));
        file_on_step = nullptr;
        EXPECT_EQ(*failing == 0, fdb_obj_exists(&db_, "/users/ann/sessions") != 0);
        EXPECT_EQ(std::vector<std::string>{}, beside());
        EXPECT_EQ(3u, staged());
    }
}

// A staged tree takes an object's place in one step, as a tree found at the start: the old
// subtree leaves memory without deletion hooks and its cached documents go; the same call puts it
// back, a missing side is simply filled or emptied, and a failed exchange changes nothing.
TEST_F(Fdb, ExchangeBringsAStagedTreeInAndPutsTheOldBack) {
    const std::string staged_name = "projects/" FILE_TEMP_PREFIX "abc123";
    make({"projects/p/@prop.json", "projects/p/n1/@prop.json"});
    open();
    // Staged after the start, which moves what a crash left under such names away.
    make({staged_name + "/@prop.json", staged_name + "/n2/@prop.json"});
    const std::string staged = data() + "/" + staged_name;
    EXPECT_FALSE(fdb_obj_exists(&db_, ("/" + staged_name).c_str()));
    EXPECT_EQ("content of projects/p/@prop.json", read("/projects/p", "@prop.json"));

    size_t mark = g_events.size();
    ASSERT_EQ(0, fdb_exchange_obj(&db_, "/projects/p", staged.c_str()));
    forget_all();
    EXPECT_EQ((std::vector<std::string>{"scan /projects/p", "scan /projects/p/n2",
                                        "inited /projects/p/n2", "inited /projects/p",
                                        "committed /projects/p"}),
              hooks_from(mark));
    EXPECT_EQ((std::vector<std::string>{"free /projects/p/n1", "free /projects/p"}),
              frees_from(mark));
    EXPECT_EQ("content of " + staged_name + "/@prop.json", read("/projects/p", "@prop.json"));
    EXPECT_TRUE(fdb_obj_exists(&db_, "/projects/p/n2"));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/p/n1"));
    EXPECT_EQ(obj("/projects"), obj("/projects/p")->parent);
    EXPECT_EQ("content of projects/p/n1/@prop.json",
              tmp_.read_file("data/" + staged_name + "/n1/@prop.json"));

    file_on_step = [](const char *step) { return strcmp(step, "exchange") == 0 ? EIO : 0; };
    EXPECT_EQ(EIO, fdb_exchange_obj(&db_, "/projects/p", staged.c_str()));
    file_on_step = nullptr;
    EXPECT_TRUE(fdb_obj_exists(&db_, "/projects/p/n2"));

    ASSERT_EQ(0, fdb_exchange_obj(&db_, "/projects/p", staged.c_str()));
    EXPECT_EQ("content of projects/p/@prop.json", read("/projects/p", "@prop.json"));
    EXPECT_TRUE(fdb_obj_exists(&db_, "/projects/p/n1"));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/p/n2"));

    // Nothing at the path: the staged tree comes in, and goes back out.
    ASSERT_EQ(0, fdb_exchange_obj(&db_, "/projects/q", staged.c_str()));
    EXPECT_TRUE(fdb_obj_exists(&db_, "/projects/q/n2"));
    EXPECT_FALSE(test::exists(staged));
    ASSERT_EQ(0, fdb_exchange_obj(&db_, "/projects/q", staged.c_str()));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/q"));
    EXPECT_TRUE(test::exists(staged + "/n2"));
    EXPECT_EQ(1, fdb_children_count(obj("/projects")));
    EXPECT_EQ(FDB_ERROR_OBJ_PATH, fdb_exchange_obj(&db_, "/", staged.c_str()));
    EXPECT_EQ(FDB_ERROR_DST_PATH_NOT_EXISTS, fdb_exchange_obj(&db_, "/x/y", staged.c_str()));
}

TEST_F(Fdb, ErrorCodes) {
    make({"projects/f.txt", "projects/dir/@prop.json", "projects/dir/@other"});
    open();
    EXPECT_STREQ("FDB_ERROR_OBJ_TYPE", errstr(FDB_ERROR_OBJ_TYPE));
    struct Case {
        const char *what;
        std::function<int()> op;
        int want;
    };
    auto rd = [&](const char *path, const char *name) {
        const char *c;
        int64_t n;
        return fdb_read_doc(&db_, obj(path), name, &c, &n);
    };
    const Case cases[] = {
        {"read: no name", [&] { return rd("/projects/dir", nullptr); }, FDB_ERROR_DOC_FILE_NAME},
        {"read: no @", [&] { return rd("/projects/dir", "prop.json"); }, FDB_ERROR_DOC_FILE_NAME},
        {"read: slash", [&] { return rd("/projects/dir", "@a/b"); }, FDB_ERROR_DOC_FILE_NAME},
        {"read: file doc", [&] { return rd("/projects/f.txt", "@prop.json"); },
         FDB_ERROR_DOC_FILE_NAME},
        {"write: file doc", [&] { return write("/projects/f.txt", "@x", "1"); },
         FDB_ERROR_DOC_FILE_NAME},
        {"create: no parent", [&] { return fdb_create_dir(&db_, "/projects/none/x"); },
         FDB_ERROR_DST_PATH_NOT_EXISTS},
        {"move: no parent", [&] { return fdb_move_obj(&db_, "/projects/dir", "/x/y"); },
         FDB_ERROR_DST_PATH_NOT_EXISTS},
        {"create: parent file", [&] { return fdb_create_file(&db_, "/projects/f.txt/x"); },
         FDB_ERROR_DST_PATH_NOT_A_DIR},
        {"copy: parent file",
         [&] { return test::whole_copy(&db_, "/projects/dir", "/projects/f.txt/d"); },
         FDB_ERROR_DST_PATH_NOT_A_DIR},
        {"create: exists", [&] { return fdb_create_dir(&db_, "/projects/dir"); },
         FDB_ERROR_OBJ_EXISTS},
        {"move: onto itself", [&] { return fdb_move_obj(&db_, "/projects/dir", "/projects/dir"); },
         FDB_ERROR_OBJ_EXISTS},
        {"copy: onto object",
         [&] { return test::whole_copy(&db_, "/projects/dir", "/projects/f.txt"); },
         FDB_ERROR_OBJ_EXISTS},
        {"move: no path", [&] { return fdb_move_obj(&db_, nullptr, "/projects/x"); },
         FDB_ERROR_OBJ_PATH},
        {"delete: root", [&] { return fdb_delete_obj(&db_, "/"); }, FDB_ERROR_OBJ_PATH},
        {"delete: none", [&] { return fdb_delete_obj(&db_, "/projects/none"); },
         FDB_ERROR_OBJ_NOT_FOUND},
        {"copy: none", [&] { return test::whole_copy(&db_, "/projects/none", "/projects/y"); },
         FDB_ERROR_OBJ_NOT_FOUND},
        {"write: no object", [&] { return write("/projects/none", "@prop.json", "{}"); },
         FDB_ERROR_OBJ_NOT_FOUND},
        {"read: not in set", [&] { return rd("/projects/dir", "@missing"); },
         FDB_ERROR_DOC_NOT_FOUND},
        {"move: into itself", [&] { return fdb_move_obj(&db_, "/projects", "/projects/dir/p"); },
         FDB_ERROR_DST_PATH_RECURSIVE},
        {"copy: into itself",
         [&] { return test::whole_copy(&db_, "/projects/dir", "/projects/dir/c"); },
         FDB_ERROR_DST_PATH_RECURSIVE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(errstr(c.want), errstr(c.op()));
    }
    EXPECT_EQ("content of projects/dir/@other", read("/projects/dir", "@other"));
}

TEST_F(Fdb, HostilePathsAreRefusedNeverCut) {
    // A chain of folders that leaves room for one last name of r bytes, so that root + path
    // just fills the path buffer; one byte more must be refused, not cut.
    std::string chain = "/projects/p";
    while (data().size() + chain.size() + 201 + 100 < FDB_PATH_MAX)
        chain += "/" + std::string(200, 'x');
    const size_t r = FDB_PATH_MAX - 1 - data().size() - chain.size() - 1;
    const std::string longest = chain + "/" + std::string(r, 'y');
    const std::string too_long = longest + "y";
    make({chain.substr(1) + "/", "users/u/"});
    const std::string outside = tmp_.path() + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    ASSERT_EQ(0, symlink((outside + "/planted").c_str(), (data() + "/projects/p/trap").c_str()));
    tmp_.write_file("outside/prop", "outside");
    ASSERT_EQ(0, symlink((outside + "/prop").c_str(), (data() + "/users/u/@prop.json").c_str()));
    tmp_.write_file("data/projects/p/@prop.json", "{}");
    open();
    const char *bad[] = {"projects/x",         "",
                         "/projects/../users", "/projects/p/..",
                         "/projects/./p",      "/projects/.x",
                         "/projects//x",       "/projects/p/",
                         "/projects/@x",       "/projects/x.",
                         "/projects/a..b",     too_long.c_str()};
    for (const char *path : bad) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FDB_ERROR_OBJ_PATH, fdb_create_dir(&db_, path));
        EXPECT_EQ(FDB_ERROR_OBJ_PATH, fdb_create_file(&db_, path));
        EXPECT_EQ(FDB_ERROR_OBJ_PATH, test::whole_copy(&db_, "/users/u", path));
        EXPECT_EQ(FDB_ERROR_OBJ_PATH, fdb_move_obj(&db_, "/users/u", path));
        EXPECT_EQ(nullptr, fdb_scan(&db_, path, 0));
        EXPECT_EQ(nullptr, fdb_next_name(&db_, path));
    }
    EXPECT_EQ(0, fdb_create_dir(&db_, longest.c_str())) << "the longest path that fits";
    // A link left at the target is not followed out of the tree.
    EXPECT_EQ(ELOOP, fdb_create_file(&db_, "/projects/p/trap"));
    EXPECT_FALSE(test::exists(outside + "/planted"));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/p/trap"));
    // A link where a document stands is never read through, whether it was there at the scan or
    // planted after it.
    ASSERT_EQ(0, unlink((data() + "/projects/p/@prop.json").c_str()));
    ASSERT_EQ(0, symlink((outside + "/prop").c_str(), (data() + "/projects/p/@prop.json").c_str()));
    for (const char *path : {"/users/u", "/projects/p"}) {
        SCOPED_TRACE(path);
        const char *content = nullptr;
        int64_t size = -1;
        fdb_read_doc(&db_, fdb_get_obj(&db_, path), "@prop.json", &content, &size);
        EXPECT_EQ(nullptr, content);
        EXPECT_EQ(0, size);
    }
    // A document written where a link stands takes the link's place; the outside stays.
    EXPECT_EQ(0, fdb_write_doc(&db_, fdb_get_obj(&db_, "/users/u"), "@prop.json", "{}", 2));
    EXPECT_EQ("outside", tmp_.read_file("outside/prop"));
    EXPECT_EQ("{}", disk("/users/u/@prop.json"));
    struct stat st;
    ASSERT_EQ(0, lstat((data() + "/users/u/@prop.json").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Fdb, PathFunctionsAndNextName) {
    make({"projects/pump.node/", "projects/pump3.node/", "projects/pump12x.node/",
          "projects/valve/", "projects/x/pump5.node/", "projects/7.node/"});
    open();
    // Titles of 255 bytes fit fdb_title's buffer, longer ones do not; such names come from
    // outside (an import names its copy after its source).
    const std::string fits = "/projects/" + std::string(255, 'a');
    const std::string fits_next = fits + "1";
    const std::string too_long = "/projects/" + std::string(256, 'a') + ".node";
    struct Case {
        const char *path, *next;
    };
    const Case cases[] = {
        {"/projects/pump.node", "/projects/pump13.node"},
        {"/projects/valve", "/projects/valve1"},
        {"/projects/x/pump5.node", "/projects/x/pump6.node"},
        {"/projects/none/a.b", "/projects/none/a1.b"},
        {"/projects/42.node", "/projects/8.node"},  // digits only: the stem is empty
        {"/top", "/top1"},
        {fits.c_str(), fits_next.c_str()},
        {too_long.c_str(), "<null>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.next, test::text_or_null(fdb_next_name(&db_, c.path)));
    }
    EXPECT_EQ("<null>", test::text_or_null(fdb_title(too_long.c_str())));
    char *parent = fdb_parent_path_copy("/projects/p/q");
    fdb_parent_path("/other");  // the copy is the caller's, not the static buffer
    EXPECT_EQ("/projects/p", test::text_or_null(parent));
    free(parent);
    EXPECT_EQ("<null>", test::text_or_null(fdb_parent_path_copy("projects")));
    EXPECT_EQ("/projects", test::text_or_null(fdb_parent_path("/projects/p")));
    EXPECT_EQ("/", test::text_or_null(fdb_parent_path("/projects")));
    EXPECT_EQ("/", test::text_or_null(fdb_parent_path("/")));
    EXPECT_EQ("<null>", test::text_or_null(fdb_parent_path("projects")));
    EXPECT_EQ("pump.v1", test::text_or_null(fdb_title("/projects/pump.v1.node")));
    EXPECT_EQ("node", test::text_or_null(fdb_ext("/projects/pump.node")));
    EXPECT_EQ(data(), test::text_or_null(fdb_abs_path(&db_, "/")));
    EXPECT_EQ(data() + "/users", test::text_or_null(fdb_abs_path(&db_, "/users")));
}

TEST_F(Fdb, DocumentsThroughTheCache) {
    make({"projects/p/@prop.json", "projects/p/@empty", "projects/f.txt"});
    tmp_.write_file("data/projects/p/@empty", "");
    open();
    tmp_.write_file("data/projects/p/@later", "on disk, not scanned");
    int rc = 0;
    EXPECT_EQ("content of projects/p/@prop.json", read("/projects/p", "@prop.json"));
    tmp_.write_file("data/projects/p/@prop.json", "changed behind the back");
    EXPECT_EQ("content of projects/p/@prop.json", read("/projects/p", "@prop.json")) << "cached";
    EXPECT_EQ("<none>", read("/projects/p", "@empty", &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("<none>", read("/projects/p", "@later", &rc));
    EXPECT_EQ(FDB_ERROR_DOC_NOT_FOUND, rc);

    size_t mark = g_events.size();
    ASSERT_EQ(0, write("/projects/p", "@later", "written"));
    EXPECT_EQ(std::vector<std::string>{"write /projects/p @later"}, events_from(mark));
    EXPECT_EQ("written", read("/projects/p", "@later"));
    EXPECT_EQ("written", disk("/projects/p/@later"));
    ASSERT_EQ(0, fdb_write_doc(&db_, obj("/projects/p"), "@bytes", "abcdef", 3));
    EXPECT_EQ("abc", disk("/projects/p/@bytes"));

    ASSERT_EQ(0, fdb_write_doc(&db_, obj("/projects/p"), "@later", nullptr, 0));
    EXPECT_FALSE(test::exists(data() + "/projects/p/@later"));
    read("/projects/p", "@later", &rc);
    EXPECT_EQ(FDB_ERROR_DOC_NOT_FOUND, rc);

    EXPECT_EQ("content of projects/f.txt", read("/projects/f.txt", "@content"));
    ASSERT_EQ(0, write("/projects/f.txt", "@content", "new body"));
    EXPECT_EQ("new body", disk("/projects/f.txt"));
    EXPECT_EQ("new body", read("/projects/f.txt", "@content"));
}

// The cache's byte count is checked against the sizes it holds after every step, and which
// document was evicted shows in whether a change behind the cache's back is seen.
TEST_F(Fdb, CacheKeepsItsByteLimitFirstInFirstOut) {
    make({"projects/p/"});
    for (const char *n : {"@a", "@b", "@c", "@big"})
        tmp_.write_file(std::string("data/projects/p/") + n, "");
    tmp_.write_file("data/projects/p/@a", std::string(60, 'a'));
    tmp_.write_file("data/projects/p/@b", std::string(60, 'b'));
    tmp_.write_file("data/projects/p/@big", std::string(500, 'g'));
    open(100);
    auto sum = [&] {
        uint64_t n = 0;
        for (const fdb_doc *d = db_.head; d; d = d->next) n += uint64_t(d->size);
        return n;
    };
    read("/projects/p", "@a");
    read("/projects/p", "@b");
    EXPECT_EQ(60u, db_.cached);
    tmp_.write_file("data/projects/p/@a", "A");
    tmp_.write_file("data/projects/p/@b", "B");
    EXPECT_EQ("A", read("/projects/p", "@a")) << "the first was evicted";
    EXPECT_EQ("A", std::string(db_.tail->content));
    read("/projects/p", "@big");
    EXPECT_EQ(db_.head, db_.tail) << "one document over the limit stays alone";
    EXPECT_EQ(500u, db_.cached);

    std::mt19937 rng(7);
    const char *names[] = {"@a", "@b", "@c", "@big"};
    for (int step = 0; step < 300; step++) {
        const char *n = names[rng() % 4];
        switch (rng() % 3) {
            case 0:
                read("/projects/p", n);
                break;
            case 1:
                ASSERT_EQ(0, write("/projects/p", n, std::string(rng() % 80 + 1, 'w').c_str()));
                break;
            default:
                ASSERT_EQ(0, fdb_write_doc(&db_, obj("/projects/p"), n, nullptr, 0));
                ASSERT_EQ(0, write("/projects/p", n, "x"));
        }
        ASSERT_EQ(sum(), db_.cached) << "step " << step;
    }
}

TEST_F(Fdb, WriteThatFailsHalfWayKeepsTheOldDocument) {
    make({"projects/p/@prop.json"});
    open();
    EXPECT_EQ("content of projects/p/@prop.json", read("/projects/p", "@prop.json"));
    {
        test::FileSizeLimit cap(8);
        EXPECT_EQ(EFBIG, write("/projects/p", "@prop.json", "a document longer than eight bytes"));
        EXPECT_EQ(EFBIG, write("/projects/p", "@new.json", "another long document"));
    }
    EXPECT_EQ("content of projects/p/@prop.json", disk("/projects/p/@prop.json"));
    EXPECT_EQ("content of projects/p/@prop.json", read("/projects/p", "@prop.json"));
    EXPECT_EQ(std::set<std::string>{"@prop.json"}, names_of(obj("/projects/p")->docs));
    int rc = 0;
    read("/projects/p", "@new.json", &rc);
    EXPECT_EQ(FDB_ERROR_DOC_NOT_FOUND, rc);
}

// An unsynced write is the same write, document set, cache and hook included, without a sync.
TEST_F(Fdb, AnUnsyncedWriteReplacesWholeWithoutASync) {
    make({"users/a.user/sessions/", "users/a.user/sessions/t.session"});
    open();
    static std::vector<std::string> steps;
    steps.clear();
    file_on_step = [](const char *step) {
        steps.push_back(step);
        return 0;
    };
    const size_t mark = g_events.size();
    const int file_rc = fdb_write_doc_ex(&db_, obj("/users/a.user/sessions/t.session"), "@content",
                                         "{\"active\":1}", 0, FDB_WRITE_UNSYNCED);
    const int doc_rc =
        fdb_write_doc_ex(&db_, obj("/users/a.user"), "@new.json", "{}", 0, FDB_WRITE_UNSYNCED);
    file_on_step = nullptr;
    ASSERT_EQ(0, file_rc);
    ASSERT_EQ(0, doc_rc);
    EXPECT_EQ((std::vector<std::string>{"temp", "write", "rename", "temp", "write", "rename"}),
              steps);
    EXPECT_EQ((std::vector<std::string>{"write /users/a.user/sessions/t.session @content",
                                        "write /users/a.user @new.json"}),
              events_from(mark));
    EXPECT_EQ("{\"active\":1}", disk("/users/a.user/sessions/t.session"));
    EXPECT_EQ("{\"active\":1}", read("/users/a.user/sessions/t.session", "@content"));
    EXPECT_EQ("{}", read("/users/a.user", "@new.json"));
    {
        test::FileSizeLimit cap(4);
        EXPECT_EQ(EFBIG, fdb_write_doc_ex(&db_, obj("/users/a.user/sessions/t.session"), "@content",
                                          "{\"active\":2}", 0, FDB_WRITE_UNSYNCED));
    }
    EXPECT_EQ("{\"active\":1}", disk("/users/a.user/sessions/t.session"));
}

// A tree scanned a slice at a time: its own hooks see it at its path (documents read at the staged
// place), nobody else sees it until the commit, its path is taken meanwhile, and the commit makes
// it whole at once with the documents cached during the slices.
// While a tree is held its shape stays: every change at, below or above it is refused and
// changes nothing, while documents are written and other trees change freely. Holds are counted,
// and once the last is given back the same changes go through.
TEST_F(Fdb, AHeldTreeKeepsItsShape) {
    make({"projects/p/@prop.json", "projects/p/n/a/@prop.json", "projects/p/m/@prop.json",
          "projects/q/b/@prop.json", "projects/" FILE_TEMP_PREFIX "s1/@prop.json"});
    open();
    const std::string staged = data() + "/projects/" FILE_TEMP_PREFIX "s1";
    struct Case {
        const char *name;
        std::function<int()> change;
        bool held;  // refused while "/projects/p/n" is held
    };
    fdb_scan_job *job = nullptr;
    const Case cases[] = {
        {"create below", [&] { return fdb_create_dir(&db_, "/projects/p/n/c"); }, true},
        {"create a file below", [&] { return fdb_create_file(&db_, "/projects/p/n/a/f"); }, true},
        {"delete below", [&] { return fdb_delete_obj(&db_, "/projects/p/n/a"); }, true},
        {"delete above", [&] { return fdb_delete_obj(&db_, "/projects/p"); }, true},
        {"move out", [&] { return fdb_move_obj(&db_, "/projects/p/n/a", "/projects/p/a"); }, true},
        {"move in", [&] { return fdb_move_obj(&db_, "/projects/p/m", "/projects/p/n/m"); }, true},
        {"rename", [&] { return fdb_move_obj(&db_, "/projects/p/n", "/projects/p/n2"); }, true},
        {"move above", [&] { return fdb_move_obj(&db_, "/projects/p", "/projects/p3"); }, true},
        {"copy in", [&] { return test::whole_copy(&db_, "/projects/q/b", "/projects/p/n/b"); },
         true},
        {"scan in",
         [&] { return fdb_scan_begin(&db_, "/projects/p/n/s", staged.c_str(), 0, &job); }, true},
        {"exchange", [&] { return fdb_exchange_obj(&db_, "/projects/p/n", staged.c_str()); }, true},
        {"copy out", [&] { return test::whole_copy(&db_, "/projects/p/n/a", "/projects/q/a"); },
         false},
        {"beside", [&] { return fdb_move_obj(&db_, "/projects/q/b", "/projects/p/b"); }, false},
    };
    ASSERT_EQ(0, fdb_hold(&db_, "/projects/p/n"));
    ASSERT_EQ(0, fdb_hold(&db_, "/projects/p/n"));
    EXPECT_EQ(FDB_ERROR_OBJ_PATH, fdb_hold(&db_, "/projects/../x"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> was = names_of(&db_.objs);
        const int rc = c.change();
        EXPECT_EQ(c.held ? int(FDB_ERROR_OBJ_HELD) : 0, rc);
        if (c.held) {
            EXPECT_EQ(was, names_of(&db_.objs));
        }
    }
    EXPECT_EQ(nullptr, job);
    EXPECT_TRUE(test::exists(staged));
    EXPECT_EQ(0, write("/projects/p/n/a", "@prop.json", "written"));
    EXPECT_EQ(1, fdb_held(&db_, "/projects"));
    EXPECT_EQ(0, fdb_held(&db_, "/projects/q"));

    // A scan begun before the hold does not come in while it lasts.
    fdb_release(&db_, "/projects/p/n");
    fdb_release(&db_, "/projects/p/n");
    ASSERT_EQ(0, fdb_scan_begin(&db_, "/projects/p/n/s", staged.c_str(), 0, &job));
    ASSERT_EQ(0, fdb_hold(&db_, "/projects/p"));
    EXPECT_EQ(FDB_ERROR_OBJ_HELD, fdb_scan_commit(&db_, job));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/p/n/s"));
    fdb_release(&db_, "/projects/p");
    EXPECT_EQ(0, fdb_held(&db_, "/projects/p/n"));
    EXPECT_EQ(0, fdb_create_dir(&db_, "/projects/p/n/c"));
    EXPECT_EQ(0, fdb_move_obj(&db_, "/projects/p/m", "/projects/p/n/m"));
    EXPECT_EQ(0, fdb_move_obj(&db_, "/projects/p/n", "/projects/p/n2"));
    EXPECT_EQ(0, fdb_delete_obj(&db_, "/projects/p"));
}

TEST_F(Fdb, ASliceBySliceScanIsSeenWholeOrNotAtAll) {
    make({"projects/p/@prop.json", "projects/p/old/@prop.json"});
    open();
    const std::string name = "projects/" FILE_TEMP_PREFIX "abc123";
    make({name + "/@prop.json", name + "/a/@prop.json", name + "/a/b/@x", name + "/c"});
    const std::string staged = data() + "/" + name;
    static fdb_store *db;
    static std::vector<std::string> seen;
    db = &db_;
    seen.clear();
    fdb_on_created = [](fdb_store *, fdb_obj *o) {
        record("created", o);
        const char *content = nullptr;
        int64_t size = 0;
        if (o->children != nullptr && fdb_get_obj(db, o->path) == o &&
            fdb_read_doc(db, o, "@prop.json", &content, &size) == 0 && content != nullptr)
            seen.push_back(std::string(o->path) + ": " + content);
    };

    fdb_scan_job *job = nullptr;
    ASSERT_EQ(0, fdb_scan_begin(&db_, "/projects/q7", staged.c_str(), 0, &job));
    fdb_scan_job *other = nullptr;
    EXPECT_EQ(FDB_ERROR_OBJ_EXISTS,
              fdb_scan_begin(&db_, "/projects/q7/a", staged.c_str(), 0, &other));
    EXPECT_EQ(FDB_ERROR_OBJ_EXISTS, fdb_scan_begin(&db_, "/projects/p", staged.c_str(), 0, &other));
    const size_t mark = g_events.size();
    int steps = 0;
    while (fdb_scan_step(&db_, job, 0) != 0) {
        steps++;
        EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/q7"));
        EXPECT_EQ(nullptr, obj("/projects/q7/a"));
        EXPECT_EQ(1, fdb_path_taken(&db_, "/projects/q7/a"));
        EXPECT_EQ(FDB_ERROR_OBJ_EXISTS, fdb_create_dir(&db_, "/projects/q7"));
        EXPECT_EQ(FDB_ERROR_OBJ_EXISTS, fdb_move_obj(&db_, "/projects/p/old", "/projects/q7/d"));
        EXPECT_STREQ("/projects/q8", fdb_next_name(&db_, "/projects/q"));
    }
    EXPECT_GE(steps, 3);
    // Each object after its subtree, whatever the order of the folder's listing.
    const std::vector<std::string> events = events_from(mark);
    EXPECT_EQ((std::set<std::string>{"scan /projects/q7", "scan /projects/q7/a",
                                     "scan /projects/q7/a/b", "created /projects/q7/a/b",
                                     "created /projects/q7/a", "scan /projects/q7/c",
                                     "created /projects/q7/c", "created /projects/q7"}),
              std::set<std::string>(events.begin(), events.end()));
    EXPECT_LT(index_of(events, "created /projects/q7/a/b"),
              index_of(events, "created /projects/q7/a"));
    EXPECT_EQ("created /projects/q7", events.back());
    EXPECT_EQ((std::vector<std::string>{"/projects/q7/a: content of " + name + "/a/@prop.json",
                                        "/projects/q7: content of " + name + "/@prop.json"}),
              seen);
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/q7"));

    ASSERT_EQ(0, fdb_scan_commit(&db_, job));
    EXPECT_FALSE(test::exists(staged));
    EXPECT_EQ(obj("/projects"), obj("/projects/q7")->parent);
    EXPECT_EQ(obj("/projects/q7"), obj("/projects/q7/a")->parent);
    EXPECT_EQ((std::set<std::string>{"@x"}), names_of(obj("/projects/q7/a/b")->docs));
    // Read through the cache, which had it under the staged name, then written at the new one.
    EXPECT_EQ("content of " + name + "/@prop.json", read("/projects/q7", "@prop.json"));
    ASSERT_EQ(0, write("/projects/q7", "@prop.json", "new"));
    EXPECT_EQ("new", disk("/projects/q7/@prop.json"));

    // In the place of an object: the old tree goes out of memory without deletion hooks and lies
    // at the staged name after; a cancelled scan forgets what it made and leaves the disk alone.
    make({name + "/@prop.json", name + "/n/@prop.json"});
    ASSERT_EQ(0, fdb_scan_begin(&db_, "/projects/p", staged.c_str(),
                                FDB_SCAN_FIRST | FDB_SCAN_REPLACE, &job));
    EXPECT_EQ(1, fdb_scan_step(&db_, job, 0));
    size_t at = g_events.size();
    fdb_scan_cancel(&db_, job);
    EXPECT_EQ((std::vector<std::string>{"free /projects/p/n", "free /projects/p"}),
              events_from(at));
    EXPECT_TRUE(test::exists(staged + "/n/@prop.json"));
    EXPECT_TRUE(fdb_obj_exists(&db_, "/projects/p/old"));
    EXPECT_EQ(0, fdb_path_taken(&db_, "/projects/p/n"));

    ASSERT_EQ(0, fdb_scan_begin(&db_, "/projects/p", staged.c_str(),
                                FDB_SCAN_FIRST | FDB_SCAN_REPLACE, &job));
    at = g_events.size();
    ASSERT_EQ(0, fdb_scan_commit(&db_, job));
    forget_all();
    EXPECT_EQ(
        (std::vector<std::string>{"scan /projects/p", "scan /projects/p/n", "inited /projects/p/n",
                                  "inited /projects/p", "committed /projects/p"}),
        hooks_from(at));
    EXPECT_EQ((std::vector<std::string>{"free /projects/p/old", "free /projects/p"}),
              frees_from(at));
    EXPECT_TRUE(fdb_obj_exists(&db_, "/projects/p/n"));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/p/old"));
    EXPECT_EQ("content of " + name + "/@prop.json", read("/projects/p", "@prop.json"));
    EXPECT_EQ("content of projects/p/old/@prop.json",
              tmp_.read_file("data/" + name + "/old/@prop.json"));

    // The folder it was going into went away meanwhile: nothing comes in.
    ASSERT_EQ(0, system(("rm -rf '" + staged + "'").c_str()));
    make({name + "/@prop.json"});
    ASSERT_EQ(0, fdb_scan_begin(&db_, "/projects/p/n/m", staged.c_str(), 0, &job));
    ASSERT_EQ(0, fdb_delete_obj(&db_, "/projects/p/n"));
    EXPECT_EQ(FDB_ERROR_DST_PATH_NOT_EXISTS, fdb_scan_commit(&db_, job));
    EXPECT_FALSE(fdb_obj_exists(&db_, "/projects/p/n/m"));
    EXPECT_EQ(nullptr, db_.scans);
}

}  // namespace

// ---- Writes behind ----

// A write behind answers while the disk still holds the old document, reads find the new one,
// and whatever the caller does next with the file or its tree waits for it: nothing lands after
// a later change and undoes it.
TEST_F(Fdb, AWriteBehindComesBeforeEveryLaterChangeOfItsPaths) {
    struct Case {
        const char *what;
        std::function<void()> later;
        const char *file;  // where the document is looked for afterwards, with what it holds
        const char *expect;
    };
    const Case cases[] = {
        {"a synced write of the same document",
         [this] { EXPECT_EQ(0, write("/users/a.user", "@prop.json", "sync")); },
         "/users/a.user/@prop.json", "sync"},
        {"the deletion of the account and a new one at its path",
         [this] {
             EXPECT_EQ(0, fdb_delete_obj(&db_, "/users/a.user"));
             const fdb_doc_init doc = {"@prop.json", "fresh", 0};
             EXPECT_EQ(0, fdb_create_dir_whole(&db_, "/users/a.user", &doc, 1, nullptr));
         },
         "/users/a.user/@prop.json", "fresh"},
        {"a move of the account",
         [this] { EXPECT_EQ(0, fdb_move_obj(&db_, "/users/a.user", "/users/b.user")); },
         "/users/b.user/@prop.json", "behind"},
        {"a read after the document left the cache",
         [this] {
             EXPECT_EQ(0, write("/users/c.user", "@prop.json", std::string(40, 'x').c_str()));
             EXPECT_EQ("behind", read("/users/a.user", "@prop.json"));
         },
         "/users/a.user/@prop.json", "behind"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make({"users/a.user/@prop.json", "users/c.user/@prop.json"});
        open(32);
        {
            test::FileGate gate;
            ASSERT_EQ(0, fdb_write_doc_ex(&db_, obj("/users/a.user"), "@prop.json", "behind", 0,
                                          FDB_WRITE_BEHIND));
            EXPECT_EQ("behind", read("/users/a.user", "@prop.json"));
            EXPECT_EQ("content of users/a.user/@prop.json", disk("/users/a.user/@prop.json"));
            gate.open_soon();
            c.later();
            fdb_settle(&db_, "/");
            EXPECT_FALSE(gate.timed_out());
        }
        EXPECT_EQ(c.expect, disk(c.file));
        EXPECT_EQ(0, fdb_behind_failed(&db_, nullptr, nullptr));
        fdb_free(&db_);
        open_ = false;
        std::filesystem::remove_all(data());
    }
}

// A later write of a whole document, or a deletion, takes the place of the writes behind still
// waiting there instead of waiting for them: the caller waits for the one under way at most. A
// write that fails hands the waiting one over again.
TEST_F(Fdb, ALaterChangeTakesTheWaitingWriteBehindsPlace) {
    make({"users/a.user/@prop.json", "users/b.user/@prop.json", "users/c.user/@prop.json",
          "users/d.user/@prop.json"});
    open();
    {
        test::FileGate gate;
        const auto behind = [&](const char *path, const char *text) {
            ASSERT_EQ(0,
                      fdb_write_doc_ex(&db_, obj(path), "@prop.json", text, 0, FDB_WRITE_BEHIND));
        };
        behind("/users/b.user", "held");
        gate.wait_held();
        for (const char *path : {"/users/a.user", "/users/c.user", "/users/d.user"})
            behind(path, "behind");
        EXPECT_EQ(0, write("/users/a.user", "@prop.json", "sync"));
        EXPECT_EQ(0, fdb_delete_obj(&db_, "/users/c.user"));
        {
            test::FileSizeLimit cap(4);
            EXPECT_EQ(EFBIG, write("/users/d.user", "@prop.json", "longer than the cap"));
        }
        // None of them waited for the write under way.
        EXPECT_EQ((std::vector<std::string>{"temp"}), gate.steps());
        gate.open();
        fdb_settle(&db_, "/");
        EXPECT_FALSE(gate.timed_out());
    }
    EXPECT_EQ("sync", disk("/users/a.user/@prop.json"));
    EXPECT_EQ("held", disk("/users/b.user/@prop.json"));
    EXPECT_FALSE(test::exists(data() + "/users/c.user"));
    EXPECT_EQ("behind", disk("/users/d.user/@prop.json"));
    EXPECT_EQ(0, fdb_behind_failed(&db_, nullptr, nullptr));
}

// Writes of one file that wait together reach the disk once, with the last content and synced
// when any asked for it; a folder sync comes after the writes handed before it; a failure is
// told once, the old document left whole; and the end of the store waits for what is left.
TEST_F(Fdb, WritesBehindWaitTogetherFailAloudAndOutliveTheStore) {
    make({"users/a.user/sessions/t.session", "users/b.user/@prop.json"});
    open();
    fdb_obj *session = obj("/users/a.user/sessions/t.session");
    {
        test::FileGate gate;
        const auto write = [&](const char *text) {
            ASSERT_EQ(0, fdb_write_doc_ex(&db_, session, "@content", text, 0,
                                          FDB_WRITE_BEHIND | FDB_WRITE_UNSYNCED));
        };
        write("1");
        gate.wait_held();
        write("2");
        write("3");
        ASSERT_EQ(0, fdb_behind_sync_folder(&db_, "/users/a.user/sessions"));
        write("4");
        gate.open();
        fdb_settle(&db_, "/users/a.user");
        // "1" was under way; "3" and then "4" took the place of "2", before the folder sync.
        EXPECT_EQ((std::vector<std::string>{"temp", "write", "rename", "temp", "write", "rename",
                                            "sync folder"}),
                  gate.steps());
    }
    EXPECT_EQ("4", disk("/users/a.user/sessions/t.session"));
    {
        test::FileGate gate;
        gate.fail_at("rename");
        gate.open();
        ASSERT_EQ(0, fdb_write_doc_ex(&db_, obj("/users/b.user"), "@prop.json", "lost", 0,
                                      FDB_WRITE_BEHIND));
        fdb_settle(&db_, "/");
    }
    static std::vector<std::string> told;
    told.clear();
    EXPECT_EQ(1, fdb_behind_failed(
                     &db_,
                     [](void *, const char *path, const char *name, int err) {
                         told.push_back(std::string(path) + " " + (name ? name : "-") + " " +
                                        std::to_string(err));
                     },
                     nullptr));
    EXPECT_EQ((std::vector<std::string>{"/users/b.user @prop.json " + std::to_string(EIO)}), told);
    EXPECT_EQ(0, fdb_behind_failed(&db_, nullptr, nullptr));
    EXPECT_EQ("content of users/b.user/@prop.json", disk("/users/b.user/@prop.json"));
    {
        test::FileGate gate;
        ASSERT_EQ(0, fdb_write_doc_ex(&db_, obj("/users/b.user"), "@prop.json", "kept", 0,
                                      FDB_WRITE_BEHIND));
        gate.wait_held();
        ASSERT_EQ(0, fdb_write_doc_ex(&db_, session, "@content", "5", 0, FDB_WRITE_BEHIND));
        gate.open_soon();
        fdb_free(&db_);
        open_ = false;
    }
    EXPECT_EQ("kept", disk("/users/b.user/@prop.json"));
    EXPECT_EQ("5", disk("/users/a.user/sessions/t.session"));
}

// Groups and access decisions over a real data directory: two projects with groups, members,
// tag filters and "@access.json" rules at several levels, accounts of every kind, and a small
// variable table of three nodes laid into the driver framework's blocks.
#include "acs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "drv.h"
#include "errors.h"
#include "file.h"
#include "group_schema.h"
#include "jstr.h"
#include "kv.h"
#include "log_lines.h"
#include "ns_http.h"
#include "obj.h"
#include "param.h"
#include "uri.h"
#include "user.h"
#include "user_fixture.h"
#include "var_data.h"
#include "whole_copy.h"

namespace {

constexpr const char *kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Documents of the data directory. p1 carries the rule a new project receives (a deny without
// groups, refusing nobody); p2 an allow without groups, which hides it from non-administrators.
const std::pair<const char *, const char *> kFiles[] = {
    {"projects/p1/@prop.json", R"({"id":1})"},
    {"projects/p1/@access.json", R"({"view":{"mode":"deny"}})"},
    {"projects/p1/groups/ops.group/@prop.json",
     R"({"users":["ann","bob","bob","ro","blk"],"tag_filter":"pump"})"},
    {"projects/p1/groups/eng.group/@prop.json", R"({"users":["cat"]})"},
    {"projects/p1/groups/off.group/@prop.json", R"({"users":["ann","dan"],"inactive":true})"},
    {"projects/p1/groups/bad.group/@prop.json", R"({"users":["eve"],"tag_filter":"pump &&"})"},
    {"projects/p1/nodes/a.node/@prop.json", R"({"id":1})"},
    {"projects/p1/nodes/b.node/@prop.json", R"({"id":2})"},
    {"projects/p1/nodes/a.node/@access.json",
     R"({"exec":{"groups":["ops.group"]},"edit":{"mode":"deny","groups":["*"]}})"},
    {"projects/p1/nodes/b.node/@access.json", R"({"view":{"groups":["eng.group"]}})"},
    {"projects/p1/nodes/c.node/@prop.json", R"({"id":3})"},
    {"projects/p1/nodes/s.node/@access.json", R"({"view":{"groups":["*"]}})"},
    {"projects/p2/@access.json", R"({"view":{"groups":[]}})"},
    {"projects/p2/groups/eng.group/@prop.json", R"({"users":["ann","nob"]})"},
    {"users/ann.user/@prop.json", "{}"},
    {"users/bob.user/@prop.json", "{}"},
    {"users/cat.user/@prop.json", "{}"},
    {"users/dan.user/@prop.json", "{}"},
    {"users/eve.user/@prop.json", "{}"},
    {"users/nob.user/@prop.json", "{}"},
    {"users/ro.user/@prop.json", R"({"readonly":true})"},
    {"users/adm.user/@prop.json", R"({"admin":true})"},
    {"users/roadm.user/@prop.json", R"({"admin":true,"readonly":true})"},
    {"users/blk.user/@prop.json", R"({"blocked":true})"},
    {"users/ann.user/sessions/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
     ".session",
     R"({"remember":true})"},
    {"users/adm.user/sessions/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
     ".session",
     R"({"remember":true})"},
    {"users/blk.user/sessions/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
     ".session",
     R"({"remember":true})"},
};

const char *const kLogins[] = {"ann", "bob", "cat", "dan",   "eve",
                               "nob", "ro",  "adm", "roadm", "blk"};

constexpr const char *kA = "/projects/p1/nodes/a.node";
constexpr const char *kB = "/projects/p1/nodes/b.node";
constexpr const char *kC = "/projects/p1/nodes/c.node";

// One node of the variable table: its path and its variables' tags, indexes counted on.
struct NodeRow {
    const char *path;
    std::vector<const char *> tags;
};

// The driver framework's blocks as a load leaves them, laid out by hand: nodes a, b, c with
// variables 0-2, 3-4 and 5; the alarm variables 0, 3 and 5 with their alarm paths.
class Table {
   public:
    explicit Table(const std::vector<NodeRow> &rows) {
        for (const NodeRow &r : rows) {
            node_data n{};
            n.path = r.path;
            // Named as the build names it: by the prefix of the node standing there now.
            const obj_rec *at = obj(r.path);
            names_.emplace_back(at != nullptr && at->prefix != nullptr ? at->prefix : "");
            n.status_var_index = -1;
            nodes_.push_back(n);
            std::vector<int32_t> idx;
            for (const char *t : r.tags) {
                idx.push_back(int32_t(vars_.size()));
                var_data v{};
                v.tags = const_cast<char *>(t);
                v.node_index = int32_t(nodes_.size() - 1);
                vars_.push_back(v);
            }
            indexes_.push_back(idx);
        }
        for (size_t k = 0; k < nodes_.size(); k++) {
            nodes_[k].name = names_[k].c_str();
            nodes_[k].vars = indexes_[k].data();
            nodes_[k].vars_count = int32_t(indexes_[k].size());
            var_bind_node(&nodes_[k]);
        }
        drv_param_var_data_size = sizeof(var_data);
        drv_param_node_data_size = sizeof(node_data);
        drv_vars_data = reinterpret_cast<uint8_t *>(vars_.data());
        drv_vars_count = int32_t(vars_.size());
        drv_nodes_data = reinterpret_cast<uint8_t *>(nodes_.data());
        drv_nodes_count = int32_t(nodes_.size());
    }
    ~Table() {
        for (alarm_rec &a : alarms_) vec_free(&a.paths);
        drv_param_var_data_size = drv_param_node_data_size = 0;
        drv_vars_data = drv_nodes_data = nullptr;
        drv_vars_count = drv_nodes_count = 0;
        var_alarm_arr = nullptr;
        var_alarm_cnt = 0;
    }
    // Makes the variable an alarm variable shown under the paths (kept alive by the caller).
    void alarm(int32_t index, const std::vector<const char *> &paths) {
        alarms_.reserve(16);
        alarm_rec &a = alarms_.emplace_back();
        vec_init(&a.paths, sizeof(char *), 0);
        for (const char *p : paths) vec_add(&a.paths, &p);
        vars_[size_t(index)].alarm = &a;
        alarm_list_.push_back(index);
        var_alarm_arr = alarm_list_.data();
        var_alarm_cnt = int32_t(alarm_list_.size());
    }

   private:
    std::vector<node_data> nodes_;
    std::vector<std::string> names_;
    std::vector<var_data> vars_;
    std::vector<std::vector<int32_t>> indexes_;
    std::vector<alarm_rec> alarms_;
    std::vector<int32_t> alarm_list_;
};

class Acs : public testing::Test {
   protected:
    void SetUp() override {
        for (const auto &[rel, content] : kFiles) data_.write(rel, content);
        errors_logger = log_.handle();
        user_init_hooks();
        acs_init_hooks();
        ASSERT_EQ(0, obj_init());
        // The users' folder as the user module's start keeps it.
        users = obj("/users");
    }
    void TearDown() override {
        for (const char *login : kLogins) user_free_alarm_objects(user(login));
        user_reset_group_cache();
        users = nullptr;
        obj_free();
        errors_logger = nullptr;
        need_refresh_user_temp_groups = 0;
    }

    static group_record *group(const char *path) {
        return static_cast<group_record *>(obj_payload(path));
    }
    // The object paths of the user's groups, in order.
    static std::vector<std::string> group_paths(const char *login) {
        std::vector<std::string> out;
        group_record **groups = user_groups(user(login));
        for (group_record **g = groups; g && *g; g++) out.emplace_back(obj_path((*g)->obj));
        free(groups);
        return out;
    }
    // The indexes set in a group's view or exec set.
    static std::vector<int32_t> bits(const bitmask &m) {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < m.nbits; i++) {
            if (bitmask_get(&m, i)) out.push_back(i);
        }
        return out;
    }

    usertest::Data data_{test::kGroupSchema};
    test::LogLines log_;
};

// The variable table of the tests below. Groups read before it was laid out are marked for
// re-reading, as after every load.
Table *standard_table() {
    auto *t = new Table({{kA, {"pump,area1", "valve", "pump"}},
                         {kB, {"pump", "x"}},
                         {kC, {"area1,pump"}},
                         {nullptr, {"pump"}}});
    user_invalidate_groups();
    return t;
}

// ---- The decision table ----

TEST_F(Acs, DecisionsOverRulesGroupsAndAccounts) {
    struct Case {
        const char *login;
        const char *path;
        uint32_t mode;
        int through;
        int want;
    };
    const Case cases[] = {
        // "/projects": everyone may view it, only administrators do more.
        {"ann", "/projects", ACS_VIEW, 1, 1},
        {"nob", "/projects", ACS_VIEW | ACS_EXEC, 1, 3},
        {"ann", "/projects", ACS_EDIT, 1, 0},
        {"adm", "/projects", ACS_EDIT, 1, 4},
        // A deny without groups refuses nobody, but only members of a group of the project pass.
        {"ann", "/projects/p1", ACS_VIEW, 1, 1},
        {"bob", "/projects/p1", ACS_VIEW, 1, 1},
        {"dan", "/projects/p1", ACS_VIEW, 1, 0},               // only an inactive group
        {"nob", "/projects/p1", ACS_VIEW, 1, 0},               // groups in p2 only
        {"nob", "/projects/p1/nodes/s.node", ACS_VIEW, 1, 0},  // "*" needs a group too
        {"cat", "/projects/p1/nodes/s.node", ACS_VIEW, 1, 1},
        {"eve", "/projects/p1", ACS_VIEW, 1, 1},  // a bad filter is still a group
        // An allow without groups hides the project from all but administrators.
        {"ann", "/projects/p2", ACS_VIEW, 1, 0},
        {"nob", "/projects/p2/groups", ACS_VIEW, 1, 0},
        {"adm", "/projects/p2", ACS_VIEW, 1, 1},
        // Rules of the object itself, and inherited ones.
        {"ann", kA, ACS_EXEC, 1, 2},
        {"cat", kA, ACS_EXEC, 1, 0},
        {"ann", kA, ACS_EDIT, 1, 0},  // deny "*"
        {"ann", kA, ACS_EDIT | ACS_ASK_NO_RULE, 0, 0},
        {"ann", kA, ACS_VIEW, 1, 1},  // from the project
        {"ann", kA, ACS_VIEW | ACS_ASK_NO_RULE, 0, ACS_NO_RULE},
        {"ann", kB, ACS_VIEW, 1, 0},
        {"cat", kB, ACS_VIEW, 1, 1},
        {"ann", "/projects/p1/nodes", ACS_VIEW, 1, 1},
        // No rule anywhere up to the project: refused through, 512 when asked on the object.
        {"ann", kC, ACS_EDIT, 1, 0},
        {"ann", kC, ACS_EDIT, 0, 0},
        {"ann", kC, ACS_EDIT | ACS_ASK_NO_RULE, 0, ACS_NO_RULE},
        {"ann", kC, ACS_EXEC | ACS_ASK_NO_RULE, 0, ACS_NO_RULE},
        {"ann", "/projects/p1", ACS_EDIT | ACS_ASK_NO_RULE, 0, 0},  // a project never answers 512
        {"ann", "/projects/p1/nodes/none.node", ACS_VIEW, 1, 0},
        // Read-only users never get exec or edit; administrators everything else.
        {"ro", kA, ACS_VIEW, 1, 1},
        {"ro", kA, ACS_EXEC, 1, 0},
        {"ro", kC, ACS_EDIT | ACS_ASK_NO_RULE, 0, 0},
        {"ro", kA, ACS_VIEW | ACS_EXEC, 1, 0},
        {"adm", kA, ACS_EDIT, 1, 4},
        {"adm", kB, ACS_VIEW | ACS_EXEC | ACS_EDIT, 0, 7},
        {"roadm", kA, ACS_VIEW, 1, 1},
        {"roadm", kA, ACS_EDIT, 1, 0},
        {"roadm", "/projects", ACS_EXEC, 1, 0},
        // Blocked users get nothing, not even what their groups would give.
        {"blk", kA, ACS_VIEW, 1, 0},
        {"blk", "/projects", ACS_VIEW, 1, 0},
        // Only "/projects" and below.
        {"adm", "/users/ann.user", ACS_VIEW, 1, 0},
        {"adm", "/projectsX", ACS_VIEW, 1, 0},
        {"adm", "/", ACS_VIEW, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.login) + " " + c.path + " mode " + std::to_string(c.mode) +
                     " through " + std::to_string(c.through));
        ASSERT_NE(nullptr, user(c.login));
        EXPECT_EQ(c.want, acs(user(c.login), c.path, c.mode, c.through));
    }
    EXPECT_EQ(0, acs(nullptr, kA, ACS_VIEW, 1));
    EXPECT_EQ(0, acs(user("adm"), nullptr, ACS_VIEW, 1));
}

TEST_F(Acs, HostilePathsAreRefusedBeforeAnyRule) {
    const std::string long_path = "/projects/p1/" + std::string(FDB_PATH_MAX, 'x');
    const std::string just_fits = "/projects/" + std::string(FDB_PATH_MAX - 11, 'x');
    const char *const paths[] = {
        "/projects/p1/../p2",    "/projects/p1/./nodes",
        "/projects/p1/nodes/..", "/projects//p1",
        "/projects/p1/",         "/projects/./p1",
        "projects/p1",           "",
        long_path.c_str(),       "/projects/p1/nodes/a.node/.",
    };
    for (const char *login : {"adm", "ann"}) {
        for (const char *p : paths) {
            SCOPED_TRACE(std::string(login) + " " + std::string(p).substr(0, 40));
            EXPECT_EQ(0, acs(user(login), p, ACS_VIEW, 1));
            EXPECT_EQ(0, acs(user(login), p, ACS_VIEW | ACS_ASK_NO_RULE, 0));
            EXPECT_EQ(0, acs_bits(user(login), p, 7, 7));
        }
    }
    for (const char *p : paths) {
        EXPECT_EQ(0, acs_group(group("/projects/p1/groups/eng.group"), p, ACS_VIEW, 1)) << p;
    }
    // Names that merely contain dots are plain, and the longest path that fits is decided.
    EXPECT_EQ(1, acs(user("adm"), "/projects/p1/..x/.y", ACS_VIEW, 1));
    ASSERT_EQ(size_t(FDB_PATH_MAX - 1), just_fits.size());
    EXPECT_EQ(1, acs(user("adm"), just_fits.c_str(), ACS_VIEW, 1));
}

TEST_F(Acs, GroupDecisionsStayInTheGroupsProject) {
    struct Case {
        const char *group;
        const char *path;
        uint32_t mode;
        int through;
        int want;
    };
    const Case cases[] = {
        {"p1/groups/ops.group", kA, ACS_EXEC, 1, 2},
        {"p1/groups/eng.group", kA, ACS_EXEC, 1, 0},
        {"p1/groups/ops.group", kB, ACS_VIEW, 1, 0},
        {"p1/groups/eng.group", kB, ACS_VIEW, 1, 1},
        {"p1/groups/ops.group", kA, ACS_EDIT, 1, 0},
        {"p1/groups/ops.group", kC, ACS_EDIT | ACS_ASK_NO_RULE, 0, ACS_NO_RULE},
        {"p1/groups/off.group", "/projects/p1", ACS_VIEW, 1, 1},  // no activity step
        {"p2/groups/eng.group", kB, ACS_VIEW, 1, 0},              // same name, other project
        {"p2/groups/eng.group", "/projects/p2", ACS_VIEW, 1, 0},
        {"p1/groups/eng.group", "/projects", ACS_VIEW, 1, 0},
        {"p1/groups/eng.group", "/users/cat.user", ACS_VIEW, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + c.path + " " + std::to_string(c.mode));
        group_record *g = group(("/projects/" + std::string(c.group)).c_str());
        ASSERT_NE(nullptr, g);
        EXPECT_EQ(c.want, acs_group(g, c.path, c.mode, c.through));
    }
    EXPECT_EQ(0, acs_group(nullptr, kA, ACS_VIEW, 1));
}

TEST_F(Acs, BitsTakeTheParentsWhereTheObjectHasNoRule) {
    struct Case {
        const char *login;
        const char *path;
        uint32_t wanted, parent;
        int want;
    };
    const Case cases[] = {
        {"ann", kC, 7, 7, 7},  // no rule at all: all three inherited
        {"ann", kC, 7, 1, 1},
        {"ann", kC, 2, 7, 2},  // only what is wanted
        {"ann", kA, 7, 7, 3},  // view inherited, exec allowed, edit denied
        {"ann", kA, 7, 0, 2},
        {"cat", kA, 7, 7, 1},  // exec rule lists another group
        {"ro", kC, 7, 7, 1},   // read-only: view only
        {"adm", kA, 7, 0, 7},
        {"roadm", kA, 7, 0, 1},
        {"nob", kC, 7, 7, 0},  // no group in the project
        {"blk", kC, 7, 7, 0},
        {"ann", "/projects/p1", 7, 7, 1},  // the project's own view rule; no 512 from a project
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.login) + " " + c.path + " " + std::to_string(c.wanted) + "/" +
                     std::to_string(c.parent));
        EXPECT_EQ(c.want, acs_bits(user(c.login), c.path, c.wanted, c.parent));
    }
}

// ---- Groups ----

TEST_F(Acs, GroupsOfUsersAndTheirNamesInOneProject) {
    using paths = std::vector<std::string>;
    EXPECT_EQ(paths({"/projects/p1/groups/ops.group"}), group_paths("bob"));  // listed twice
    EXPECT_EQ(paths({"/projects/p1/groups/ops.group"}), group_paths("blk"));
    EXPECT_EQ(paths(), group_paths("dan"));  // inactive only
    const std::vector<std::string> ann_list = group_paths("ann");
    const std::set<std::string> ann(ann_list.begin(), ann_list.end());
    EXPECT_EQ(
        std::set<std::string>({"/projects/p1/groups/ops.group", "/projects/p2/groups/eng.group"}),
        ann);
    EXPECT_EQ(nullptr, user_groups(nullptr));

    user_record *bob = user("bob");
    user_read_temp_groups(bob, "/projects/p1", 0);
    ASSERT_NE(nullptr, bob->temp_groups);
    EXPECT_STREQ("ops.group", bob->temp_groups[0]);
    EXPECT_EQ(nullptr, bob->temp_groups[1]);
    EXPECT_STREQ("/projects/p1", bob->temp_groups_project);
    // A re-read of the group leaves the list stale for the rest of the request, never dangling.
    ASSERT_EQ(0, obj_write(obj("/projects/p1/groups/ops.group"), "@prop.json",
                           R"({"users":["bob"]})", 0));
    ASSERT_NE(nullptr, group("/projects/p1/groups/ops.group"));
    EXPECT_STREQ("ops.group", bob->temp_groups[0]);
    EXPECT_EQ(2, acs(bob, kA, ACS_EXEC, 1));
    user_read_temp_groups(bob, "/projects/p2", 0);
    ASSERT_NE(nullptr, bob->temp_groups);
    EXPECT_EQ(nullptr, bob->temp_groups[0]);
    user_read_temp_groups(bob, "/projects/none", 0);
    ASSERT_NE(nullptr, bob->temp_groups);
    EXPECT_EQ(nullptr, bob->temp_groups[0]);
}

// The user JSON lists the projects the user may view by each project's own rule and the user's
// active groups: only members of a group of a project may view it, p2's allow without groups
// hides it from all but administrators, and a blocked user sees no project.
TEST_F(Acs, UserJsonListsViewableProjectsAndGroups) {
    const struct {
        const char *login;
        const char *tail;
    } cases[] = {
        {"bob", R"("projects":["p1"],"groups":["/projects/p1/groups/ops.group"]})"},
        {"adm", R"("projects":["p1","p2"],"groups":[]})"},
        {"blk", R"("projects":[],"groups":["/projects/p1/groups/ops.group"]})"},
        {"dan", R"("projects":[],"groups":[]})"},  // no active group: no project either
        {"nob", R"("projects":[],"groups":["/projects/p2/groups/eng.group"]})"},
    };
    for (const auto &c : cases) {
        jstr w{};
        user_get_json(user(c.login), &w);
        const std::string text(w.buf != nullptr ? w.buf : "", w.len);
        jstr_free(&w);
        const size_t at = text.find("\"projects\":");
        ASSERT_NE(std::string::npos, at) << c.login;
        EXPECT_EQ(c.tail, text.substr(at)) << c.login;
    }
}

// A write of a group empties the cached paths: the next lookup finds the members as they are, and
// so does the next decision, also on a rule naming "*", which reads no group by name.
TEST_F(Acs, MembershipChangesReachUserGroupsAtOnce) {
    const auto decisions = [] {
        return std::vector<int>{acs(user("cat"), kB, ACS_VIEW, 1),
                                acs(user("cat"), "/projects/p1/nodes/s.node", ACS_VIEW, 1)};
    };
    EXPECT_EQ(std::vector<int>({1, 1}), decisions());
    EXPECT_EQ(std::vector<std::string>{"/projects/p1/groups/eng.group"}, group_paths("cat"));
    obj_rec *eng = obj("/projects/p1/groups/eng.group");
    ASSERT_EQ(0, obj_write(eng, "@prop.json", R"({"users":["cat"],"inactive":1})", 0));
    EXPECT_EQ(std::vector<int>({0, 0}), decisions());
    EXPECT_TRUE(group_paths("cat").empty());
    EXPECT_EQ(GROUP_F_INACTIVE, group("/projects/p1/groups/eng.group")->flags);
    EXPECT_EQ(0, group("/projects/p1/groups/eng.group")->alarm_view.nbits);
    ASSERT_EQ(0, obj_write(eng, "@prop.json", R"({"users":["cat"]})", 0));
    EXPECT_EQ(std::vector<int>({1, 1}), decisions());
    obj_rec *ops = obj("/projects/p1/groups/ops.group");
    ASSERT_EQ(0, obj_write(ops, "@prop.json", R"({"users":["cat"]})", 0));
    auto both = group_paths("cat");
    ASSERT_EQ(2u, both.size());

    // A cached group gone in a way that reaches no hook is passed over, not taken for the end of
    // the list.
    obj_on_rules_change = nullptr;
    ASSERT_EQ(0, obj_delete(both[0].c_str()));
    acs_init_hooks();
    EXPECT_EQ(std::vector<std::string>{both[1]}, group_paths("cat"));
}

TEST_F(Acs, TagFiltersAndNodeRulesMakeTheVariableSets) {
    std::unique_ptr<Table> table(standard_table());
    param_log_user = 1;
    using idx = std::vector<int32_t>;
    // ops: the filter pump in the nodes it may view (a and c), exec on all of a.
    group_record *ops = group("/projects/p1/groups/ops.group");
    ASSERT_NE(nullptr, ops);
    EXPECT_EQ(7, ops->alarm_view.nbits);
    EXPECT_EQ(idx({0, 2, 5}), bits(ops->alarm_view));
    EXPECT_EQ(idx({0, 1, 2}), bits(ops->alarm_exec));
    // eng: no filter, view everywhere (b by its own rule), exec nowhere.
    group_record *eng = group("/projects/p1/groups/eng.group");
    EXPECT_EQ(idx({0, 1, 2, 3, 4, 5}), bits(eng->alarm_view));
    EXPECT_EQ(idx(), bits(eng->alarm_exec));
    // A group of another project decides nothing in p1.
    EXPECT_EQ(idx(), bits(group("/projects/p2/groups/eng.group")->alarm_view));
    // Inactive, or a filter that does not compile: both sets empty, the bad text logged.
    EXPECT_EQ(0, group("/projects/p1/groups/off.group")->alarm_view.nbits);
    group_record *bad = group("/projects/p1/groups/bad.group");
    EXPECT_EQ(idx(), bits(bad->alarm_view));
    EXPECT_EQ(idx(), bits(bad->alarm_exec));
    bool logged = false;
    for (const std::string &l : log_.lines()) {
        logged |= l.find("group error: invalid alarm tags expression: pump &&") != l.npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(1, need_refresh_user_temp_groups);

    // Filters combine identifiers with the language's operators.
    obj_rec *rec = obj("/projects/p1/groups/ops.group");
    ASSERT_EQ(0, obj_write(rec, "@prop.json",
                           R"({"users":["ann"],"tag_filter":"area1 && !pump || valve"})", 0));
    ops = group("/projects/p1/groups/ops.group");
    EXPECT_EQ(idx({1}), bits(ops->alarm_view));
    ASSERT_EQ(0, obj_write(rec, "@prop.json", R"({"users":["ann"],"tag_filter":null})", 0));
    EXPECT_EQ(idx({0, 1, 2, 5}), bits(group("/projects/p1/groups/ops.group")->alarm_view));

    // acs_var: the user's groups' sets; administrators see and command everything.
    group_record **groups = user_groups(user("ann"));
    EXPECT_EQ(1, acs_var(user("ann"), groups, 1, ACS_VAR_VIEW));
    EXPECT_EQ(0, acs_var(user("ann"), groups, 3, ACS_VAR_VIEW));
    EXPECT_EQ(1, acs_var(user("ann"), groups, 2, ACS_VAR_EXEC));
    EXPECT_EQ(0, acs_var(user("ann"), groups, 5, ACS_VAR_EXEC));
    EXPECT_EQ(0, acs_var(user("ann"), groups, 99, ACS_VAR_VIEW));
    EXPECT_EQ(1, acs_var(user("roadm"), nullptr, 5, ACS_VAR_EXEC));  // no read-only step
    EXPECT_EQ(0, acs_var(user("blk"), groups, 1, ACS_VAR_VIEW));
    EXPECT_EQ(0, acs_var(user("nob"), groups + 2, 1, ACS_VAR_VIEW));
    EXPECT_EQ(0, acs_var_for_group(groups[0], 1, 3));
    free(groups);
}

TEST_F(Acs, ReloadedTableRebuildsEveryGroup) {
    auto table = std::make_unique<Table>(std::vector<NodeRow>{{kA, {"pump"}}});
    user_invalidate_groups();
    EXPECT_EQ(std::vector<int32_t>{0}, bits(group("/projects/p1/groups/ops.group")->alarm_view));
    table.reset();  // the old blocks go before the new ones are laid out
    table.reset(standard_table());
    EXPECT_EQ(std::vector<int32_t>({0, 2, 5}),
              bits(group("/projects/p1/groups/ops.group")->alarm_view));
}

// ---- Variables decided as their nodes ----

// Over random rules at every level, group documents (some inactive, some damaged) and
// memberships, every variable check of every account agrees with the decision on the variable's
// node: a deny naming any of a user's groups wins for the variables as for the node, and
// administrators see and command everything. Each round's checks follow the previous round's, so
// that nothing decided on the documents before may outlive them.
TEST_F(Acs, EveryVariableIsDecidedAsItsNode) {
    const std::string project = "/projects/p3";
    const std::vector<std::string> folders = {project, project + "/nodes", project + "/nodes/f1",
                                              project + "/nodes/f2"};
    const std::vector<std::string> nodes = {folders[2] + "/n1.node", folders[2] + "/n2.node",
                                            folders[3] + "/n3.node", folders[1] + "/n4.node"};
    std::vector<std::string> groups;
    for (const char *g : {"g1", "g2", "g3"}) groups.push_back(project + "/groups/" + g + ".group");
    std::vector<std::string> made = folders;
    made.push_back(project + "/groups");
    made.insert(made.end(), nodes.begin(), nodes.end());
    made.insert(made.end(), groups.begin(), groups.end());
    for (const std::string &at : made) ASSERT_EQ(0, fdb_create_dir(&fdb, at.c_str())) << at;
    ASSERT_EQ(0, obj_write(obj(project.c_str()), "@prop.json", R"({"id":3})", 0));
    std::vector<NodeRow> rows;
    for (size_t k = 0; k < nodes.size(); k++) {
        const std::string id = "{\"id\":" + std::to_string(k + 1) + "}";
        ASSERT_EQ(0, obj_write(obj(nodes[k].c_str()), "@prop.json", id.c_str(), 0));
        rows.push_back({nodes[k].c_str(), {"a", "b"}});
    }
    Table table(rows);
    user_invalidate_groups();

    std::mt19937 rng(65);
    const auto one_in = [&](uint32_t n) { return rng() % n == 0; };
    const auto names = [&] {
        std::string list;
        for (const char *g : {"g1.group", "g2.group", "g3.group", "*", "ghost.group"})
            if (one_in(3)) list += std::string(list.empty() ? "" : ",") + "\"" + g + "\"";
        return "[" + list + "]";
    };
    // Rules: none, allow, deny or a damaged rule for each of view and exec; now and then no
    // document at all, or one cut short.
    const auto rules = [&]() -> std::string {
        if (one_in(8)) return "";
        if (one_in(12)) return R"({"view":{"mode":"deny","groups":["g1)";
        std::string doc;
        for (const char *mode : {"view", "exec"}) {
            std::string rule;
            switch (rng() % 6) {
                case 0:
                case 1:
                    break;
                case 2:
                    rule = "{\"groups\":" + names() + "}";
                    break;
                case 3:
                case 4:
                    rule = "{\"mode\":\"deny\",\"groups\":" + names() + "}";
                    break;
                default:
                    rule = "{\"mode\":\"Deny\",\"groups\":" + names() + "}";
                    break;
            }
            if (!rule.empty())
                doc += std::string(doc.empty() ? "" : ",") + "\"" + mode + "\":" + rule;
        }
        return "{" + doc + "}";
    };
    const char *const members[] = {"ann", "bob", "cat", "dan", "ro"};
    const auto group_doc = [&]() -> std::string {
        std::string users;
        for (const char *login : members)
            if (one_in(2)) users += std::string(users.empty() ? "" : ",") + "\"" + login + "\"";
        switch (rng() % 12) {
            case 0:
                return "{\"users\":[" + users + "],\"inactive\":true}";
            case 1:
                return "{\"users\":\"ann\"}";
            case 2:
                return "{\"users\":[" + users;
            case 3:
                return "{\"users\":[1," + users + "]}";
            default:
                return "{\"users\":[" + users + "]}";
        }
    };

    const char *const logins[] = {"ann", "bob", "cat", "dan", "ro", "nob", "adm", "roadm"};
    int allowed = 0, refused = 0;
    for (int round = 0; round < 120; round++) {
        SCOPED_TRACE(round);
        for (const std::string &g : groups) {
            const std::string doc = group_doc();
            ASSERT_EQ(0, obj_write(obj(g.c_str()), "@prop.json", doc.c_str(), int64_t(doc.size())));
        }
        std::vector<std::string> ruled = folders;
        ruled.insert(ruled.end(), nodes.begin(), nodes.end());
        for (const std::string &at : ruled) {
            const std::string doc = rules();
            ASSERT_EQ(0, obj_write(obj(at.c_str()), "@access.json",
                                   doc.empty() ? nullptr : doc.c_str(), 0))
                << at;
        }
        for (const char *login : logins) {
            user_record *u = user(login);
            group_record **gs = user_groups(u);
            std::vector<int> got;
            for (int32_t index = 0; index < drv_vars_count; index++)
                for (const int kind : {ACS_VAR_VIEW, ACS_VAR_EXEC})
                    got.push_back(acs_var(u, gs, index, kind));
            free(gs);
            // The variable checks above come first: they must not rest on the group names that
            // the user's record still holds from the round before, as a push between two
            // requests finds them. A request drops them before its decisions.
            user_drop_temp_groups(u);
            std::vector<int> want;
            for (int32_t index = 0; index < drv_vars_count; index++) {
                const char *node = nodes[size_t(index) / 2].c_str();
                const bool admin = (u->flags & USER_F_ADMIN) != 0;
                const bool view = acs(u, node, ACS_VIEW, 1) != 0;
                // A write needs the node's view as well as its exec.
                want.push_back(admin || view);
                want.push_back(admin || (view && acs(u, node, ACS_EXEC, 1) != 0));
            }
            EXPECT_EQ(want, got) << login;
            for (const int g : got) (g ? allowed : refused)++;
        }
    }
    // Both answers come often enough for the rounds to mean something.
    EXPECT_GT(allowed, 1000);
    EXPECT_GT(refused, 1000);
}

// ---- Damaged rules and groups ----

// A node under a folder that grants every mode to every group: a damaged rule of the node that
// were taken for missing would hand the node to the folder's rule.
constexpr const char *kOpen = "/projects/p1/nodes/open";
constexpr const char *kDamaged = "/projects/p1/nodes/open/d.node";

std::string deny_all(const std::string &groups) {
    std::string doc = "{";
    for (const char *mode : {"view", "exec", "edit"}) {
        doc += std::string(doc.size() > 1 ? "," : "") + "\"" + mode +
               "\":{\"mode\":\"deny\",\"groups\":[" + groups + "]}";
    }
    return doc + "}";
}

TEST_F(Acs, DamagedRulesDenyTheirModesToAllButAdministrators) {
    ASSERT_EQ(0, fdb_create_dir(&fdb, kOpen));
    ASSERT_EQ(0, fdb_create_dir(&fdb, kDamaged));
    ASSERT_EQ(0, obj_write(obj(kOpen), "@access.json",
                           R"({"view":{"groups":["*"]},"exec":{"groups":["*"]},)"
                           R"("edit":{"groups":["*"]}})",
                           0));
    const std::string sound = deny_all(R"("ops.group")");
    std::string many;
    for (int k = 0; k < 100000; k++) many += "\"g" + std::to_string(k) + ".group\",";
    const std::string huge = deny_all(many + R"("ops.group")");
    const std::string deep =
        R"({"view":)" + std::string(40000, '[') + std::string(40000, ']') + "}";
    const std::string long_mode =
        R"({"view":{"mode":")" + std::string(1 << 20, 'd') + R"(","groups":["ops.group"]}})";
    struct Case {
        std::string label, doc;
        int want;  // the viewer's modes through the rules (view 1, exec 2, edit 4)
        bool damaged;
    };
    std::vector<Case> cases = {
        // Sound documents decide as written.
        {"sound deny", sound, 0, false},
        {"allow for another group", R"({"view":{"groups":["eng.group"]}})", 6, false},
        {"null", "null", 7, false},
        {"no rules", "{}", 7, false},
        {"null element", R"({"view":{"mode":"deny","groups":[null,"ops.group"]}})", 6, false},
        {"empty", "", 0, true},
        // Wrong types: the rule's own mode is denied, the others decided as usual.
        {"groups a text", R"({"view":{"mode":"deny","groups":"ops.group"}})", 6, true},
        {"groups nested", R"({"view":{"mode":"deny","groups":[["ops.group"]]}})", 6, true},
        {"group a number", R"({"view":{"mode":"deny","groups":[7]}})", 6, true},
        {"groups null", R"({"view":{"mode":"deny","groups":null}})", 6, true},
        {"groups an object", R"({"view":{"mode":"deny","groups":{"0":"ops.group"}}})", 6, true},
        {"mode a number", R"({"exec":{"mode":1,"groups":["ops.group"]}})", 5, true},
        {"mode null", R"({"exec":{"mode":null,"groups":["ops.group"]}})", 5, true},
        {"rule a text", R"({"edit":"deny"})", 3, true},
        {"rule an array", R"({"view":["ops.group"]})", 6, true},
        {"document an array", R"([{"view":{"groups":["ops.group"]}}])", 0, true},
        {"document a text", R"("deny")", 0, true},
        {"document a number", "42", 0, true},
        // Wrong case, or a blank: not "deny", and not "allow" either.
        {"Deny", R"({"view":{"mode":"Deny","groups":["ops.group"]}})", 6, true},
        {"DENY", R"({"exec":{"mode":"DENY","groups":["*"]}})", 5, true},
        {"Allow", R"({"edit":{"mode":"Allow","groups":["ops.group"]}})", 3, true},
        {"deny with a blank", R"({"view":{"mode":"deny ","groups":["ops.group"]}})", 6, true},
        // What the tokenizer takes beyond JSON: the document as a whole is damaged, and the null
        // forms of the same rules are denied as wrong types.
        {"groups without a value", R"({"view":{"mode":"deny","groups"}})", 0, true},
        {"mode without a value", R"({"view":{"mode","groups":["*"]}})", 0, true},
        {"mode and its word as members", R"({"view":{"mode","deny","groups":["*"]}})", 0, true},
        {"rule without a value", R"({"view"})", 0, true},
        {"rule null", R"({"view":null})", 6, true},
        {"single quotes", R"({'view':{'mode':'deny','groups':['*']}})", 0, true},
        {"a bare word", "nothing", 0, true},
        {"a second value", R"({} {"view":{"mode":"deny","groups":["*"]}})", 0, true},
        {"a missing comma", R"({"view":{"mode":"deny" "groups":["*"]}})", 0, true},
        {"not UTF-8", "{\"view\":{\"mode\":\"deny\",\"groups\":[\"ops.group\xff\"]}}", 0, true},
        // A key twice in one object: the lookups take the first, other readers the last.
        {"mode twice", R"({"view":{"mode":"allow","mode":"deny","groups":["ops.group"]}})", 0,
         true},
        {"view twice",
         R"({"view":{"groups":["ops.group"]},"view":{"mode":"deny","groups":["ops.group"]}})", 0,
         true},
        {"view twice, once escaped",
         R"({"view":{"groups":["*"]},"\u0076iew":{"mode":"deny","groups":["*"]}})", 0, true},
        {"groups twice", R"({"exec":{"groups":["ops.group"],"groups":[]}})", 0, true},
        // Keys in another case: passed over by the lookups, so they deny their mode.
        {"View", R"({"View":{"mode":"deny","groups":["*"]}})", 6, true},
        {"VIEW beside view", R"({"view":{"groups":["*"]},"VIEW":{"mode":"deny","groups":["*"]}})",
         6, true},
        {"Mode", R"({"view":{"Mode":"deny","groups":["*"]}})", 6, true},
        {"GROUPS", R"({"exec":{"mode":"deny","GROUPS":["*"]}})", 5, true},
        // Huge: a long but sound list decides; too deep to parse, or cut, denies everything.
        {"100000 groups", huge, 0, false},
        {"huge cut", huge.substr(0, huge.size() / 2), 0, true},
        {"too deep", deep, 0, true},
        {"mode of 1 MiB", long_mode, 6, true},
    };
    // Cut short anywhere, as a crash leaves a file.
    for (size_t n = 1; n < sound.size(); n++) {
        cases.push_back({"cut at " + std::to_string(n), sound.substr(0, n), 0, true});
    }
    const std::string file = std::string(kDamaged) + "/@access.json";
    group_record *ops = group("/projects/p1/groups/ops.group");
    ASSERT_NE(nullptr, ops);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        log_.clear();
        ASSERT_EQ(0, obj_write(obj(kDamaged), "@access.json", c.doc.data(), int64_t(c.doc.size())));
        for (const uint32_t mode : {ACS_VIEW, ACS_EXEC, ACS_EDIT}) {
            SCOPED_TRACE(mode);
            EXPECT_EQ(int(c.want & mode), acs(user("ann"), kDamaged, mode, 1));
            EXPECT_EQ(int(c.want & mode), acs_group(ops, kDamaged, mode, 1));
            EXPECT_EQ(int(mode), acs(user("adm"), kDamaged, mode, 1));
        }
        EXPECT_EQ(c.want, acs_bits(user("ann"), kDamaged, 7, 7));
        EXPECT_EQ(7, acs_bits(user("adm"), kDamaged, 7, 0));
        // One line per read of the document, naming it.
        EXPECT_EQ(c.damaged ? 1 : 0, log_.count(file)) << log_.text().substr(0, 300);
    }
    log_.clear();
    ASSERT_EQ(0, obj_write(obj(kDamaged), "@access.json", R"({"view":{"mode":"Deny"}})", 0));
    EXPECT_EQ(0, acs(user("ann"), kDamaged, ACS_VIEW, 1));
    // The groups are read again after the write too, and bad.group logs its filter then.
    const auto line_of_file = [&] {
        std::string found;
        for (const std::string &l : log_.lines())
            if (l.find(file) != std::string::npos) found = l;
        return found;
    };
    ASSERT_EQ(1, log_.count(file));
    EXPECT_NE(std::string::npos,
              line_of_file().find(file + R"(: "view" has a "mode" neither "allow" nor "deny"; )"
                                         "view denied to all but administrators"))
        << line_of_file();
    const std::pair<const char *, const char *> whole[] = {
        {R"({"view"})", "is not strict JSON in UTF-8"},
        {R"({"view":{},"view":{}})", "holds a key twice in one object"},
    };
    for (const auto &[doc, fault] : whole) {
        log_.clear();
        ASSERT_EQ(0, obj_write(obj(kDamaged), "@access.json", doc, 0));
        EXPECT_EQ(0, acs(user("ann"), kDamaged, ACS_EDIT, 1));
        ASSERT_EQ(1, log_.count(file));
        EXPECT_NE(std::string::npos,
                  line_of_file().find(file + ": the document " + fault +
                                      "; view, edit, exec denied to all but administrators"))
            << line_of_file();
    }
}

// A group whose document does not parse, or whose members have the wrong types, grants nothing:
// not its members' group names in the project, not a place among their groups, no variables.
TEST_F(Acs, DamagedGroupsGrantNothing) {
    std::unique_ptr<Table> table(standard_table());
    const char *path = "/projects/p1/groups/eng.group";
    const std::string file = std::string(path) + "/@prop.json";
    struct Case {
        const char *doc;
        bool damaged;
    };
    const Case cases[] = {
        {R"({"users":["cat"],"inactive":0})", false},
        {R"({"users":["cat",null],"tag_filter":null})", false},
        {R"({"users":["cat"])", true},
        {"", true},
        {R"(["cat"])", true},
        {R"({"users":"cat"})", true},
        {R"({"users":["cat",7]})", true},
        {R"({"users":["cat",["eve"]]})", true},
        {R"({"users":["cat"],"inactive":"no"})", true},
        {R"({"users":["cat"],"tag_filter":1})", true},
        {R"({"users":["cat"],"tag_filter":["x"]})", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        log_.clear();
        ASSERT_EQ(0, obj_write(obj(path), "@prop.json", c.doc, int64_t(strlen(c.doc))));
        user_reset_group_cache();
        user_record *cat = user("cat");
        user_read_temp_groups(cat, "/projects/p1", 1);
        group_record *eng = group(path);
        ASSERT_NE(nullptr, eng);
        EXPECT_EQ(c.damaged ? GROUP_F_DAMAGED : 0, eng->flags);
        EXPECT_EQ(c.damaged ? 0 : 1, acs(cat, kB, ACS_VIEW, 1));
        EXPECT_EQ(c.damaged ? 0 : 1, acs(cat, "/projects/p1", ACS_VIEW, 1));
        EXPECT_EQ(c.damaged ? std::vector<std::string>() : std::vector<std::string>{path},
                  group_paths("cat"));
        EXPECT_EQ(c.damaged ? std::vector<int32_t>() : std::vector<int32_t>({0, 1, 2, 3, 4, 5}),
                  bits(eng->alarm_view));
        EXPECT_EQ(c.damaged ? 1 : 0, log_.count("group error: " + file)) << log_.text();
    }
}

// A damaged group leaves unknown whom the rules that name it meant: every such rule denies its
// mode to all but administrators, allow and deny alike. Here cat holds eng.group besides
// viewers.group, which a deny rule keeps out of the office: read as no member, the damaged group
// would let cat in through eng.group.
TEST_F(Acs, RulesThatNameADamagedGroupDenyTheirMode) {
    const char *viewers = "/projects/p1/groups/viewers.group";
    const char *office = "/projects/p1/nodes/office.node";
    const char *shared = "/projects/p1/nodes/shared.node";
    for (const char *dir : {viewers, office, shared}) ASSERT_EQ(0, fdb_create_dir(&fdb, dir));
    ASSERT_EQ(0, obj_write(obj(office), "@access.json",
                           R"({"view":{"mode":"deny","groups":["viewers.group"]}})", 0));
    ASSERT_EQ(0, obj_write(obj(shared), "@access.json",
                           R"({"view":{"groups":["viewers.group","ops.group"]}})", 0));
    Table table({{office, {"pump"}}, {shared, {"pump"}}});
    const std::string file = std::string(viewers) + "/@prop.json";
    struct Case {
        const char *label;
        std::string doc;
        bool damaged;
    };
    const Case cases[] = {
        {"sound", R"({"users":["cat"]})", false},
        {"sound, each key once at each level", R"({"users":["cat"],"note":{"users":[]}})", false},
        {"cut", R"({"users":["cat"])", true},
        {"users a text", R"({"users":"cat"})", true},
        {"a member without a value", R"({"users":["cat"],"inactive"})", true},
        {"single quotes", R"({'users':['cat']})", true},
        {"Users", R"({"Users":["cat"]})", true},
        {"Inactive", R"({"users":["cat"],"Inactive":false})", true},
        {"Tag_filter", R"({"users":["cat"],"Tag_filter":"pump"})", true},
        {"empty", "", true},
        {"users twice", R"({"users":["cat"],"users":[]})", true},
        {"users twice, once escaped", R"({"users":["cat"],"\u0075sers":[]})", true},
        {"not UTF-8", "{\"users\":[\"cat\",\"\xff\"]}", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        log_.clear();
        ASSERT_EQ(0, obj_write(obj(viewers), "@prop.json", c.doc.data(), int64_t(c.doc.size())));
        // Read first while another group's sets are built, so that its own wait for that build.
        group_record *eng = group("/projects/p1/groups/eng.group");
        ASSERT_NE(nullptr, eng);
        EXPECT_EQ(c.damaged ? std::vector<int32_t>() : std::vector<int32_t>{0},
                  bits(eng->alarm_view));
        group_record *g = group(viewers);
        ASSERT_NE(nullptr, g);
        EXPECT_EQ(c.damaged ? GROUP_F_DAMAGED : 0, g->flags);
        EXPECT_EQ(c.damaged ? std::vector<int32_t>() : std::vector<int32_t>{1},
                  bits(g->alarm_view));
        for (const char *login : {"cat", "ann", "adm"}) user_drop_temp_groups(user(login));
        const int open = c.damaged ? 0 : 1;
        EXPECT_EQ(0, acs(user("cat"), office, ACS_VIEW, 1));
        EXPECT_EQ(open, acs(user("ann"), office, ACS_VIEW, 1));
        EXPECT_EQ(open, acs(user("cat"), shared, ACS_VIEW, 1));
        EXPECT_EQ(open, acs(user("ann"), shared, ACS_VIEW, 1));
        EXPECT_EQ(open, acs_group(eng, office, ACS_VIEW, 1));
        EXPECT_EQ(1, acs(user("adm"), office, ACS_VIEW, 1));
        EXPECT_EQ(1, acs(user("cat"), kB, ACS_VIEW, 1));  // rules that name it not are as before
        EXPECT_EQ(c.damaged ? 1 : 0, log_.count("group error: " + file + " ")) << log_.text();
        if (c.damaged) {
            EXPECT_EQ(1, log_.count("; every rule that names viewers.group denies its mode to all "
                                    "but administrators"))
                << log_.text();
        }
    }
}

// ---- Alarm objects ----

TEST_F(Acs, AlarmObjectsPerUser) {
    std::unique_ptr<Table> table(standard_table());
    const char *p1 = "/projects/p1", *nodes = "/projects/p1/nodes";
    table->alarm(0, {kA, nodes, p1});
    table->alarm(3, {kB, nodes, p1});
    table->alarm(5, {kC, kB, p1});
    struct Case {
        const char *login;
        std::set<std::string> viewed, hidden;
    };
    const Case cases[] = {
        // ann sees variables 0 and 5 (pump); b.node is shown for 5 but hidden from her.
        {"ann", {kA, nodes, p1, kC}, {kB}},
        {"cat", {kA, kB, kC, nodes, p1}, {}},
        {"adm", {kA, kB, kC, nodes, p1}, {}},
        {"nob", {}, {}},
        {"blk", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.login);
        user_record *u = user(c.login);
        user_init_alarm_objects(u);
        ASSERT_NE(nullptr, u->alarm_objects);
        std::set<std::string> viewed, hidden;
        uint32_t pos = 0;
        while (text_map_item *it = text_map_next(u->alarm_objects, &pos)) {
            const auto *ao = static_cast<alarm_object *>(it->value);
            EXPECT_STREQ(it->key, ao->path);
            EXPECT_EQ(0u, ao->au_count + ao->aa_count + ao->iu_count + ao->changed);
            (ao->view ? viewed : hidden).insert(ao->path);
        }
        EXPECT_EQ(c.viewed, viewed);
        EXPECT_EQ(c.hidden, hidden);
    }
    // Built once: a second call keeps the map until it is released.
    text_map *map = user("ann")->alarm_objects;
    user_init_alarm_objects(user("ann"));
    EXPECT_EQ(map, user("ann")->alarm_objects);
    user_free_alarm_objects(user("ann"));
    EXPECT_EQ(nullptr, user("ann")->alarm_objects);
}

// ---- Changes of rules and groups ----

// Every change that may decide otherwise drops what was decided before: the groups' sets, the
// cached group paths and the users' alarm objects, so that the next decision reads the rules as
// they stand; changes that decide nothing keep them.
// A tree staged in the staging area comes in at d2.node as a restore's does, or goes back out by
// the exchange that follows it.
int commit(bool back) {
    static std::string staged;
    const char *path = "/projects/p1/d2.node";
    if (back) return fdb_exchange_obj(&fdb, path, staged.c_str());
    char *made = fdb_stage_new(&fdb, nullptr);
    if (made == nullptr) return errno;
    staged = made;
    free(made);
    fdb_scan_job *job = nullptr;
    const int rc =
        fdb_scan_begin(&fdb, path, staged.c_str(), FDB_SCAN_FIRST | FDB_SCAN_REPLACE, &job);
    return rc != 0 ? rc : fdb_scan_commit(&fdb, job);
}

TEST_F(Acs, RuleChangesDropWhatWasDecidedOnThem) {
    std::unique_ptr<Table> table(standard_table());
    table->alarm(0, {kA});
    const auto write = [](const char *path, const char *doc, const char *content) {
        return [=] { return obj_write(obj(path), doc, content, 0); };
    };
    struct Case {
        const char *what;
        std::function<int()> change;
        bool dropped;
    };
    const Case cases[] = {
        {"rules written", write(kB, "@access.json", R"({"view":{"groups":["*"]}})"), true},
        {"rules deleted", write(kB, "@access.json", nullptr), true},
        {"group written", write("/projects/p1/groups/eng.group", "@prop.json", "{}"), true},
        {"other document of an object with rules",
         write(kA, "@prop.json", R"({"id":1,"title":"a"})"), false},
        {"document of an object without rules", write(kC, "@prop.json", R"({"id":3,"title":"c"})"),
         false},
        {"object with rules moved",
         [] { return fdb_move_obj(&fdb, "/projects/p1/nodes/s.node", "/projects/p1/s2.node"); },
         true},
        {"object with rules copied",
         [] { return test::whole_copy(&fdb, "/projects/p1/s2.node", "/projects/p1/s3.node"); },
         true},
        {"object with rules deleted", [] { return obj_delete("/projects/p1/s3.node"); }, true},
        {"folder holding rules moved",
         [] { return fdb_move_obj(&fdb, "/projects/p1/nodes", "/projects/p1/n2"); }, true},
        {"folder holding rules moved back",
         [] { return fdb_move_obj(&fdb, "/projects/p1/n2", "/projects/p1/nodes"); }, true},
        {"group made", [] { return fdb_create_dir(&fdb, "/projects/p1/groups/new.group"); }, true},
        {"group deleted", [] { return obj_delete("/projects/p1/groups/new.group"); }, true},
        // A node without rules is judged by the rules above it: where it stands decides.
        {"object without rules made",
         [] { return fdb_create_dir(&fdb, "/projects/p1/nodes/d.node"); }, true},
        {"object without rules moved",
         [] { return fdb_move_obj(&fdb, "/projects/p1/nodes/d.node", "/projects/p1/d.node"); },
         true},
        {"object without rules copied",
         [] { return test::whole_copy(&fdb, "/projects/p1/d.node", "/projects/p1/d2.node"); },
         true},
        {"object without rules deleted", [] { return obj_delete("/projects/p1/d.node"); }, true},
        // A restore's tree comes in as the start reads one, without the creation hooks: only its
        // commit, and the exchange that puts the old tree back, say that the tree changed.
        {"tree brought in whole in the place of another", [] { return commit(false); }, true},
        {"tree put back by the exchange", [] { return commit(true); }, true},
        // Outside the projects no rules or groups live: a log-in's session decides nothing.
        {"object outside the projects made", [] { return fdb_create_dir(&fdb, "/users/x"); },
         false},
        {"object outside the projects deleted", [] { return obj_delete("/users/x"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        user_record *ann = user("ann");
        user_init_alarm_objects(ann);
        ASSERT_NE(nullptr, ann->alarm_objects);
        const text_map *map = ann->alarm_objects;
        ASSERT_FALSE(group_paths("ann").empty());
        obj_rec *ops = obj("/projects/p1/groups/ops.group");
        ASSERT_EQ(0, c.change());
        EXPECT_EQ(c.dropped, ann->alarm_objects == nullptr);
        EXPECT_EQ(c.dropped ? nullptr : map, ann->alarm_objects);
        EXPECT_EQ(c.dropped, user_group_cache.count == 0);
        EXPECT_EQ(c.dropped, (ops->flags & OBJ_FLAG_INVALID) != 0);
    }

    // The next decision takes the rules as written: ann's group loses node a, and regains it.
    group_record **groups = user_groups(user("ann"));
    EXPECT_EQ(1, acs_var(user("ann"), groups, 0, ACS_VAR_VIEW));
    free(groups);
    ASSERT_EQ(0, obj_write(obj(kA), "@access.json", R"({"view":{"groups":["eng.group"]}})", 0));
    groups = user_groups(user("ann"));
    EXPECT_EQ(0, acs_var(user("ann"), groups, 0, ACS_VAR_VIEW));
    EXPECT_EQ(0, acs_var(user("ann"), groups, 0, ACS_VAR_EXEC));
    free(groups);
    user_init_alarm_objects(user("ann"));
    EXPECT_EQ(0u, user("ann")->alarm_objects->count);
    ASSERT_EQ(0, obj_write(obj(kA), "@access.json", R"({"exec":{"groups":["ops.group"]}})", 0));
    groups = user_groups(user("ann"));
    EXPECT_EQ(1, acs_var(user("ann"), groups, 0, ACS_VAR_VIEW));
    EXPECT_EQ(1, acs_var(user("ann"), groups, 0, ACS_VAR_EXEC));
    free(groups);
}

// ---- HTTP ----

// A request as the HTTP layer hands it over: its decoded path and its Cookie header.
class Request {
   public:
    Request(const char *path, const char *cookie) {
        kv_init(&r_.headers, 2);
        if (cookie) kv_push(&r_.headers, "Cookie", cookie, 0);
        path_ = path ? path : "";
        parts_.path = path ? path_.data() : nullptr;
        r_.uri = &parts_;
    }
    ~Request() {
        free(r_.cookie_copy);
        kv_free(&r_.headers);
    }
    http_request *get() { return &r_; }

   private:
    http_request r_{};
    uri_parts parts_{};
    std::string path_;
};

TEST_F(Acs, HttpFileAccessByTheCookiesUser) {
    const std::string ann = std::string("login=ann; token=") + kToken;
    const std::string adm = std::string("token=") + kToken + "; login=adm";
    const std::string blk = std::string("login=blk; token=") + kToken;
    const std::string wrong = "login=ann; token=" + std::string(64, 'f');
    const std::string long_path = "projects/p1/" + std::string(FDB_PATH_MAX, 'x');
    struct Case {
        const char *path;
        const std::string *cookie;
        int want, proxy, admin;
    };
    const Case cases[] = {
        {"projects/p1/nodes/a.node", &ann, 1, 1, 0},
        {"projects/p1/nodes/a.node/@prop.json", &ann, 1, 1, 0},  // a document: its object
        {"projects/p1/nodes/b.node/@prop.json", &ann, 0, 1, 0},
        {"projects/p1/nodes/b.node/@prop.json", &adm, 1, 1, 1},
        {"projects/p1/nodes/a.node/x.txt", &ann, 0, 1, 0},  // no object of the database
        {"projects/p2/@access.json", &ann, 0, 1, 0},
        {"projects/p1/nodes/a.node", &blk, 0, 0, 0},
        {"projects/p1/nodes/a.node", &wrong, 0, 0, 0},
        {"projects/p1/nodes/a.node", nullptr, 0, 0, 0},
        // Hostile paths, for administrators too.
        {"projects/p1/../p2/@prop.json", &adm, 0, 1, 1},
        {"projects/p1/./nodes", &adm, 0, 1, 1},
        {"projects/p1//nodes", &adm, 0, 1, 1},
        {"projects/p1/", &adm, 0, 1, 1},
        {"projects/p1/@", &adm, 1, 1, 1},
        {long_path.c_str(), &adm, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path).substr(0, 50) + " " + (c.cookie ? *c.cookie : "-"));
        Request r(c.path, c.cookie ? c.cookie->c_str() : nullptr);
        EXPECT_EQ(c.want, acs_http(r.get()));
        EXPECT_EQ(c.proxy, acs_http_proxy(r.get()));
        EXPECT_EQ(c.admin, acs_http_admin(r.get()));
    }
    Request none(nullptr, ann.c_str());
    EXPECT_EQ(0, acs_http(none.get()));
}

}  // namespace

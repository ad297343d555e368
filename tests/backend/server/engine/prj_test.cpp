#include "prj.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "api_table.h"
#include "drv.h"
#include "errors.h"
#include "file.h"
#include "init.h"
#include "lang.h"
#include "log_lines.h"
#include "obj.h"
#include "prj_fixture.h"
#include "project_schema.h"
#include "service.h"
#include "testutil.h"
#include "user.h"
#include "user_fixture.h"
#include "var_data.h"
#include "whole_copy.h"

namespace {

std::string text(const char *t) {
    return test::text_or_null(t);
}

// Stops the module and leaves the hooks and globals as a process that never started it.
void stop() {
    // A test's log handle has gone with the test: the stop logs nowhere.
    errors_logger = nullptr;
    prjtest::stop();
    file_on_step = nullptr;
}

// A real data directory with the projects module started on it the way the server starts it:
// the hooks before the object layer, prj_init after the accounts.
class Prj : public testing::Test {
   protected:
    void SetUp() override {
        data_ = std::make_unique<usertest::Data>(test::kBuildSchema);
        param_default_admin_password = "admin-pass1";
    }
    void TearDown() override {
        data_.reset();
        stop();
    }

    void start() { prjtest::start(*data_); }
    // What a stop and a new start of the server do to the records: everything is read anew. A
    // start after a kill follows no stop of the module.
    void restart(bool orderly = true) {
        if (orderly) prj_free();
        user_free();
        obj_free();
        prj_init_hooks();
        ASSERT_EQ(0, obj_init());
        user_init();
        prj_init();
    }

    void write(const std::string &name, const std::string &bytes) { data_->write(name, bytes); }
    std::string read(const std::string &name) { return data_->read(name); }
    // The "id" of an object's stored "@prop.json", -1 without one.
    int64_t stored_id(const std::string &object) {
        const std::string doc = read(object + "/@prop.json");
        json_token *tok = json_safe(doc.c_str(), int32_t(doc.size()));
        const int64_t id = json_exist(tok, "id") ? json_int(tok, "id") : -1;
        json_free(tok);
        return id;
    }
    static prj_info *project(const char *path) {
        return static_cast<prj_info *>(obj_payload(path));
    }
    static prj_node_info *node(const char *path) {
        return static_cast<prj_node_info *>(obj_payload(path));
    }

    std::unique_ptr<usertest::Data> data_;
};

// ---- Path functions ----

TEST_F(Prj, PathFunctions) {
    write("projects/plant.v2/@prop.json", R"({"id":3})");
    write("projects/big/@prop.json", R"({"id":"0x400000000000a"})");
    write("lang.json", R"({"en":{"project_nodes":"Nodes","project_vars":"Variables"}})");
    start();
    lang_init(&lng, data_->file("lang.json").c_str(), "en");

    const std::string long_title(300, 't');
    struct Case {
        std::string path;
        const char *name, *short_path;
    };
    const Case cases[] = {
        {"/projects/plant.v2/nodes/pump.node", "plant", "pump.node"},
        {"/projects/plant.v2/screens/sub/S.screen", "plant", "sub/S.screen"},
        {"/projects/plant.v2/screens", "plant", "screens"},
        {"/projects/plant.v2/screens/", "plant", "screens"},
        {"/projects/plant.v2", "plant", nullptr},
        {"/projects/plant.v2/", "plant", nullptr},
        {"/users/ann.user", nullptr, "ann.user"},
        {"/projects", nullptr, "projects"},
        {"/projects/" + long_title + "/nodes/a.node", nullptr, "a.node"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(text(c.name), text(prj_name(c.path.c_str())));
        EXPECT_EQ(text(c.short_path), text(prj_short_path(c.path.c_str())));
    }
    EXPECT_EQ(nullptr, prj_name(nullptr));
    EXPECT_EQ(nullptr, prj_short_path(nullptr));
    // A component longer than the buffer is refused, not cut.
    const std::string too_long = "/projects/p/nodes/" + std::string(FDB_PATH_MAX, 'x');
    EXPECT_EQ(nullptr, prj_short_path(too_long.c_str()));

    EXPECT_EQ("P3", text(prj_prefix("/projects/plant.v2")));
    EXPECT_EQ(3u, prj_id("/projects/plant.v2"));
    EXPECT_EQ("P1125899906842634", text(prj_prefix("/projects/big"))) << "the whole 64-bit id";
    EXPECT_EQ(10u, prj_id("/projects/big")) << "its low 32 bits";
    EXPECT_EQ(nullptr, prj_prefix("/projects/none"));
    EXPECT_EQ(0u, prj_id("/projects/none"));

    struct Crumb {
        std::string path;
        int skip;
        const char *want;
    };
    const Crumb crumbs[] = {
        {"/projects/plant.v2/nodes/pump.node", 0, "plant / Nodes / pump"},
        {"/projects/plant.v2/nodes/pump.node", 1, "Nodes / pump"},
        {"/projects/plant.v2/nodes/f.x/pump.node", 2, "f / pump"},
        {"/projects/plant.v2/nodes/pump.node", 3, nullptr},
        {"/projects/plant.v2/vars", 0, "plant / Variables"},
        {"/projects/plant.v2/gateways/g.gw", 0, "plant / project_gateways / g"},
        {"/projects/plant.v2/screens/s.screen", 0, "plant / screens / s"},
        // Only the section folder is translated.
        {"/projects/plant.v2/screens/nodes", 0, "plant / screens / nodes"},
        {"/projects/p", 0, "p"},
        {"/projects/", 0, nullptr},
        {"/users/ann.user", 0, nullptr},
        {"/projects/p/nodes/" + long_title, 0, nullptr},
    };
    for (const Crumb &c : crumbs) {
        SCOPED_TRACE(c.path + " skip " + std::to_string(c.skip));
        EXPECT_EQ(text(c.want), text(prj_pseudo_path(c.path.c_str(), c.skip)));
    }
    EXPECT_EQ(nullptr, prj_pseudo_path(nullptr, 0));
    lang_free(&lng);
}

// ---- Ids ----

// At start every id present counts, nodes and gateways at any depth below "nodes": the missing
// ones follow the largest, other members of the documents stay, and a restart keeps them all.
TEST_F(Prj, IdsAtStartFollowTheLargestAndSurviveRestart) {
    write("projects/a/@prop.json", R"({"id":3,"alarm_sound_fault":0})");
    write("projects/a/nodes/n1.node/@prop.json", R"({"id":4})");
    write("projects/a/nodes/f/deep/g1.gw/@prop.json", R"({"id":9,"mac":"aa:bb"})");
    write("projects/a/nodes/f/n2.node/@prop.json", R"({"prototype":"pump.proto","x":[1,2]})");
    write("projects/a/screens/n9.node/@prop.json", R"({"id":50})");  // not below "nodes"
    write("projects/b/@prop.json", R"({"title":"kept","id":0})");
    write("projects/b/nodes/n.node/@prop.json", "{}");
    write("projects/c/@prop.json", R"({"id":7})");
    write("projects/d/.keep", "");
    start();

    EXPECT_EQ(9u, prj_max_project_id);
    EXPECT_EQ(3, stored_id("projects/a"));
    EXPECT_EQ(7, stored_id("projects/c"));
    const int64_t b = stored_id("projects/b"), d = stored_id("projects/d");
    EXPECT_TRUE((b == 8 && d == 9) || (b == 9 && d == 8)) << b << " " << d;
    EXPECT_EQ(uint64_t(b), project("/projects/b")->id);
    EXPECT_NE(std::string::npos, read("projects/b/@prop.json").find(R"("title":"kept")"));
    EXPECT_EQ(PRJ_SOUND_ALARM | PRJ_SOUND_WARNING | PRJ_SOUND_NOTICE,
              project("/projects/a")->sound);

    EXPECT_EQ(10, stored_id("projects/a/nodes/f/n2.node"));
    EXPECT_EQ(R"({"id":10,"prototype":"pump.proto","x":[1,2]})",
              read("projects/a/nodes/f/n2.node/@prop.json"));
    EXPECT_EQ(10u, project("/projects/a")->max_node_id);
    EXPECT_EQ(1, stored_id("projects/b/nodes/n.node"));
    EXPECT_EQ(9u, node("/projects/a/nodes/f/deep/g1.gw")->id);
    EXPECT_EQ("aa:bb", text(node("/projects/a/nodes/f/deep/g1.gw")->mac));
    EXPECT_EQ("P3_N10", text(obj("/projects/a/nodes/f/n2.node")->prefix));
    EXPECT_EQ("P3_G9", text(obj("/projects/a/nodes/f/deep/g1.gw")->prefix));

    restart();
    EXPECT_EQ(9u, prj_max_project_id);
    EXPECT_EQ(uint64_t(b), project("/projects/b")->id);
    EXPECT_EQ(10u, project("/projects/a")->max_node_id);
    EXPECT_EQ(10, stored_id("projects/a/nodes/f/n2.node"));

    // Made one after the other: consecutive ids above all of them, and the deny rule.
    ASSERT_EQ(0, fdb_create_dir(&fdb, "/projects/e"));
    ASSERT_EQ(0, fdb_create_dir(&fdb, "/projects/f"));
    EXPECT_EQ(10, stored_id("projects/e"));
    EXPECT_EQ(11, stored_id("projects/f"));
    EXPECT_EQ(R"({"view":{"mode":"deny"}})", read("projects/e/@access.json"));
    ASSERT_NE(nullptr, obj("/projects/e")->access);
    EXPECT_EQ(1, obj("/projects/e")->access->view->deny);

    // A node made in a; a copy of a node gets the next id and keeps its other members; a
    // rename keeps its id; a move into another project takes the next id there.
    ASSERT_EQ(0, fdb_create_dir(&fdb, "/projects/a/nodes/new.node"));
    EXPECT_EQ(11, stored_id("projects/a/nodes/new.node"));
    ASSERT_EQ(0,
              test::whole_copy(&fdb, "/projects/a/nodes/f/deep/g1.gw", "/projects/a/nodes/g2.gw"));
    EXPECT_EQ(R"({"id":12,"mac":"aa:bb"})", read("projects/a/nodes/g2.gw/@prop.json"));
    EXPECT_EQ(9, stored_id("projects/a/nodes/f/deep/g1.gw"));
    ASSERT_EQ(0, fdb_move_obj(&fdb, "/projects/a/nodes/g2.gw", "/projects/a/nodes/g3.gw"));
    EXPECT_EQ(12, stored_id("projects/a/nodes/g3.gw"));
    ASSERT_EQ(0, fdb_move_obj(&fdb, "/projects/a/nodes/g3.gw", "/projects/b/nodes/g3.gw"));
    EXPECT_EQ(2, stored_id("projects/b/nodes/g3.gw"));
    EXPECT_EQ(2u, node("/projects/b/nodes/g3.gw")->id);
}

// Every way an id leaves the tree (a gateway deleted, a node moved into another project, a project
// deleted, a copy deleted) leaves it given for good: after a restart, orderly or after a kill
// (ids given in the killed run included), the next object gets an id above every id given,
// exactly the next after an orderly stop. The first start of a data directory without the
// counters (an older installation's) keeps what its ids leave, and the counters lie outside every
// object.
TEST_F(Prj, AnIdLeftBehindIsNeverGivenAgainAcrossRestarts) {
    write("projects/a/@prop.json", R"({"id":3})");
    write("projects/a/nodes/n1.node/@prop.json", R"({"id":1})");
    write("projects/a/nodes/n2.node/@prop.json", R"({"id":2})");
    write("projects/a/nodes/sub/g.gw/@prop.json", R"({"id":5})");
    write("projects/b/@prop.json", R"({"id":4})");
    write("projects/b/nodes/m.node/@prop.json", R"({"id":1})");
    start();
    EXPECT_FALSE(obj_exists("/ids.json"));
    struct Step {
        const char *what;
        std::function<int()> change;
        const char *made;  // the object made after the restart where the id was left behind
        bool orderly;      // the restart between
    };
    // Made and deleted: an id given in the run the kill ends.
    const auto made_and_deleted = [](const char *path) {
        const int rc = fdb_create_dir(&fdb, path);
        return rc != 0 ? rc : obj_delete(path);
    };
    const Step steps[] = {
        {"gateway deleted", [] { return obj_delete("/projects/a/nodes/sub/g.gw"); },
         "/projects/a/nodes/x1.node", false},
        {"gateway made and deleted", [&] { return made_and_deleted("/projects/a/nodes/g2.gw"); },
         "/projects/a/nodes/x2.node", false},
        {"node moved out",
         [] { return fdb_move_obj(&fdb, "/projects/b/nodes/m.node", "/projects/a/nodes/m.node"); },
         "/projects/b/nodes/x3.node", true},
        {"project made and deleted",
         [&] {
             const int rc = made_and_deleted("/projects/d");
             return rc != 0 ? rc : obj_delete("/projects/b");
         },
         "/projects/c", false},
        {"copy deleted",
         [] {
             const int rc =
                 test::whole_copy(&fdb, "/projects/a/nodes/n1.node", "/projects/a/nodes/copy.node");
             return rc != 0 ? rc : obj_delete("/projects/a/nodes/copy.node");
         },
         "/projects/a/nodes/x4.node", true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const std::string made = step.made;
        const bool is_project = made.rfind('/') == strlen("/projects");
        ASSERT_EQ(0, step.change());
        // The largest id given there, the one just left behind among them.
        const uint64_t given =
            is_project ? prj_max_project_id : project(prj_path(step.made))->max_node_id;
        restart(step.orderly);
        ASSERT_EQ(0, fdb_create_dir(&fdb, step.made));
        const auto id = uint64_t(stored_id(made.substr(1)));
        if (step.orderly)
            EXPECT_EQ(given + 1, id);
        else
            EXPECT_GT(id, given);
    }
    EXPECT_FALSE(obj_exists("/ids.json"));
}

// A project that comes with its own rules (a copy) keeps them, and gets an id of its own.
TEST_F(Prj, CreationWritesTheDenyRuleOnlyWhenThereIsNone) {
    write("projects/a/@prop.json", R"({"id":5})");
    write("projects/a/@access.json", R"({"view":{"mode":"allow","groups":["ops"]}})");
    start();
    ASSERT_EQ(0, test::whole_copy(&fdb, "/projects/a", "/projects/b"));
    EXPECT_EQ(R"({"view":{"mode":"allow","groups":["ops"]}})", read("projects/b/@access.json"));
    EXPECT_EQ(6, stored_id("projects/b"));
    EXPECT_EQ(5, stored_id("projects/a"));
}

// Id upkeep never rewrites a "@prop.json" that does not parse: the file stays as it is, byte for
// byte, the object keeps the id the file holds once it is mended, and the log names the file.
TEST_F(Prj, DamagedPropsAreNeverRewrittenByIdUpkeep) {
    const std::string cut = R"({"id":5,"mac":"aa:)";
    const std::string junk = "id = 6";
    const std::string cut_project = R"({"id":)";
    write("projects/a/@prop.json", R"({"id":3})");
    write("projects/a/nodes/n1.node/@prop.json", R"({"id":4})");
    write("projects/a/nodes/cut.node/@prop.json", cut);
    write("projects/a/nodes/junk.gw/@prop.json", junk);
    write("projects/b/@prop.json", R"({"id":1})");
    write("projects/b/nodes/empty.node/@prop.json", "");  // nothing to lose: it gets its id
    write("projects/c/@prop.json", cut_project);
    test::LogLines log;
    errors_logger = log.handle();
    start();

    EXPECT_EQ(cut, read("projects/a/nodes/cut.node/@prop.json"));
    EXPECT_EQ(junk, read("projects/a/nodes/junk.gw/@prop.json"));
    EXPECT_EQ(cut_project, read("projects/c/@prop.json"));
    EXPECT_EQ(0u, node("/projects/a/nodes/cut.node")->id);
    EXPECT_EQ(0u, project("/projects/c")->id);
    EXPECT_EQ(4u, project("/projects/a")->max_node_id) << "no id taken for a refused write";
    EXPECT_EQ(3u, prj_max_project_id);
    EXPECT_EQ(1, stored_id("projects/b/nodes/empty.node"));
    EXPECT_EQ(1, log.count("node id of /projects/a/nodes/cut.node not written: "
                           "/projects/a/nodes/cut.node/@prop.json does not parse"))
        << log.text();
    EXPECT_EQ(1, log.count("node id of /projects/a/nodes/junk.gw not written: "
                           "/projects/a/nodes/junk.gw/@prop.json is not an object"));
    EXPECT_EQ(1, log.count("project id of /projects/c not written: "
                           "/projects/c/@prop.json does not parse"));

    // Nor when a copy is made, or the node moves into another project.
    EXPECT_EQ(SERVER_ERROR_INVALID_FORMAT, prj_assign_node_id(node("/projects/a/nodes/cut.node")));
    ASSERT_EQ(0,
              test::whole_copy(&fdb, "/projects/a/nodes/cut.node", "/projects/a/nodes/copy.node"));
    EXPECT_EQ(cut, read("projects/a/nodes/copy.node/@prop.json"));
    ASSERT_EQ(0, fdb_move_obj(&fdb, "/projects/a/nodes/cut.node", "/projects/b/nodes/cut.node"));
    EXPECT_EQ(cut, read("projects/b/nodes/cut.node/@prop.json"));
    EXPECT_EQ(4u, project("/projects/a")->max_node_id);
    EXPECT_EQ(1u, project("/projects/b")->max_node_id);

    // Mended, the node has its own id again, and the ids given later follow it.
    write("projects/b/nodes/cut.node/@prop.json", R"({"id":5,"mac":"aa:bb"})");
    restart();
    EXPECT_EQ(5u, node("/projects/b/nodes/cut.node")->id);
    EXPECT_EQ(R"({"id":5,"mac":"aa:bb"})", read("projects/b/nodes/cut.node/@prop.json"));
    EXPECT_EQ(5u, project("/projects/b")->max_node_id);
}

// ---- Ids are the server's ----

// Whatever a write of the "@prop.json" of a project, a node or a gateway sends or leaves out, the
// object keeps its id, read back as the readers read it; the rest of the document is written. A
// document that holds the id already is written byte for byte. Other types write what they are
// given, and the server's own id upkeep still gives ids.
TEST_F(Prj, WritesKeepTheIdsOfProjectsNodesAndGateways) {
    write("projects/a/@prop.json", R"({"id":3})");
    write("projects/a/nodes/n.node/@prop.json", R"({"id":4})");
    write("projects/a/nodes/g.gw/@prop.json", R"({"id":5})");
    write("projects/a/nodes/one.node/@prop.json", R"({"id":1})");
    write("projects/a/nodes/none.node/@prop.json", "{");  // no id given: it cannot be written
    write("projects/a/screens/s.screen/@prop.json", R"({"id":1})");
    start();
    // "%" stands for the object's own id.
    struct Case {
        const char *given;  // null: the document deleted
        int code;
        const char *stored;  // null: as before
    };
    const Case cases[] = {
        {R"({"id":%,"x":1})", 0, R"({"id":%,"x":1})"},
        {R"({ "x" : 1, "id" : % })", 0, R"({ "x" : 1, "id" : % })"},
        {R"({"id":2,"x":1})", 0, R"({"id":%,"x":1})"},
        {R"({"x":[1,2]})", 0, R"({"id":%,"x":[1,2]})"},
        {R"({"id":"2"})", 0, R"({"id":%})"},
        {R"({"id":%,"id":2})", 0, R"({"id":%})"},
        {R"({"id":2,"id":%})", 0, R"({"id":%})"},
        {R"({"\u0069d":2})", 0, R"({"\u0069d":%})"},
        {R"({"id":%,"\u0069d":2})", 0, R"({"id":%})"},
        {R"({"id":2} {"id":%})", 0, R"({"id":%} {"id":%})"},
        {R"({"id":4294967298})", 0, R"({"id":%})"},  // 2^32 + 2
        {R"({"id":null,"y":true})", 0, R"({"id":%,"y":true})"},
        // Read back as the id by the forgiving reader, but not as a strict one reads them.
        {R"({"id":"%abc"})", 0, R"({"id":%})"},
        {R"({"id":true})", 0, R"({"id":%})"},
        {R"({"id":%.9})", 0, R"({"id":%})"},
        {R"({"id":%.0})", 0, R"({"id":%})"},
        {R"({"id":"0x%"})", 0, R"({"id":%})"},
        {R"({"id":"0%"})", 0, R"({"id":%})"},
        {R"({"id":" %"})", 0, R"({"id":%})"},
        {R"({"id":"%"})", 0, R"({"id":%})"},
        {R"({"id":%e0})", 0, R"({"id":%})"},
        {R"({"id":0%})", 0, R"({"id":%})"},
        {R"({"id":[%]})", 0, R"({"id":%})"},
        {"", 0, R"({"id":%})"},
        {R"({"id":%,"x":1})", 0, R"({"id":%,"x":1})"},
        {nullptr, 0, R"({"id":%})"},
        {"not json", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {"[2]", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {"null", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"("{\"id\":2}")", SERVER_ERROR_INVALID_FORMAT, nullptr},
    };
    const auto with = [](const char *text, int id) {
        std::string out = text;
        for (size_t at = out.find('%'); at != std::string::npos; at = out.find('%'))
            out.replace(at, 1, std::to_string(id));
        return out;
    };
    struct Object {
        const char *path;
        int id;
        const char *prefix;
    };
    for (const Object &o :
         {Object{"/projects/a", 3, nullptr}, Object{"/projects/a/nodes/n.node", 4, "P3_N4"},
          Object{"/projects/a/nodes/g.gw", 5, "P3_G5"},
          Object{"/projects/a/nodes/one.node", 1, "P3_N1"}}) {
        std::string before = read(std::string(o.path + 1) + "/@prop.json");
        for (const Case &c : cases) {
            const std::string given = c.given != nullptr ? with(c.given, o.id) : "";
            SCOPED_TRACE(std::string(o.path) + " " + (c.given != nullptr ? given : "<deleted>"));
            EXPECT_EQ(c.code, obj_write(obj(o.path), "@prop.json",
                                        c.given != nullptr ? given.c_str() : nullptr, 0));
            const std::string now = read(std::string(o.path + 1) + "/@prop.json");
            EXPECT_EQ(c.stored != nullptr ? with(c.stored, o.id) : before, now);
            before = now;
            const obj_rec *rec = obj(o.path);
            EXPECT_EQ(o.id, rec->id);
            EXPECT_EQ(text(o.prefix), text(rec->prefix));
        }
    }
    EXPECT_EQ(3u, project("/projects/a")->id);
    EXPECT_EQ(4u, node("/projects/a/nodes/n.node")->id);
    EXPECT_EQ(5u, node("/projects/a/nodes/g.gw")->id);

    // A node that has no id yet takes none from a writer, in any form: the next start gives it
    // the project's next, never the one another node holds.
    for (const char *given : {R"({"id":4,"x":1})", R"({"id":"4"})", R"({"x":1,"id":true})",
                              R"({"id":0})", R"({"id":"none"})"}) {
        SCOPED_TRACE(given);
        ASSERT_EQ(0, obj_write(obj("/projects/a/nodes/none.node"), "@prop.json", given, 0));
        EXPECT_EQ(-1, stored_id("projects/a/nodes/none.node"));
        EXPECT_EQ(0u, node("/projects/a/nodes/none.node")->id);
    }

    ASSERT_EQ(0, obj_write(obj("/projects/a/screens/s.screen"), "@prop.json", R"({"id":2})", 0));
    EXPECT_EQ(2, obj("/projects/a/screens/s.screen")->id);
    ASSERT_EQ(0, prj_assign_node_id(node("/projects/a/nodes/n.node")));
    EXPECT_EQ(R"({"id":6})", read("projects/a/nodes/n.node/@prop.json"));
    EXPECT_EQ("P3_N6", text(obj("/projects/a/nodes/n.node")->prefix));
}

// A project that holds a node id twice, from before the ids were the server's alone: at start,
// the later node in path order (nodes and gateways together, at any depth) takes the project's
// next id, after those without one, with a log line; the earlier keeps it, and so do nodes of
// other projects. A restart finds nothing to change, and a restore does the same as a start.
TEST_F(Prj, ARepeatedNodeIdGoesToTheLaterNodeInPathOrder) {
    write("projects/a/@prop.json", R"({"id":3})");
    write("projects/a/nodes/office.node/@prop.json", R"({"id":2})");
    write("projects/a/nodes/office_old.node/@prop.json", R"({"id":2,"x":1})");
    write("projects/a/nodes/d.node/@prop.json", R"({"id":7})");
    write("projects/a/nodes/a.node/@prop.json", R"({"id":7})");
    write("projects/a/nodes/sub/a.gw/@prop.json", R"({"id":2})");
    write("projects/a/nodes/z.node/@prop.json", "{}");
    write("projects/b/@prop.json", R"({"id":4})");
    write("projects/b/nodes/office.node/@prop.json", R"({"id":2})");
    test::LogLines log;
    errors_logger = log.handle();
    start();
    const auto ids = [&](const std::string &project) {
        std::vector<int64_t> out;
        for (const char *n :
             {"a.node", "d.node", "office.node", "office_old.node", "sub/a.gw", "z.node"})
            out.push_back(stored_id(project + "/nodes/" + n));
        return out;
    };
    EXPECT_EQ((std::vector<int64_t>{7, 9, 2, 10, 11, 8}), ids("projects/a"));
    EXPECT_EQ(R"({"id":10,"x":1})", read("projects/a/nodes/office_old.node/@prop.json"));
    EXPECT_EQ("P3_N10", text(obj("/projects/a/nodes/office_old.node")->prefix));
    EXPECT_EQ(11u, project("/projects/a")->max_node_id);
    EXPECT_EQ(2, stored_id("projects/b/nodes/office.node"));
    for (const char *line :
         {"project /projects/a: node id 7 of /projects/a/nodes/d.node is "
          "/projects/a/nodes/a.node's, given 9",
          "project /projects/a: node id 2 of /projects/a/nodes/office_old.node is "
          "/projects/a/nodes/office.node's, given 10",
          "project /projects/a: node id 2 of /projects/a/nodes/sub/a.gw is "
          "/projects/a/nodes/office.node's, given 11"})
        EXPECT_EQ(1, log.count(line)) << log.text();
    EXPECT_EQ(3, log.count(" is /projects/")) << log.text();

    restart();
    EXPECT_EQ((std::vector<int64_t>{7, 9, 2, 10, 11, 8}), ids("projects/a"));
    EXPECT_EQ(3, log.count(" is /projects/"));

    // The project brought back whole, as a restore does, with a node id twice again.
    char *made = fdb_stage_new(&fdb, nullptr);
    ASSERT_NE(nullptr, made);
    const std::string staged = made;
    free(made);
    for (const auto &[rel, doc] : {std::pair<const char *, const char *>{"", R"({"id":3})"},
                                   {"/nodes", nullptr},
                                   {"/nodes/b.node", R"({"id":5})"},
                                   {"/nodes/c.node", R"({"id":5})"}}) {
        std::filesystem::create_directories(staged + rel);
        if (doc != nullptr) std::ofstream(staged + rel + "/@prop.json") << doc;
    }
    fdb_scan_job *job = nullptr;
    ASSERT_EQ(0, fdb_scan_begin(&fdb, "/projects/a", staged.c_str(),
                                FDB_SCAN_FIRST | FDB_SCAN_READ | FDB_SCAN_REPLACE, &job));
    while (fdb_scan_step(&fdb, job, UINT64_MAX) != 0) {
    }
    ASSERT_EQ(0, fdb_scan_commit(&fdb, job));
    EXPECT_EQ(0, prj_restored("/projects/a"));
    EXPECT_EQ(5, stored_id("projects/a/nodes/b.node"));
    // Not 6: the project it replaced had given every id up to 11.
    EXPECT_EQ(12, stored_id("projects/a/nodes/c.node"));
    EXPECT_EQ(1, log.count("project /projects/a: node id 5 of /projects/a/nodes/c.node is "
                           "/projects/a/nodes/b.node's, given 12"))
        << log.text();
}

// ---- Need-build flag ----

TEST_F(Prj, NeedBuildIsStoredWholeAndSurvivesRestart) {
    write("projects/@prop.json", R"({"need_build":false,"stray":1})");
    write("projects/a/@prop.json", R"({"id":1})");
    write("projects/a/nodes/n.node/@prop.json", R"({"id":1})");
    start();
    EXPECT_EQ(0, prj_nb);
    // A change of a building type raises it, counted once.
    ASSERT_EQ(0, obj_write(obj("/projects/a/nodes/n.node"), "@prop.json", R"({"id":1,"x":2})", 0));
    EXPECT_EQ(1, prj_nb);
    EXPECT_EQ(R"({"need_build":true})", read("projects/@prop.json"));
    EXPECT_EQ(1, save_counter);

    // The flag it already has: nothing is written.
    ASSERT_EQ(0, obj_write(obj("/projects"), "@prop.json", R"({"need_build":1,"mark":1})", 0));
    EXPECT_EQ(0, prj_need_build(1));
    EXPECT_EQ(R"({"need_build":1,"mark":1})", read("projects/@prop.json"));

    restart();
    EXPECT_EQ(1, prj_nb);
    EXPECT_EQ(0, prj_need_build(0));
    EXPECT_EQ(0, prj_nb);
    EXPECT_EQ(R"({"need_build":false})", read("projects/@prop.json"));
    restart();
    EXPECT_EQ(0, prj_nb);
}

// A write that fails is reported with its code, in the result and the log, and leaves the old
// document whole; the flag and the record stay as stored, so the next change tries again.
TEST_F(Prj, FailedWritesReportAndKeepTheOldDocument) {
    write("projects/@prop.json", R"({"need_build":false})");
    write("projects/a/@prop.json", R"({"id":4,"title":"A"})");
    write("projects/a/nodes/n.node/@prop.json", R"({"id":2,"mac":"m"})");
    start();
    test::LogLines log;
    errors_logger = log.handle();
    file_on_step = [](const char *step) { return strcmp(step, "rename") == 0 ? EIO : 0; };

    EXPECT_EQ(EIO, prj_need_build(1));
    EXPECT_EQ(0, prj_nb);
    EXPECT_EQ(R"({"need_build":false})", read("projects/@prop.json"));
    EXPECT_EQ(0, static_cast<prj_root_info *>(obj_payload("/projects"))->need_build);

    EXPECT_EQ(EIO, prj_assign_project_id(project("/projects/a")));
    EXPECT_EQ(R"({"id":4,"title":"A"})", read("projects/a/@prop.json"));
    EXPECT_EQ(4u, project("/projects/a")->id);
    EXPECT_EQ(EIO, prj_assign_node_id(node("/projects/a/nodes/n.node")));
    EXPECT_EQ(R"({"id":2,"mac":"m"})", read("projects/a/nodes/n.node/@prop.json"));
    EXPECT_EQ(2u, node("/projects/a/nodes/n.node")->id);
    EXPECT_NE(std::string::npos, log.text().find("need-build flag of /projects not written: 5"))
        << log.text();
    EXPECT_NE(std::string::npos, log.text().find("project id of /projects/a not written: 5"));
    EXPECT_NE(std::string::npos,
              log.text().find("node id of /projects/a/nodes/n.node not written: 5"));
    EXPECT_NE(std::string::npos, log.text().find("id counters not written to "));

    file_on_step = nullptr;
    errors_logger = nullptr;
    EXPECT_EQ(0, prj_need_build(1));
    EXPECT_EQ(R"({"need_build":true})", read("projects/@prop.json"));
    // No id was given while its counter could not be kept.
    EXPECT_EQ(0, prj_assign_project_id(project("/projects/a")));
    EXPECT_EQ(5, stored_id("projects/a"));
    EXPECT_EQ(0, prj_assign_node_id(node("/projects/a/nodes/n.node")));
    EXPECT_EQ(3, stored_id("projects/a/nodes/n.node"));
    // With the counters kept ahead of them, ids taken by writes that fail stay used: they never
    // repeat.
    file_on_step = [](const char *step) { return strcmp(step, "rename") == 0 ? EIO : 0; };
    EXPECT_EQ(EIO, prj_assign_project_id(project("/projects/a")));
    EXPECT_EQ(EIO, prj_assign_node_id(node("/projects/a/nodes/n.node")));
    file_on_step = nullptr;
    EXPECT_EQ(5, stored_id("projects/a"));
    EXPECT_EQ(0, prj_assign_project_id(project("/projects/a")));
    EXPECT_EQ(7, stored_id("projects/a"));
    EXPECT_EQ(0, prj_assign_node_id(node("/projects/a/nodes/n.node")));
    EXPECT_EQ(5, stored_id("projects/a/nodes/n.node"));
}

// ---- Derived display fields ----

TEST_F(Prj, NodesTakeTheirPrototypesData) {
    write("projects/a/@prop.json", R"({"id":3})");
    write("projects/a/prototypes/pump.proto/@prop.json",
          R"({"status_var":"state","icon":"pump.svg","interface":"mimic",)"
          R"("desktop_mimic":"big.mimic","mobile_mimic":"small.mimic"})");
    write("projects/a/prototypes/sub/valve.proto/@prop.json", R"({"icon":"valve.svg"})");
    write("projects/a/nodes/p1.node/@prop.json", R"({"id":4,"prototype":"pump.proto"})");
    write("projects/a/nodes/p2.node/@prop.json",
          R"({"id":5,"prototype":"pump.proto","icon":"own.svg"})");
    write("projects/a/nodes/v.node/@prop.json", R"({"id":6,"prototype":"sub/valve.proto"})");
    write("projects/a/nodes/lost.node/@prop.json", R"({"id":7,"prototype":"gone.proto"})");
    write("projects/a/nodes/g.gw/@prop.json", R"({"id":8,"prototype":"pump.proto"})");
    start();

    const obj_rec *p1 = obj("/projects/a/nodes/p1.node");
    EXPECT_EQ("P3_N4_state", text(p1->status_var));
    EXPECT_EQ("pump.svg", text(obj_icon(p1)));
    EXPECT_EQ("#interface/screen", text(p1->interface));
    EXPECT_EQ("big.mimic", text(p1->desktop_mimic));
    EXPECT_EQ("small.mimic", text(p1->mobile_mimic));
    const obj_rec *p2 = obj("/projects/a/nodes/p2.node");
    EXPECT_EQ("own.svg", text(obj_icon(p2)));
    EXPECT_EQ(nullptr, p2->prototype_icon);
    EXPECT_EQ("P3_G8_state", text(obj("/projects/a/nodes/g.gw")->status_var));
    const obj_rec *v = obj("/projects/a/nodes/v.node");
    EXPECT_EQ("valve.svg", text(obj_icon(v)));
    EXPECT_EQ(nullptr, v->status_var);
    EXPECT_EQ(nullptr, v->interface);
    const obj_rec *lost = obj("/projects/a/nodes/lost.node");
    EXPECT_EQ(nullptr, lost->status_var);
    EXPECT_EQ(nullptr, obj_icon(lost));

    // The prototype changes: after a build the derived fields follow it.
    ASSERT_EQ(0, obj_write(obj("/projects/a/prototypes/pump.proto"), "@prop.json",
                           R"({"status_var":"run"})", 0));
    prj_update_objects_data();
    p1 = obj("/projects/a/nodes/p1.node");
    EXPECT_EQ("P3_N4_run", text(p1->status_var));
    EXPECT_EQ(nullptr, p1->interface);
    EXPECT_EQ(nullptr, p1->desktop_mimic);
    EXPECT_EQ(nullptr, obj_icon(p1)) << "the old prototype's icon is gone";
    ASSERT_EQ(0, obj_delete("/projects/a/prototypes/sub/valve.proto"));
    prj_update_objects_data();
    EXPECT_EQ(nullptr, obj_icon(obj("/projects/a/nodes/v.node")));
}

// The fixture's node table: blocks of the size the model gives the framework.
class NodeTable {
   public:
    explicit NodeTable(std::vector<node_data> nodes) : nodes_(std::move(nodes)) {
        drv_param_node_data_size = sizeof(node_data);
        drv_nodes_data = reinterpret_cast<uint8_t *>(nodes_.data());
        drv_nodes_count = int32_t(nodes_.size());
        text_map_init(&var_node_paths, 0);
        for (node_data &n : nodes_) {
            if (n.path) text_map_set(&var_node_paths, n.path, &n);
        }
    }
    ~NodeTable() {
        text_map_free(&var_node_paths);
        var_node_paths = {};
        drv_nodes_data = nullptr;
        drv_nodes_count = 0;
        drv_param_node_data_size = 0;
    }

   private:
    std::vector<node_data> nodes_;
};

node_data node_row(const char *name, const char *path, int32_t project, int32_t vars,
                   int32_t virt) {
    node_data n{};
    n.name = name;
    n.name_len = int32_t(strlen(name));
    n.path = path;
    n.project_id = project;
    n.vars_count = vars;
    n.virt_count = virt;
    n.phys_count = vars - virt;
    return n;
}

// The loaded variable table names nodes by id until the next build: of two nodes, or two
// projects, found at start with one id, the one the table names at its path by it keeps it (path
// order decides only where it names neither), and no id it names is given again, not even one no
// object holds any more. A restart on the same table changes nothing.
TEST_F(Prj, TheLoadedTableDecidesWhoKeepsARepeatedIdAndWhatIsGivenNext) {
    write("projects/a/@prop.json", R"({"id":3})");
    write("projects/a/nodes/a.node/@prop.json", R"({"id":2})");
    write("projects/a/nodes/office.node/@prop.json", R"({"id":2})");
    write("projects/a/nodes/b.node/@prop.json", R"({"id":5})");
    write("projects/a/nodes/c.node/@prop.json", R"({"id":5})");
    write("projects/x/@prop.json", R"({"id":7})");
    write("projects/x/nodes/n.node/@prop.json", R"({"id":1})");
    write("projects/y/@prop.json", R"({"id":7})");
    write("projects/y/nodes/n.node/@prop.json", R"({"id":1})");
    NodeTable table({node_row("P3_N2", "/projects/a/nodes/office.node", 3, 1, 0),
                     node_row("P3_N5", "/projects/a/nodes/gone.node", 3, 1, 0),
                     node_row("P3_N9", "/projects/a/nodes/deleted.node", 3, 1, 0),
                     node_row("P7_N1", "/projects/y/nodes/n.node", 7, 1, 0),
                     node_row("P12_N1", "/projects/old/nodes/n.node", 12, 1, 0)});
    test::LogLines log;
    errors_logger = log.handle();
    start();
    const auto check = [&] {
        EXPECT_EQ(2, stored_id("projects/a/nodes/office.node"));
        EXPECT_EQ(10, stored_id("projects/a/nodes/a.node"));
        EXPECT_EQ(5, stored_id("projects/a/nodes/b.node"));
        EXPECT_EQ(11, stored_id("projects/a/nodes/c.node"));
        EXPECT_EQ(11u, project("/projects/a")->max_node_id);
        EXPECT_EQ(7, stored_id("projects/y"));
        EXPECT_EQ(13, stored_id("projects/x"));
        EXPECT_EQ(13u, prj_max_project_id);
        EXPECT_EQ("P7_N1", text(obj("/projects/y/nodes/n.node")->prefix));
        EXPECT_EQ("P13_N1", text(obj("/projects/x/nodes/n.node")->prefix));
    };
    check();
    for (const char *line : {"project /projects/a: node id 2 of /projects/a/nodes/a.node is "
                             "/projects/a/nodes/office.node's, given 10",
                             "project /projects/a: node id 5 of /projects/a/nodes/c.node is "
                             "/projects/a/nodes/b.node's, given 11",
                             "project /projects/x: id 7 is /projects/y's, given 13"})
        EXPECT_EQ(1, log.count(line)) << log.text();
    restart();
    check();
    EXPECT_EQ(3, log.count(" is /projects/")) << log.text();
    ASSERT_EQ(0, fdb_create_dir(&fdb, "/projects/z"));
    EXPECT_EQ(14, stored_id("projects/z"));
}

TEST_F(Prj, ScreensTakeTheStatusVariableOfTheirMimicsNode) {
    write("projects/a/@prop.json", R"({"id":3})");
    write("projects/a/mimics/m.mimic/@prop.json", R"({"status_node":"main","status_var":"on"})");
    write("projects/a/mimics/half.mimic/@prop.json", R"({"status_node":"main"})");
    const char *screens[][2] = {
        {"s1",
         R"({"desktop_mimic":"m.mimic","param_object_mainx":"x","param_object_main":"f/p.node"})"},
        {"s2", R"({"mobile_mimic":"m.mimic","param_object_main":"f/p.node"})"},
        {"s3", R"({"desktop_mimic":"m.mimic"})"},
        {"s4", R"({"desktop_mimic":"m.mimic","param_object_main":"q.node"})"},
        {"s5", R"({"desktop_mimic":"half.mimic","param_object_main":"f/p.node"})"},
        {"s6", R"({"desktop_mimic":"none.mimic","param_object_main":"f/p.node"})"},
        // Bindings without a value, which the tokenizer accepts, bind nothing.
        {"s7", R"({"desktop_mimic":"m.mimic","param_object_main","param_object_main":"f/p.node"})"},
        {"s8", R"({"desktop_mimic":"m.mimic","param_object_main"})"},
    };
    for (const auto &s : screens)
        write("projects/a/screens/" + std::string(s[0]) + ".screen/@prop.json", s[1]);
    NodeTable table({node_row("P3_N9", "/projects/a/nodes/f/p.node", 3, 4, 1)});
    start();
    const char *want[] = {"P3_N9_on", "P3_N9_on", nullptr,    nullptr,
                          nullptr,    nullptr,    "P3_N9_on", nullptr};
    for (size_t i = 0; i < std::size(screens); i++) {
        SCOPED_TRACE(screens[i][0]);
        const std::string path = "/projects/a/screens/" + std::string(screens[i][0]) + ".screen";
        EXPECT_EQ(text(want[i]), text(obj(path.c_str())->status_var));
    }
}

TEST_F(Prj, SchedulesReadTheirFormatAndState) {
    struct Case {
        const char *content, *interface, *icon, *status;
    };
    const Case cases[] = {
        {R"({"format":"universal","enabled":true})", "#interface/universal_schedule",
         "/images/universal_schedule.svg", "enabled"},
        {R"({"format":"simple","enabled":0})", "#interface/simple_schedule",
         "/images/simple_schedule.svg", "disabled"},
        {R"({"enabled":2})", "#interface/simple_schedule", "/images/simple_schedule.svg",
         "enabled"},
        {R"({"format":"other","enabled":false})", "#interface/simple_schedule",
         "/images/simple_schedule.svg", "disabled"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        write("projects/a/schedules/s" + std::to_string(i) + ".schedule/@content.json",
              cases[i].content);
    }
    start();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].content);
        const obj_rec *rec =
            obj(("/projects/a/schedules/s" + std::to_string(i) + ".schedule").c_str());
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(cases[i].interface, text(rec->interface));
        EXPECT_EQ(cases[i].icon, text(obj_icon(rec)));
        EXPECT_EQ(cases[i].status, text(rec->status));
    }
}

// ---- Counts ----

TEST_F(Prj, CountsComeFromTheLoadedNodes) {
    write("projects/a/@prop.json", R"({"id":3})");
    write("projects/b/@prop.json", R"({"id":4})");
    write("projects/c/@prop.json", R"({"id":5})");
    start();
    for (const char *p : {"/projects/a", "/projects/b", "/projects/c"}) {
        EXPECT_EQ(0u, project(p)->stat_nodes) << p;
    }
    {
        NodeTable table({node_row("P3_N1", "/projects/a/nodes/1.node", 3, 10, 4),
                         node_row("P4_N1", "/projects/b/nodes/1.node", 4, 2, 0),
                         node_row("P3_N2", "/projects/a/nodes/2.node", 3, 5, 5)});
        prj_update_stat();
        const prj_info *a = project("/projects/a");
        EXPECT_EQ(2u, a->stat_nodes);
        EXPECT_EQ(15u, a->stat_vars);
        EXPECT_EQ(9u, a->stat_virt_vars);
        EXPECT_EQ(6u, a->stat_phis_vars);
        const prj_info *b = project("/projects/b");
        EXPECT_EQ(1u, b->stat_nodes);
        EXPECT_EQ(2u, b->stat_phis_vars);
        EXPECT_EQ(0u, project("/projects/c")->stat_nodes);
    }
    // Without a loaded table a re-read counts nothing.
    ASSERT_EQ(0, obj_write(obj("/projects/a"), "@prop.json", R"({"id":3,"x":1})", 0));
    EXPECT_EQ(0u, project("/projects/a")->stat_vars);
}

// ---- The announcement on "builder" ----

// The links of users who subscribed to "builder", next to a link without a user.
class PrjLinks : public apitest::ApiTest {
   protected:
    const char *schema() const override { return test::kBuildSchema; }
    bool with_projects() const override { return true; }
    void SetUp() override {
        ApiTest::SetUp();
        // Editors may watch builds; the subscribe handler closes anyone else's subscription.
        user_record *bob = user("bob");
        bob->flags = uint16_t(bob->flags | USER_F_EDITOR_ACCESS);
        ASSERT_EQ(0, obj_save(bob->obj));
        usertest::make_user("ann", "ann-pass1", USER_F_EDITOR_ACCESS);
    }
    void TearDown() override {
        ApiTest::TearDown();
        file_on_step = nullptr;
        errors_logger = nullptr;
    }

    // A link logged in to a fresh session of login (none: no user), subscribed to "builder"; an
    // editor's subscription gets the current state at once, read here.
    ns_rpc_connection *watcher(const char *login) {
        ns_rpc_connection *peer = login != nullptr ? session_of(login) : client();
        const std::string got =
            exchange(peer, {rpctest::request("s", "subscribe", R"({"event":"builder","id":"b"})")});
        // A link without a user is refused at once; the announcements must pass it by anyway.
        EXPECT_EQ(login == nullptr, got.find("\"error\"") != std::string::npos) << got;
        return peer;
    }
};

TEST_F(PrjLinks, NeedBuildIsAnnouncedToUsersLinksOnly) {
    ns_rpc_connection *nobody = watcher(nullptr);
    ns_rpc_connection *bob = watcher("bob");
    ns_rpc_connection *ann = watcher("ann");
    const std::string on =
        R"("event":"builder","id":"b","data":{"action":"need_build","need_build":true})";
    const std::string off =
        R"("event":"builder","id":"b","data":{"action":"need_build","need_build":false})";

    EXPECT_EQ(0, prj_need_build(1));
    EXPECT_NE(std::string::npos, inbox(bob).find(on));
    EXPECT_NE(std::string::npos, inbox(ann).find(on));
    EXPECT_EQ("[]", inbox(nobody));

    // The flag it has already: no announcement.
    EXPECT_EQ(0, prj_need_build(1));
    EXPECT_EQ("[]", inbox(bob));

    // A new subscriber's state goes to that login's links alone.
    prj_need_build_update(user("ann"));
    EXPECT_NE(std::string::npos, inbox(ann).find(on));
    EXPECT_EQ("[]", inbox(bob));
    EXPECT_EQ("[]", inbox(nobody));

    EXPECT_EQ(0, prj_need_build(0));
    EXPECT_NE(std::string::npos, inbox(bob).find(off));
    EXPECT_NE(std::string::npos, inbox(ann).find(off));
    EXPECT_EQ("[]", inbox(nobody));
}

}  // namespace

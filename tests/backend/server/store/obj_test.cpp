/*
 * Tests the object layer against a temporary data directory. Each fixture writes a schema script,
 * builds the schema from it, lays out projects, nodes, a gateway and a user on disk, then calls
 * obj_init so its start-up scan makes the records. Tests then read records, write documents
 * through obj_write, and move, copy, import or delete objects. They check that flags, ids, icons,
 * prefixes, access rules and the build and refresh counters follow those changes. TearDown stops
 * the layer and puts back every global a test changed, so no test sees another's state.
 */
#include "obj.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "init.h"
#include "param.h"
#include "prj_path.h"
#include "testutil.h"
#include "tmpdir.h"
#include "whole_copy.h"

namespace {

// The "nodes" type carries a fill of "x", so a folder "x" is expected under every nodes folder
// that is made, copied or imported. Node, gateway and "both" ask for a build; doc and "both" ask
// for a refresh. "default" lends its icon to objects of no other type. Only "projects" and "users"
// are declared under root, and the scan test expects "/other" to be left out.
const char kTypes[] = R"(var schema = {types: {
  "default": {icon: "d.svg"},
  "projects": {typedef: {name: "projects", parents: ["root"]}},
  "project": {typedef: {container: "folder", parents: ["projects"]}, icon: "p.svg"},
  "nodes": {typedef: {name: "nodes", parents: ["project"]}, fill: ["x"]},
  "node": {typedef: {ext: "node", parents: ["nodes"]}, need_build: true},
  "gateway": {typedef: {ext: "gw", parents: ["nodes"]}, need_build: true},
  "doc": {typedef: {ext: "txt", container: "file"}, need_refresh: true},
  "both": {typedef: {ext: "both"}, need_build: true, need_refresh: true},
  "users": {typedef: {name: "users", parents: ["root"]}},
  "user": {typedef: {ext: "user", parents: ["users"]}}
}};)";

// What the server's shutdown does, plus clearing the hooks obj_init set.
void stop() {
    obj_free();
    // Every hook is reset so that a later obj_init, or a test without one, starts from no
    // callbacks.
    fdb_on_created = fdb_on_inited = nullptr;
    fdb_on_get = nullptr;
    fdb_on_write_doc = nullptr;
    fdb_on_moved = nullptr;
    fdb_on_deleted = nullptr;
    fdb_on_free = nullptr;
    fdb_on_copied = nullptr;
    fdb_on_committed = nullptr;
    fdb_on_scan = nullptr;
    obj_on_record_type = nullptr;
}

class Obj : public testing::Test {
   protected:
    // The schema file and output folder must be set before init_schema_js and init_schema_json
    // run. The data directory is set only after the tree below is laid out, because obj_init scans
    // it. The globals keep pointers into script_, out_ and data_, so these strings are members
    // that outlive the test.
    void SetUp() override {
        tmp_.write_file("schema.js", kTypes);
        script_ = tmp_.file("schema.js");
        param_schema_file = script_.c_str();
        out_ = tmp_.path();
        schema_out_dir = out_.c_str();
        init_schema_js();
        init_schema_json();
        ASSERT_NE(nullptr, schema_json);
        // Two typed objects under "nodes", an untyped folder, a user, and a folder outside the
        // declared roots.
        for (const char *d : {"projects/p1/nodes/n.node", "projects/p1/nodes/g.gw",
                              "projects/p1/plain", "users/u.user", "other/a"}) {
            ASSERT_EQ(0, file_mksubpath(tmp_.file("data").c_str(), d, 0750)) << d;
        }
        // The project has id 3, and the node and the gateway both have id 7. These ids give the
        // prefixes "P3_N7" and "P3_G7" checked later.
        write("projects/p1/@prop.json", R"({"id":3})");
        write("projects/p1/nodes/n.node/@prop.json", R"({"id":7,"icon":"n.svg"})");
        write("projects/p1/nodes/g.gw/@prop.json", R"({"id":7})");
        // An empty ".txt" file directly in "/projects" becomes a doc-type file object, outside any
        // project.
        write("projects/readme.txt", "");
        data_ = tmp_.file("data");
        param_data_dir = data_.c_str();
        ASSERT_EQ(0, obj_init());
    }
    void TearDown() override {
        stop();
        text_map_free(&holds);
        free_schema_js();
        free_schema_json();
        // Back to the values the other tests start with.
        param_schema_file = "../../html/index/schema.js";
        schema_out_dir = nullptr;
        // obj_init, writes and creations raise these counters, and NeedBuildAndRefresh expects all
        // of them to be zero at the start.
        schema_crc = 0;
        param_data_dir = "../../data";
        save_counter = 0;
        prj_nb = prj_nr = 0;
    }

    // Goes straight to disk under "data", without obj_write.
    void write(const std::string &rel, const std::string &bytes) {
        tmp_.write_file("data/" + rel, bytes);
    }
    // A document written through the object layer, as the front end's edits arrive.
    void put(const char *path, const char *doc, const char *content) {
        // An ASSERT in this void helper only ends the helper, as usual in gtest, and the calling
        // test goes on.
        obj_rec *rec = obj(path);
        ASSERT_NE(nullptr, rec) << path;
        ASSERT_EQ(0, obj_write(rec, doc, content, 0));
    }

    test::TempDir tmp_;
    std::string script_, out_, data_;
};

TEST_F(Obj, ScanAdmitsOnlyTheRootProjectsAndUsers) {
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/n.node"));
    EXPECT_TRUE(obj_exists("/users/u.user"));
    EXPECT_FALSE(obj_exists("/other"));
    EXPECT_FALSE(obj_exists("/other/a"));
    // Set-up never made "x": the fill of the "nodes" type made it at the start.
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/x")) << "fill folders made at start";
    EXPECT_EQ(nullptr, obj("/other"));
}

TEST_F(Obj, CommonKeysFlagsAndPrefixes) {
    struct Case {
        const char *prop;
        uint8_t flags;
        int32_t id, index;
        const char *icon, *sort;
    };
    const Case cases[] = {
        {R"({"inactive":true})", OBJ_FLAG_INACTIVE | OBJ_FLAG_HIDDEN, 0, 0, nullptr, nullptr},
        {R"({"invisible":true})", OBJ_FLAG_INVISIBLE | OBJ_FLAG_HIDDEN, 0, 0, nullptr, nullptr},
        {R"({"inactive":true,"invisible":true})", 0x7, 0, 0, nullptr, nullptr},
        {R"({"inactive":false,"id":5,"index":2,"icon":"i.svg","sort":"b"})", 0, 5, 2, "i.svg", "b"},
        {"not json", 0, 0, 0, nullptr, nullptr},
        {nullptr, 0, 0, 0, nullptr, nullptr},  // the document deleted
    };
    // The same record is rewritten for each case. Each write replaces the whole document, so keys
    // from an earlier case must not stay: after the case with id 5, "not json" expects id 0 again.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prop ? c.prop : "<none>");
        obj_rec *before = obj("/projects/p1/plain");
        ASSERT_NE(nullptr, before);
        // The result is not checked, because the last case deletes the document.
        obj_write(before, "@prop.json", c.prop, 0);
        const obj_rec *rec = obj("/projects/p1/plain");
        EXPECT_EQ(before, rec) << "a record lives as long as its object";
        EXPECT_EQ(c.flags, rec->flags);
        EXPECT_EQ(c.id, rec->id);
        EXPECT_EQ(c.index, rec->index);
        EXPECT_EQ(test::text_or_null(c.icon), test::text_or_null(rec->icon));
        EXPECT_EQ(test::text_or_null(c.sort), test::text_or_null(rec->sort));
        // An untyped folder has no prefix; only the node and the gateway below get one.
        EXPECT_EQ(nullptr, rec->prefix);
        EXPECT_GT(rec->created, 0);
    }

    const obj_rec *node = obj("/projects/p1/nodes/n.node");
    EXPECT_STREQ("node", node->type);
    // Built from the project's id 3 and the node's id 7. The gateway with the same id gets "G" in
    // place of "N".
    EXPECT_EQ("P3_N7", test::text_or_null(node->prefix));
    EXPECT_EQ("P3_G7", test::text_or_null(obj("/projects/p1/nodes/g.gw")->prefix));
    EXPECT_EQ(nullptr, obj("/projects/p1")->prefix);
}

TEST_F(Obj, AccessRules) {
    struct Case {
        const char *doc;
        bool rules;
        uint32_t presence;
        const char *view, *edit;
    };
    const Case cases[] = {
        {R"({"view":{"groups":["ops"]},"edit":{"mode":"deny","groups":["*"]}})", true, 0x5, "0:ops",
         "1:*"},
        {R"({"exec":{"mode":"allow"},"view":{"mode":"other","groups":"ops"}})", true, 0x3,
         "0:<none>", "-"},
        {R"({"view":{"mode":"deny","groups":[]},"edit":{}})", true, 0x5, "1:", "0:<none>"},
        // A null element is left out instead of ending the list.
        {R"({"view":{"groups":[null,"ops"]},"edit":{"mode":"deny","groups":["a",null,"b"]}})", true,
         0x5, "0:ops", "1:a,b"},
        {"{}", true, 0, "-", "-"},
        {"null", false, 0, "-", "-"},
        {nullptr, false, 0, "-", "-"},
    };
    // A rule as "<deny>:<groups joined by ,>", "<none>" for no list; "-" for no rule.
    auto text = [](const obj_acl_rule *r) {
        if (r == nullptr) return std::string("-");
        std::string s = std::to_string(r->deny) + ":";
        if (r->groups == nullptr) return s + "<none>";
        // The group list ends at a null entry, and entries are joined by commas. Deny 1 with the
        // list {"a","b"} reads "1:a,b".
        for (const char **g = r->groups; *g; g++)
            s += (g == r->groups ? "" : ",") + std::string(*g);
        return s;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc ? c.doc : "<none>");
        put("/projects/p1/plain", "@access.json", c.doc);
        const obj_rec *rec = obj("/projects/p1/plain");
        // A document of "null", or none at all, leaves no rules object, while "{}" gives one with
        // nothing present.
        if (!c.rules) {
            EXPECT_EQ(nullptr, rec->access);
            continue;
        }
        ASSERT_NE(nullptr, rec->access);
        EXPECT_EQ(c.presence, rec->access->presence);
        // The exec rule exists exactly when the exec bit is in presence.
        EXPECT_EQ(c.presence & OBJ_ACCESS_EXEC ? 1 : 0, rec->access->exec != nullptr);
        EXPECT_EQ(c.view, text(rec->access->view));
        EXPECT_EQ(c.edit, text(rec->access->edit));
    }
}

// A document that is there but unusable is told from a missing one, and as rules it denies
// every mode rather than leaving the object without rules.
TEST_F(Obj, DamagedDocumentsAreToldFromMissingOnes) {
    // The fixture's layer is stopped so that a fresh obj_init scans the documents laid out below.
    stop();
    struct Case {
        const char *folder;
        const char *bytes;  // null: no document; "<dir>": a folder in the document's place
        int fault;
        uint32_t presence;  // of the rules read from it; 0: none
    };
    const Case cases[] = {
        {"missing", nullptr, OBJ_DOC_USABLE, 0},
        {"sound", R"({"view":{"groups":["a"]}})", OBJ_DOC_USABLE, OBJ_ACCESS_VIEW},
        {"null", "null", OBJ_DOC_USABLE, 0},
        {"empty", "", OBJ_DOC_EMPTY, 7},
        {"cut", R"({"view":{"mode":"deny","gr)", OBJ_DOC_NOT_JSON, 7},
        {"folder", "<dir>", OBJ_DOC_UNREADABLE, 7},
    };
    for (const Case &c : cases) {
        const std::string dir = std::string("projects/p1/") + c.folder;
        ASSERT_EQ(0, file_mksubpath(tmp_.file("data").c_str(), dir.c_str(), 0750));
        // A folder named "@access.json": the name exists, but it cannot be read as a document.
        if (c.bytes != nullptr && strcmp(c.bytes, "<dir>") == 0) {
            ASSERT_EQ(0, file_mksubpath(tmp_.file("data").c_str(), (dir + "/@access.json").c_str(),
                                        0750));
        } else if (c.bytes != nullptr) {
            write(dir + "/@access.json", c.bytes);
        }
    }
    ASSERT_EQ(0, obj_init());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        obj_rec *rec = obj(("/projects/p1/" + std::string(c.folder)).c_str());
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(c.fault, obj_doc_check(rec, "@access.json"));
        // A fault text exists for every fault and for no usable document.
        EXPECT_EQ(c.fault == OBJ_DOC_USABLE, obj_doc_fault_text(c.fault) == nullptr);
        EXPECT_EQ(c.presence, rec->access != nullptr ? rec->access->presence : 0u);
        // A damaged document gets a rule for every mode, each with no deny flag and no groups.
        if (c.fault != OBJ_DOC_USABLE) {
            // Every mode has a rule that admits no group.
            for (const obj_acl_rule *r :
                 {rec->access->view, rec->access->exec, rec->access->edit}) {
                ASSERT_NE(nullptr, r);
                EXPECT_EQ(0, r->deny);
                EXPECT_EQ(nullptr, r->groups);
            }
        }
    }
    // A null record, a null document name and a file object (readme.txt) all count as usable.
    EXPECT_EQ(OBJ_DOC_USABLE, obj_doc_check(nullptr, "@access.json"));
    EXPECT_EQ(OBJ_DOC_USABLE, obj_doc_check(obj("/projects/p1/sound"), nullptr));
    EXPECT_EQ(OBJ_DOC_USABLE, obj_doc_check(obj("/projects/readme.txt"), "@access.json"));
}

TEST_F(Obj, AccessWalkEndsAtTheProject) {
    // The rules go on "nodes" (view) and on "/projects" (exec, plus an empty view). The project
    // "p1" itself gets none.
    put("/projects/p1/nodes", "@access.json", R"({"view":{"groups":["a"]}})");
    put("/projects", "@access.json", R"({"exec":{"groups":["a"]},"view":{}})");
    struct Case {
        const char *path;
        uint32_t mode;
        const char *found;  // null: none
    };
    // Inside a project, the walk climbs from the object to the first one with a rule for an asked
    // mode. If it finds none, it returns the project itself, as with exec on n.node. Outside a
    // project it returns the object with the rule or null, as with edit on readme.txt and with the
    // user.
    const Case cases[] = {
        {"/projects/p1/nodes/n.node", OBJ_ACCESS_EXEC, "/projects/p1"},
        {"/projects/p1/nodes/n.node", OBJ_ACCESS_VIEW | OBJ_ACCESS_EDIT, "/projects/p1/nodes"},
        {"/projects/p1/nodes", OBJ_ACCESS_VIEW, "/projects/p1/nodes"},
        {"/projects/p1", OBJ_ACCESS_EXEC, "/projects/p1"},
        {"/projects/readme.txt", OBJ_ACCESS_EXEC, "/projects"},
        {"/projects/readme.txt", OBJ_ACCESS_EDIT, nullptr},
        {"/projects", OBJ_ACCESS_VIEW, "/projects"},
        {"/projects/p1/missing", OBJ_ACCESS_VIEW, nullptr},
        {"/users/u.user", OBJ_ACCESS_VIEW, nullptr},
        {nullptr, OBJ_ACCESS_VIEW, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "<null>");
        // obj_path(nullptr) is null, so the cases with no answer compare null with null.
        EXPECT_EQ(test::text_or_null(c.found),
                  test::text_or_null(obj_path(obj_access(c.path, c.mode))));
    }
}

TEST_F(Obj, WriteDropsTheParsedCopyAndTheNextLookupRereads) {
    obj_rec *rec = obj("/projects/p1/nodes/n.node");
    const json_token *old = obj_doc_json(rec, "@prop.json");
    ASSERT_NE(nullptr, old);
    // The same pointer comes back the second time: the parse is kept on the record.
    EXPECT_EQ(old, obj_doc_json(rec, "@prop.json")) << "parsed once";
    EXPECT_EQ(7, json_param_int(old, "id"));

    ASSERT_EQ(0, obj_write(rec, "@prop.json", R"({"id":9,"icon":"new.svg"})", 0));
    // The write only marks the record; the next lookup below rereads it and clears the mark.
    EXPECT_TRUE(rec->flags & OBJ_FLAG_INVALID);
    rec = obj("/projects/p1/nodes/n.node");
    EXPECT_FALSE(rec->flags & OBJ_FLAG_INVALID);
    EXPECT_EQ(9, rec->id);
    EXPECT_STREQ("new.svg", rec->icon);
    // Rebuilt from the new id: project 3 and node 9 give "P3_N9".
    EXPECT_EQ("P3_N9", test::text_or_null(rec->prefix));
    EXPECT_EQ(9, json_param_int(obj_doc_json(rec, "@prop.json"), "id"));

    // A write that fails still leaves the record's texts valid and re-reads it.
    EXPECT_NE(0, obj_write(rec, "bad/name", "{}", 0));
    EXPECT_STREQ("new.svg", obj("/projects/p1/nodes/n.node")->icon);

    // The mson is the caller's to free.
    mson *m = obj_doc_mson(rec, "@prop.json");
    ASSERT_NE(nullptr, m);
    mson_free(m);
    EXPECT_EQ(nullptr, obj_doc_mson(rec, "@none.json"));
    EXPECT_EQ(nullptr, obj_doc_json(nullptr, "@prop.json"));
    EXPECT_EQ(nullptr, obj_doc_json(rec, nullptr));
    write("projects/p1/nodes/n.node/@empty.json", "");
    // An empty document gives no parse.
    EXPECT_EQ(nullptr, obj_doc_json(rec, "@empty.json"));
}

TEST_F(Obj, LookupsAndRecordHelpers) {
    const obj_rec *node = obj("/projects/p1/nodes/g.gw");
    // The title drops the extension; the name keeps it.
    EXPECT_EQ("g", test::text_or_null(obj_title(node)));
    EXPECT_EQ("g.gw", test::text_or_null(obj_name(node)));
    // The icon comes from the record's own "icon" key (n.svg), else its type's (p.svg), and only
    // an untyped object falls back to the default's. The gateway type has none, so it gets null.
    EXPECT_EQ(nullptr, obj_icon(node)) << "its type has no icon";
    EXPECT_EQ("d.svg", test::text_or_null(obj_icon(obj("/projects/p1/plain")))) << "the default's";
    EXPECT_EQ("n.svg", test::text_or_null(obj_icon(obj("/projects/p1/nodes/n.node"))));
    EXPECT_EQ("p.svg", test::text_or_null(obj_icon(obj("/projects/p1"))));
    const obj_rec *nodes = obj("/projects/p1/nodes");
    EXPECT_EQ(nodes, obj_parent(node));
    EXPECT_EQ(nullptr, obj_parent(obj("/")));
    EXPECT_EQ(obj("/projects/p1"), obj_project("/projects/p1/nodes/g.gw"));
    EXPECT_EQ(nullptr, obj_project("/users/u.user"));
    EXPECT_EQ(nullptr, obj_path(nullptr));
    EXPECT_EQ(nullptr, obj_icon(nullptr));

    obj_rec *rec = obj("/projects/p1/plain");
    // The payload comes zero-filled. A second call with the same size gives the same block, and it
    // survives a re-read of the record.
    auto *payload = static_cast<uint8_t *>(obj_init_payload(rec, 16));
    ASSERT_NE(nullptr, payload);
    EXPECT_EQ(0, payload[15]);
    payload[0] = 42;
    EXPECT_EQ(payload, obj_init_payload(rec, 16));
    put("/projects/p1/plain", "@prop.json", "{}");
    EXPECT_EQ(payload, obj_payload("/projects/p1/plain")) << "kept across re-reads";
    EXPECT_EQ(42, payload[0]);
    // Neither the untyped folder nor the "projects" type can be saved.
    EXPECT_EQ(SERVER_ERROR_UNKNOWN_TYPE, obj_save(rec));
    EXPECT_EQ(SERVER_ERROR_UNKNOWN_TYPE, obj_save(obj("/projects")));

    EXPECT_EQ(0, obj_delete("/projects/p1/plain"));
    EXPECT_FALSE(obj_exists("/projects/p1/plain"));
    EXPECT_EQ(FDB_ERROR_OBJ_NOT_FOUND, obj_delete("/projects/p1/plain"));
}

TEST_F(Obj, RecordsFollowMovesCopiesAndDeletions) {
    obj_rec *rec = obj("/projects/p1/nodes/n.node");
    // The move goes through fdb directly; the layer's hooks carry the record along and mark it for
    // a re-read.
    ASSERT_EQ(0, fdb_move_obj(&fdb, "/projects/p1/nodes/n.node", "/projects/p1/nodes/m.node"));
    EXPECT_TRUE(rec->flags & OBJ_FLAG_INVALID);
    EXPECT_EQ(rec, obj("/projects/p1/nodes/m.node")) << "the record moves with its object";
    EXPECT_EQ("/projects/p1/nodes/m.node", test::text_or_null(obj_path(rec)));
    EXPECT_EQ(7, rec->id);
    EXPECT_STREQ("node", rec->type);

    // A copy goes through the creation steps of its type: the fill folder comes back.
    ASSERT_EQ(0, obj_delete("/projects/p1/nodes/x"));
    ASSERT_EQ(0, test::whole_copy(&fdb, "/projects/p1", "/projects/p3"));
    EXPECT_TRUE(obj_exists("/projects/p3/nodes/x"));
    EXPECT_FALSE(obj_exists("/projects/p1/nodes/x"));
    EXPECT_EQ(7, obj("/projects/p3/nodes/m.node")->id);
    EXPECT_EQ(3, obj("/projects/p3")->id);

    // Deleting the project also drops the records of everything under it.
    ASSERT_EQ(0, obj_delete("/projects/p3"));
    EXPECT_EQ(nullptr, obj("/projects/p3/nodes/m.node"));
}

TEST_F(Obj, EditorHolds) {
    // The holds map points at these stack objects for the length of the test.
    editor_hold project{const_cast<char *>("/projects/p1"), const_cast<char *>("ann"), 0};
    editor_hold top{const_cast<char *>("/projects"), const_cast<char *>("bob"), 0};
    ASSERT_EQ(0, text_map_set(&holds, project.path, &project));
    ASSERT_EQ(0, text_map_set(&holds, top.path, &top));
    struct Case {
        const char *path, *login;
        int allowed;
        editor_hold *hold;
    };
    // A hold on the project covers the project and everything under it: "bob" is refused and the
    // holder "ann" passes. A null login is refused; a null path is allowed and finds no hold.
    const Case cases[] = {
        {"/projects/p1/nodes/n.node", "bob", 0, &project},
        {"/projects/p1/nodes/n.node", "ann", 1, &project},
        {"/projects/p1", "bob", 0, &project},
        {"/projects/p10", "bob", 1, nullptr},   // a name prefix is no ancestor
        {"/projects/p2/x", "ann", 1, nullptr},  // the hold on "/projects" is never seen
        {"/projects", "ann", 1, nullptr},
        {"/projects/p1/nodes", nullptr, 0, &project},
        {nullptr, "ann", 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "<null>");
        EXPECT_EQ(c.hold, obj_get_editor_hold(c.path, c.login));
        EXPECT_EQ(c.allowed, obj_check_editor_hold(c.path, c.login));
    }
}

TEST_F(Obj, ImportTakesTheNextFreeNameAndNeedsAType) {
    tmp_.write_file("up.txt", "hello");
    const std::string src = tmp_.file("up.txt");
    struct Case {
        const char *folder, *name;
        int force;
        int error;
        const char *result;  // null: none
    };
    // A name that is taken gets "1" before its extension. With force set, the name is numbered
    // even though "fresh.txt" is not there. A name with "..", a leading "@" or ".", or a trailing
    // dot is refused. A folder whose type has no child type for the file answers
    // FDB_ERROR_OBJ_TYPE but still gives the path.
    const Case cases[] = {
        {"/projects", nullptr, 0, 0, "/projects/up.txt"},
        {"/projects", nullptr, 0, 0, "/projects/up1.txt"},  // the name exists
        {"/projects", "readme.txt", 0, 0, "/projects/readme1.txt"},
        {"/projects", "fresh.txt", 1, 0, "/projects/fresh1.txt"},  // forced
        {"/projects/p1/nodes", "plain", 0, FDB_ERROR_OBJ_TYPE, "/projects/p1/nodes/plain"},
        {"/projects/none", nullptr, 0, FDB_ERROR_OBJ_NOT_FOUND, nullptr},
        {"/projects", "../escape.txt", 0, FDB_ERROR_OBJ_PATH, nullptr},
        {"/projects", "@prop.json", 0, FDB_ERROR_OBJ_PATH, nullptr},
        {"/projects", ".hidden.txt", 0, FDB_ERROR_OBJ_PATH, nullptr},
        {"/projects", "a..b.txt", 0, FDB_ERROR_OBJ_PATH, nullptr},
        {"/projects", "dot.", 0, FDB_ERROR_OBJ_PATH, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + (c.name ? c.name : "<none>"));
        // The error starts at -1, so a call that never sets it fails the check.
        int error = -1;
        char *path = obj_import(src.c_str(), c.folder, c.name, c.force, &error);
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(test::text_or_null(c.result), test::text_or_null(path));
        // The copied bytes are read back from the data directory, under the returned path.
        if (path && error == 0) {
            EXPECT_TRUE(obj_exists(path));
            EXPECT_EQ("hello", tmp_.read_file("data" + std::string(path)));
        }
        free(path);
    }
    EXPECT_FALSE(test::exists(tmp_.file("data/projects/p1/nodes/plain"))) << "nothing copied";

    // A source that is not there answers the system's reason, with the path it would have had.
    int missing = -1;
    // The error is ENOENT, and the path is the one the import would have used.
    char *path = obj_import(tmp_.file("gone.txt").c_str(), "/projects", nullptr, 0, &missing);
    EXPECT_EQ(ENOENT, missing);
    EXPECT_EQ("/projects/gone.txt", test::text_or_null(path));
    EXPECT_FALSE(obj_exists("/projects/gone.txt"));
    free(path);
    // A name too long for any file system has no numbered sibling: refused, not a crash.
    const std::string long_name = std::string(300, 'n') + ".txt";
    // A 300-character name, even with force set.
    path = obj_import(src.c_str(), "/projects", long_name.c_str(), 1, &missing);
    EXPECT_EQ(FDB_ERROR_OBJ_PATH, missing);
    EXPECT_EQ(nullptr, path);
    free(path);
    EXPECT_FALSE(test::exists(tmp_.file("escape.txt")));
    for (const char *refused : {".hidden.txt", "a..b.txt", "dot."})
        EXPECT_FALSE(test::exists(tmp_.file("data/projects/") + refused)) << refused;

    // A tree: every new object goes through the creation steps (fill folders, flags).
    ASSERT_EQ(0, file_mkpath(tmp_.file("tree/nodes/m.node").c_str(), 0750));
    tmp_.write_file("tree/@prop.json", R"({"id":4})");
    int error = -1;
    path = obj_import(tmp_.file("tree").c_str(), "/projects", "p2", 0, &error);
    EXPECT_EQ(0, error);
    EXPECT_EQ("/projects/p2", test::text_or_null(path));
    free(path);
    EXPECT_TRUE(obj_exists("/projects/p2/nodes/x"));
    EXPECT_EQ(obj("/projects/p2"), obj_parent(obj("/projects/p2/nodes")));
    EXPECT_STREQ("node", obj("/projects/p2/nodes/m.node")->type);
    // The new node raised the need for a build once.
    EXPECT_EQ(1, prj_nb);
}

TEST_F(Obj, NeedBuildAndRefreshAreCountedOnceWhileRaised) {
    EXPECT_EQ(0, save_counter) << "the start's scan raises nothing";
    // Creating a node raises the need for a build: save_counter becomes 1 and prj_nb becomes 1.
    // Later changes to nodes add nothing while prj_nb stays raised.
    ASSERT_EQ(0, obj_create("/projects/p1/nodes/m.node"));
    EXPECT_EQ(1, save_counter);
    EXPECT_EQ(1, prj_nb);
    put("/projects/p1/nodes/n.node", "@prop.json", "{}");
    ASSERT_EQ(0, fdb_move_obj(&fdb, "/projects/p1/nodes/m.node", "/projects/p1/nodes/k.node"));
    EXPECT_EQ(1, save_counter) << "already raised";
    put("/projects/p1/plain", "@prop.json", "{}");
    EXPECT_EQ(1, save_counter) << "the default type asks for nothing";
    EXPECT_EQ(0, prj_nr);

    // Lowering the need lets the next change count again. "x.both" raises a build and a refresh,
    // so save_counter goes from 1 to 3.
    prj_need_build(0);
    ASSERT_EQ(0, obj_create("/projects/p1/plain/x.both"));
    EXPECT_EQ(3, save_counter) << "both flags, each counted";
    EXPECT_EQ(1, prj_nb);
    EXPECT_EQ(1, prj_nr);

    prj_need_build(0);
    // The need was lowered again, so the deletion takes save_counter to 4. After the refresh is
    // lowered, the doc's content write takes it to 5.
    ASSERT_EQ(0, obj_delete("/projects/p1/nodes/k.node"));
    EXPECT_EQ(4, save_counter) << "a deletion counts too";
    prj_need_refresh(0);
    put("/projects/readme.txt", "@content", "text");
    EXPECT_EQ(5, save_counter);
    EXPECT_EQ(1, prj_nr);
}

// No fixture here: prj_path works on the text alone. "/projects/" counts as its own project, while
// "/projects" and "/projectsx/a" have none.
TEST(ObjProject, PathOfAPathsProject) {
    struct Case {
        const char *path, *project;
    };
    const Case cases[] = {
        {"/projects/p1/nodes/n.node", "/projects/p1"},
        {"/projects/p1", "/projects/p1"},
        {"/projects/", "/projects/"},
        {"/projects", nullptr},
        {"/projectsx/a", nullptr},
        {"/users/u", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "<null>");
        EXPECT_EQ(test::text_or_null(c.project), test::text_or_null(prj_path(c.path)));
    }
    EXPECT_EQ(nullptr, obj_project(nullptr));
}

TEST(ObjStart, AnUnusableDataDirectoryStopsTheStart) {
    test::TempDir tmp;
    tmp.write_file("file", "");
    // A path under a regular file cannot be a directory, so obj_init must fail.
    const std::string dir = tmp.file("file/data");
    param_data_dir = dir.c_str();
    EXPECT_NE(0, obj_init());
    // stop() runs even after the failed start, then the data directory is put back for the tests
    // that follow.
    stop();
    param_data_dir = "../../data";
}

}  // namespace

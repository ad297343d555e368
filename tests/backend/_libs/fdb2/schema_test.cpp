/*
 * Tests the schema loader and the object typing built on it. A fixture points the loader's globals
 * at a temporary script and output folder, captures every log line through schema_on_log, and
 * resets each global in TearDown. start() repeats a server start: it evaluates the script and then
 * produces the schema text, reusing a stored schema.json while the script's CRC matches
 * schema.crc. The SchemaTypes fixture then loads types from that text, builds a small data tree
 * and opens an fdb over it, so tests can check how paths get their types, validation, fill folders
 * and creation.
 */
#include "schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testutil.h"
#include "tmpdir.h"

namespace {

// Collects each log line as "tag line"; SetUp and start() clear it, so logged() only sees lines
// from the latest start.
std::vector<std::string> g_log;

class Schema : public testing::Test {
   protected:
    // script_ and out_ are fixture members because the loader keeps only the c_str() pointers; the
    // strings must live until TearDown resets those globals.
    void SetUp() override {
        g_log.clear();
        schema_on_log = [](const char *tag, const char *line) {
            g_log.push_back(std::string(tag) + " " + line);
        };
        script_ = tmp_.file("schema.js");
        param_schema_file = script_.c_str();
        out_ = tmp_.path();
        schema_out_dir = out_.c_str();
    }
    // Puts every loader global back to its default and frees all state, so each test starts clean,
    // including the plain TEST below that has no fixture; fdb is freed only if it was opened.
    void TearDown() override {
        obj_free_types();
        if (fdb.root) fdb_free(&fdb);
        fdb_on_inited = fdb_on_created = nullptr;
        free_schema_js();
        free_schema_json();
        schema_on_log = nullptr;
        param_schema_file = "../../html/index/schema.js";
        param_schema_timeout = 10000;
        param_schema_heap_limit = 134217728;
        schema_out_dir = nullptr;
        schema_crc = 0;
    }

    // What a server start does: read the script, then produce the schema text.
    void start(const std::string &script) {
        tmp_.write_file("schema.js", script);
        g_log.clear();
        init_schema_js();
        init_schema_json();
    }
    // Matches a substring anywhere in any captured line, so callers can pass only part of a
    // message.
    bool logged(const std::string &part) const {
        for (const auto &l : g_log) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // A null schema_json reads as "<null>", which is how the tests tell that no schema text was
    // produced.
    std::string json() const { return test::text_or_null(schema_json); }

    test::TempDir tmp_;
    std::string script_, out_;
};

// kJson is the compact text expected from kScript: keys keep script order, the unicode escape ends
// up as raw bytes, and the escaped quote stays escaped.
const char kScript[] =
    "var schema = {types: {a: {icon: \"i\", typedef: {ext: \"node\"}}}, n: 1.5, s: "
    "\"\\u00e9\\\"q\"};\n";
const char kJson[] =
    "{\"types\":{\"a\":{\"icon\":\"i\",\"typedef\":{\"ext\":\"node\"}}},"
    "\"n\":1.5,\"s\":\"\xC3\xA9\\\"q\"}";

// Without a fixture, this test must free the script and restore schema_crc and param_schema_file
// by hand.
TEST(SchemaText, ScriptCrcIsTheStandardOne) {
    test::TempDir tmp;
    tmp.write_file("schema.js", kScript);
    const std::string path = tmp.file("schema.js");
    param_schema_file = path.c_str();
    init_schema_js();
    EXPECT_EQ(0xAB15376Bu, schema_crc);
    free_schema_js();
    schema_crc = 0;
    param_schema_file = "../../html/index/schema.js";
}

// schema.crc holds the four bytes of 0xAB15376B, lowest byte first, which is the same value logged
// in decimal as 2870294379.
TEST_F(Schema, EvaluatedOnceAndReusedWhileTheCrcMatches) {
    start(kScript);
    EXPECT_EQ(kJson, json());
    EXPECT_EQ(kJson, tmp_.read_file("schema.json"));
    EXPECT_EQ(std::string("\x6B\x37\x15\xAB", 4), tmp_.read_file("schema.crc"));
    EXPECT_TRUE(logged(" APP schema loaded, crc 2870294379"));
    EXPECT_TRUE(logged(" APP schema parsed"));

    // Unchanged script: the stored text is taken as it stands, without evaluating.
    tmp_.write_file("schema.json", "{\"kept\":1}");
    // Dropping the text held in memory makes the next start read schema.json back from disk, which
    // shows that the stored file is what gets reused.
    free_schema_json();
    start(kScript);
    EXPECT_EQ("{\"kept\":1}", json());
    // No "parse schema" line proves the script was not evaluated again.
    EXPECT_FALSE(logged("parse schema"));

    // A different script gives a different CRC, so it is evaluated again and the stored file is
    // rewritten.
    start("var schema = {changed: true};");
    EXPECT_EQ("{\"changed\":true}", json());
    EXPECT_EQ("{\"changed\":true}", tmp_.read_file("schema.json"));
    EXPECT_TRUE(logged("parse schema..."));
}

// For each failure the schema text becomes null and an error is logged, while schema.json and
// schema.crc from the earlier good start stay as they were.
TEST_F(Schema, FailedEvaluationsKeepThePreviousFiles) {
    struct Case {
        const char *what, *script, *error;
        int64_t timeout_ms;
    };
    const Case cases[] = {
        {"syntax", "var schema = {", "SyntaxError", 30000},
        {"run time", "var schema = nothing.here;", "ReferenceError", 30000},
        {"no schema", "var other = 1;", "schema is not defined", 30000},
        {"no JSON form", "var schema = function () {};", "schema has no JSON form", 30000},
        {"cyclic", "var schema = {}; schema.self = schema;", "schema has no JSON form", 30000},
        {"endless loop", "var schema = 1; for (;;) {}", "stopped after 300 ms", 300},
        {"unbounded heap", "var s = 'x'; for (;;) s += s; var schema = s;", "Error: alloc failed",
         30000},
    };
    // A 1 MiB heap lets the doubling string reach the allocation failure quickly.
    param_schema_heap_limit = 1 << 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the endless loop case uses a short timeout, 300 ms, which also appears in its error
        // text.
        param_schema_timeout = c.timeout_ms;
        // A good start before each case rewrites the files, so every case begins from the same
        // stored state.
        start(kScript);
        ASSERT_EQ(kJson, json());
        start(c.script);
        EXPECT_EQ("<null>", json());
        EXPECT_TRUE(logged(std::string("parser error: ") + c.error)) << g_log.back();
        EXPECT_EQ(kJson, tmp_.read_file("schema.json"));
        EXPECT_EQ(std::string("\x6B\x37\x15\xAB", 4), tmp_.read_file("schema.crc"));
    }
}

// With no script found, schema_crc stays 0, and a missing schema.crc also reads as 0, so the
// stored text counts as matching.
TEST_F(Schema, MissingScriptUsesOnlyAMatchingStoredText) {
    param_schema_file = "/nonexistent/schema.js";
    init_schema_js();
    EXPECT_TRUE(logged("error: schema file was not found: /nonexistent/schema.js"));
    tmp_.write_file("schema.json", "{\"old\":1}");
    init_schema_json();
    EXPECT_EQ("{\"old\":1}", json()) << "no script and no stored CRC both read 0";
    // Four bytes that do not read as 0 no longer match, so the stored text is rejected.
    tmp_.write_file("schema.crc", "abcd");
    init_schema_json();
    EXPECT_EQ("<null>", json());
}

const char kTypes[] = R"(var schema = {types: {
  "default": {icon: "d.svg"},
  "projects": {typedef: {name: "projects", parents: ["root"]}, fill: ["a", "b"]},
  "nodes": {typedef: {name: "nodes", container: "folder"}},
  "A": {typedef: {ext: "node"}},
  "B": {typedef: {ext: "node", parents: ["nodes"]}, need_build: true, interface: "b-ui"},
  "first": {typedef: {name: "same"}},
  "second": {typedef: {name: "same"}},
  "doc": {typedef: {ext: "*", container: "file"}, need_refresh: true},
  "plain": {typedef: {ext: null, parents: ["plains"]}},
  "plains": {typedef: {name: "plains"}, fill: ["x"]},
  "untyped": {icon: "u.svg"}
}};)";

// Loads kTypes and builds data/projects with nodes, plains, a folder named dirext.txt, a file with
// an extension and a file without one.
class SchemaTypes : public Schema {
   protected:
    void SetUp() override {
        Schema::SetUp();
        start(kTypes);
        ASSERT_NE(nullptr, schema_json);
        obj_init_types();
        for (const char *d : {"projects/nodes", "projects/dirext.txt", "projects/plains"}) {
            ASSERT_EQ(0, system(("mkdir -p " + tmp_.file("data/") + d).c_str()));
        }
        tmp_.write_file("data/projects/f.txt", "");
        tmp_.write_file("data/projects/file", "");
        // The hook must be set before fdb_init, so that the types see every object found at start;
        // this is what creates the fill folders checked in ValidateFillAndCreate.
        fdb_on_inited = obj_on_fdb_inited;
        ASSERT_EQ(0, fdb_init(&fdb, tmp_.file("data").c_str(), 1 << 20));
    }
};

TEST_F(SchemaTypes, TypeOfAPathByScore) {
    struct Case {
        const char *path, *type;
    };
    const Case cases[] = {
        {"/", "root"},
        {"", "root"},
        {"/projects", "projects"},           // name and parent
        {"/projects/nodes", "nodes"},        // name and container
        {"/projects/nodes/x.node", "B"},     // extension and parent beat extension alone
        {"/projects/x.node", "A"},           //
        {"/projects/same", "first"},         // equal scores: the first listed
        {"/projects/f.txt", "doc"},          // any extension, a file
        {"/projects/new.txt", "doc"},        // a missing object: the container is not asked
        {"/projects/dirext.txt", "folder"},  // a folder fails the file container
        {"/projects/noext", "folder"},       // "*" needs an extension
        {"/projects/file", "file"},          // no type, an existing file
        {"/projects/plains/p", "plain"},     // no extension allowed, and none given
        {"/projects/plains/p.x", "doc"},     //
        {"x.node", "A"},                     // without a "/", the root is the parent
        {"projects", "projects"},            //
        {"nodes/x.node", "B"},               //
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.type, test::text_or_null(obj_type(c.path)));
    }
    // With 1, an object that does not exist gets no type; once a call with 0 has typed it
    // "folder", the same call with 1 returns "folder" as well.
    EXPECT_EQ(nullptr, obj_type_ex("/projects/zzz", 1));
    EXPECT_EQ("folder", test::text_or_null(obj_type_ex("/projects/zzz", 0)));
    EXPECT_EQ("folder", test::text_or_null(obj_type_ex("/projects/zzz", 1))) << "remembered";

    const obj_type_rec *b = obj_schema_type("B");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(OBJ_TYPE_NEED_BUILD, b->flags);
    EXPECT_STREQ("b-ui", b->interface);
    EXPECT_EQ(OBJ_TYPE_NEED_REFRESH, obj_schema_type("doc")->flags);
    EXPECT_EQ(OBJ_CONTAINER_FILE, obj_schema_type("doc")->def->container);
    // Both an unknown name and null fall back to the "default" entry.
    EXPECT_STREQ("d.svg", obj_schema_type("no such type")->icon);
    EXPECT_STREQ("d.svg", obj_schema_type(nullptr)->icon);
    EXPECT_EQ(nullptr, obj_schema_type("untyped")->def);
    // All 11 entries of kTypes are kept, "untyped" included, even though it has no typedef.
    EXPECT_EQ(11, obj_types_arr.count);
}

// The demo installation's types over its own data, with an account and a session beside it: the
// folders take their types by extension, and a project's "groups" folder is not a node.
TEST_F(Schema, DemoTypesOfTheDemoData) {
    // DEMO_DIR must come from the build; the test stops if the demo script cannot be opened.
    std::ifstream in(DEMO_DIR "/html/index/schema.js");
    ASSERT_TRUE(in) << DEMO_DIR;
    start(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_NE(nullptr, schema_json);
    obj_init_types();
    const std::string data = tmp_.file("data");
    // The demo data is copied into the temporary folder, so creating folders and fdb_init only
    // change the copy.
    ASSERT_EQ(0, system(("cp -r " DEMO_DIR "/data " + data).c_str()));
    ASSERT_EQ(0, system(("mkdir -p " + data + "/users/ann.user/sessions").c_str()));
    tmp_.write_file("data/users/ann.user/@prop.json", "{}");
    tmp_.write_file("data/users/ann.user/sessions/t1.session", "{}");
    fdb_on_inited = obj_on_fdb_inited;
    ASSERT_EQ(0, fdb_init(&fdb, data.c_str(), 1 << 20));
    const struct {
        const char *path, *type;
    } cases[] = {
        {"/projects", "projects"},
        {"/projects/demo.project", "project"},
        {"/projects/demo.project/groups", "groups"},
        {"/projects/demo.project/groups/viewers.group", "group"},
        {"/projects/demo.project/nodes", "nodes"},
        {"/projects/demo.project/nodes/plant.node", "node"},
        {"/projects/demo.project/nodes/office.node", "node"},
        {"/projects/demo.project/nodes/plant.node/boiler.gateway", "gateway"},
        {"/projects/demo.project/nodes/plant.node/pump.node", "node"},
        {"/projects/demo.project/nodes/plant.node/boiler", "folder"},
        {"/projects/demo.project/nodes.node", "folder"},
        {"/users/ann.user", "user"},
        {"/users/ann.user/sessions/t1.session", "session"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.type, test::text_or_null(obj_type(c.path)));
    }
}

TEST_F(SchemaTypes, ValidateFillAndCreate) {
    // A null path fails validation as a path error before any type is checked.
    EXPECT_EQ(SERVER_ERROR_VALIDATION_PATH, obj_validate(OBJ_OP_CREATE, nullptr, nullptr));
    EXPECT_EQ(0, obj_validate(OBJ_OP_CREATE, "/projects/plains/p", nullptr));
    // "plain" allows no extension, so the same path that "doc" accepts is rejected.
    EXPECT_EQ(SERVER_ERROR_VALIDATION_PATH,
              obj_validate_type_default("plain", OBJ_OP_SAVE, "/projects/plains/p.x", nullptr));
    EXPECT_EQ(0, obj_validate_type_default("doc", OBJ_OP_SAVE, "/projects/plains/p.x", nullptr));

    // The fill folders of every object found at start.
    EXPECT_TRUE(fdb_obj_exists(&fdb, "/projects/a"));
    EXPECT_TRUE(fdb_obj_exists(&fdb, "/projects/b"));
    EXPECT_TRUE(fdb_obj_exists(&fdb, "/projects/plains/x"));

    // A null path reports that the object was not found, and a path that no type matches reports
    // an unknown type.
    EXPECT_EQ(SERVER_ERROR_OBJECT_NOT_FOUND, obj_create(nullptr));
    EXPECT_EQ(SERVER_ERROR_UNKNOWN_TYPE, obj_create("/projects/unknown"));
    ASSERT_EQ(0, obj_create("/projects/made.txt"));
    // A "doc" is created as an empty file with no children list, and a "B" node is created as a
    // folder.
    EXPECT_EQ(nullptr, fdb_get_obj(&fdb, "/projects/made.txt")->children) << "a file";
    EXPECT_EQ("", tmp_.read_file("data/projects/made.txt"));
    ASSERT_EQ(0, obj_create("/projects/nodes/pump.node"));
    EXPECT_NE(nullptr, fdb_get_obj(&fdb, "/projects/nodes/pump.node")->children) << "a folder";
    EXPECT_EQ(FDB_ERROR_OBJ_EXISTS, obj_create("/projects/nodes/pump.node"));

    // Calling obj_fill_type on "plains" creates its fill folder "x" again once it has been
    // deleted.
    ASSERT_EQ(0, fdb_delete_obj(&fdb, "/projects/plains/x"));
    obj_fill_type(fdb_get_obj(&fdb, "/projects/plains"));
    EXPECT_TRUE(fdb_obj_exists(&fdb, "/projects/plains/x"));
}

// start() never runs here, so schema_json is null: no types are loaded, and obj_type still falls
// back to "folder".
TEST_F(Schema, InvalidSchemaGivesNoTypes) {
    obj_init_types();
    EXPECT_TRUE(logged(" OBJ error: invalid schema.json"));
    EXPECT_EQ(0, obj_types_arr.count);
    EXPECT_EQ(nullptr, obj_schema_type("default"));
    EXPECT_EQ("folder", test::text_or_null(obj_type("/projects/x.node")));
}

}  // namespace

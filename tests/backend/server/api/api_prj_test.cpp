// The editor's cross views and the project templates over real links: peers started from the
// stand-in sibling call the methods as browsers do, logged in as an administrator, an editor, a
// viewer and a read-only user, on projects whose "@access.json" rules sit at several levels, with
// groups, prototypes and mimics and the objects that name them, beside a templates folder that
// holds hidden entries, links and documents that are no JSON.
#include "api_prj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "errors.h"
#include "init.h"
#include "json.h"
#include "obj.h"
#include "param.h"
#include "prj_path.h"
#include "project_schema.h"
#include "str.h"
#include "tmpdir.h"
#include "user.h"

namespace {

namespace fs = std::filesystem;
using apitest::err;
using apitest::err_data;

// p1: everyone of its groups views it, the editors' group edits it; its nodes folder denies the
// viewers exec; the node "secret", the folder "screens/priv" and the mimics are for the editors'
// group only. p2 admits administrators only; p3 has no groups folder; p4's groups folder has a
// rule of its own.
const std::pair<const char *, const char *> kFiles[] = {
    {"projects/p1/@access.json",
     R"({"view":{"groups":["*"]},"edit":{"mode":"allow","groups":["eds.group"]}})"},
    {"projects/p1/groups/eds.group/@prop.json", R"({"users":["ed","ro"]})"},
    {"projects/p1/groups/vws.group/@prop.json", R"({"users":["vw"]})"},
    {"projects/p1/groups/off.group/@prop.json", R"({"users":["vw"],"inactive":true})"},
    {"projects/p1/nodes/@access.json", R"({"exec":{"mode":"deny","groups":["vws.group"]}})"},
    {"projects/p1/nodes/a.node/@prop.json", R"({"prototype":"pump.prototype","icon":"own.svg"})"},
    {"projects/p1/nodes/area/b.node/@prop.json",
     R"({"prototype":"pump.prototype","inactive":true})"},
    {"projects/p1/nodes/secret.node/@prop.json", R"({"prototype":"pump.prototype"})"},
    {"projects/p1/nodes/secret.node/@access.json", R"({"view":{"groups":["eds.group"]}})"},
    {"projects/p1/nodes/c.node/@prop.json", R"({"prototype":"valve.prototype"})"},
    {"projects/p1/nodes/d.node/@prop.json", R"({"prototype":7})"},
    {"projects/p1/prototypes/pump.prototype/@prop.json", R"({"desktop_mimic":"m.mimic"})"},
    {"projects/p1/prototypes/valve.prototype/@prop.json", R"({"mobile_mimic":"other.mimic"})"},
    {"projects/p1/mimics/@access.json", R"({"view":{"groups":["eds.group"]}})"},
    {"projects/p1/mimics/m.mimic/@prop.json", "{}"},
    {"projects/p1/screens/s1.screen/@prop.json",
     R"({"desktop_mimic":"m.mimic","mobile_mimic":"m.mimic"})"},
    {"projects/p1/screens/sub/s2.screen/@prop.json", R"({"mobile_mimic":"m.mimic"})"},
    {"projects/p1/screens/s3.screen/@prop.json", R"({"desktop_mimic":"other.mimic"})"},
    {"projects/p1/screens/priv/@access.json", R"({"view":{"groups":["eds.group"]}})"},
    {"projects/p1/screens/priv/s4.screen/@prop.json", R"({"desktop_mimic":"m.mimic"})"},
    {"projects/p2/@access.json", R"({"view":{"groups":[]}})"},
    {"projects/p2/groups/g2.group/@prop.json", R"({"users":["vw"]})"},
    {"projects/p2/nodes/x.node/@prop.json", R"({"prototype":"pump.prototype"})"},
    {"projects/p3/@access.json", R"({"view":{"groups":["*"]}})"},
    {"projects/p4/@access.json", R"({"view":{"groups":["*"]}})"},
    {"projects/p4/groups/@access.json", R"({"view":{"groups":["g4.group"]}})"},
    {"projects/p4/groups/g4.group/@prop.json", R"({"users":["ed"]})"},
    {"projects/p4/groups/h4.group/@prop.json", R"({"users":["vw","ed"]})"},
};

// The templates: "boiler" in two languages, with a hidden file, links and a hidden folder in its
// English tree; "solo" in one language of its own; "bare" with nothing to import; "bad" whose
// description is no JSON; "empty" whose language folder holds no tree; a nested one, and entries
// that are no template folders.
const std::pair<const char *, const char *> kTemplates[] = {
    {"boiler/info.json", R"({"title":"Boiler","n":1})"},
    {"boiler/en/boiler.node/@prop.json", R"({"alias":"Boiler"})"},
    {"boiler/en/boiler.node/inner.node/@prop.json", R"({"alias":"Burner"})"},
    {"boiler/en/boiler.node/.hidden", "hidden"},
    {"boiler/en/boiler.node/.dots/@prop.json", "{}"},
    {"boiler/ru/kotel.node/@prop.json", R"({"alias":"Kotel"})"},
    {"solo/info.json", "[1,2]"},
    {"solo/xx/solo.node/@prop.json", "{}"},
    {"bare/info.json", "{}"},
    {"bad/info.json", "{\"a\":1} trailing"},
    {"empty/en/.hidden.node/@prop.json", "{}"},
    {"nested/inner/info.json", R"({"deep":true})"},
    {".secret/info.json", R"({"no":1})"},
    {"plain.txt", "not a folder"},
    {"outside/secret.txt", "secret"},
};

std::string result(const std::string &json) {
    return ",\"result\":" + json;
}

// A value as a row shows it: "-" when missing, a string's text, anything else as compact JSON.
std::string text_of(const json_token *v) {
    if (v == nullptr) return "-";
    if (json_is_str(v)) return json_toktostr(v);
    char *json = json_stringify(v, nullptr);
    std::string out = json != nullptr ? json : "?";
    std::free(json);
    return out;
}

// The answer's "result" parsed; null when it is no JSON.
class Answer : public apitest::Answer {
   public:
    using apitest::Answer::Answer;
    // Per element of the result array: the texts of the keys joined by " ", sorted.
    std::vector<std::string> rows(const std::vector<const char *> &keys) const {
        std::vector<std::string> out;
        const json_token *arr = result();
        for (int i = 0; arr != nullptr && json_is_array(arr) && i < arr->size; i++) {
            const json_token *e = json_tok(arr, std::to_string(i).c_str());
            std::string row;
            for (const char *k : keys) {
                const json_token *v = k != nullptr ? json_tok(e, k) : e;
                row += (row.empty() ? "" : " ") + text_of(v);
            }
            out.push_back(row);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The members of the result object, each re-serialised, by key.
    std::map<std::string, std::string> members() const {
        std::map<std::string, std::string> out;
        const json_token *obj = result();
        if (!json_is_object(obj)) return out;
        const json_token *key = obj + 1;
        for (int32_t k = 0; k < obj->size; k++) {
            const json_token *value = key + 1;
            char *v = json_stringify(value, nullptr);
            out[json_toktostr(key)] = v != nullptr ? v : "?";
            std::free(v);
            key = value + 1 + value->descendants;
        }
        return out;
    }
};

using Rows = std::vector<std::string>;

class ApiPrjTest : public apitest::ApiTest {
   protected:
    // The accounts and documents of this file replace the common fixture's.
    void SetUp() override {
        JournalTest::SetUp();
        jstr_free(&temp_str);
        data_ = std::make_unique<usertest::Data>(test::kReferenceSchema);
        for (const auto &[name, bytes] : kFiles) data_->write(name, bytes);
        for (const auto &[name, bytes] : kTemplates) {
            fs::create_directories(fs::path(templates_.file(name)).parent_path());
            templates_.write_file(name, bytes);
        }
        // Links inside the template tree and in the places of templates and languages.
        fs::create_symlink(templates_.file("outside/secret.txt"),
                           templates_.file("boiler/en/boiler.node/@link.json"));
        fs::create_directory_symlink(templates_.file("outside"),
                                     templates_.file("boiler/en/boiler.node/ln.node"));
        fs::create_directory_symlink(templates_.file("boiler"), templates_.file("linked"));
        fs::create_symlink(templates_.file("outside/secret.txt"),
                           templates_.file("solo/xx/solo.node/@prop2.json"));
        fs::create_directory_symlink(templates_.file("boiler/ru"), templates_.file("solo/de"));
        fs::create_symlink(templates_.file("outside/secret.txt"),
                           templates_.file("nested/inner/x.json"));
        fs::create_directories(templates_.file("nested/lnk"));
        fs::create_symlink(templates_.file("boiler/info.json"),
                           templates_.file("nested/lnk/info.json"));
        api_prj_templates_dir = templates_dir_.c_str();
        param_language = "ru";
        param_default_admin_password = "first-admin-1";
        data_->start();
        api_init();
        for (const auto &[login, flags] : {std::pair<const char *, uint16_t>{"adm", USER_F_ADMIN},
                                           {"ed", USER_F_EDITOR_ACCESS},
                                           {"vw", 0},
                                           {"ro", USER_F_READONLY | USER_F_EDITOR_ACCESS}})
            usertest::make_user(login, (std::string(login) + "-pass1").c_str(), flags);
        user_record *e = user("ed");
        e->name = str_dup("Ed \"the\" Editor");
        e->department = str_dup("Works");
        e->language = str_dup("en");
        ASSERT_EQ(0, obj_save(e->obj));
        for (const char *login : {"adm", "ed", "vw", "ro"}) peers_[login] = session_of(login);
        peers_["none"] = client();
    }
    void TearDown() override {
        api_prj_templates_dir = nullptr;
        param_language = "ru";
        prj_building = 0;
        // The holds taken through the methods outlive the data directory otherwise.
        std::vector<std::string> held;
        uint32_t pos = 0;
        while (text_map_item *it = text_map_next(&holds, &pos)) held.emplace_back(it->key);
        for (const std::string &k : held) {
            void *h = nullptr;
            text_map_remove(&holds, k.c_str(), &h);
            init_free_hold(static_cast<editor_hold *>(h));
        }
        ApiTest::TearDown();
    }

    // The member after the id, also for answers that hold "},{".
    std::string call(const char *login, const char *method, const std::string &params) {
        return after_id(exchange(peers_.at(login), {rpctest::request("q", method, params)}));
    }

    void set_language(const char *login, const char *language) {
        user_record *u = user(login);
        free(u->language);
        u->language = language != nullptr ? str_dup(language) : nullptr;
        ASSERT_EQ(0, obj_save(u->obj));
    }

    // Every entry below a data folder, links included, as paths relative to it, sorted.
    Rows tree(const std::string &folder) const {
        Rows out;
        const fs::path top = data_->file(folder);
        for (const auto &e : fs::recursive_directory_iterator(top))
            out.push_back(fs::relative(e.path(), top).string() + (e.is_symlink() ? " link" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir templates_;
    const std::string templates_dir_ = templates_.path();
    std::map<std::string, ns_rpc_connection *> peers_;
};

// The rule each mode inherits from the nearest object above with a rule for it (or the project),
// and the object's own rules: for an object without rules, one with its own, a project (nothing
// above it) and an object under a folder rule. A viewer who may not see the object is refused
// with the denying object.
TEST_F(ApiPrjTest, AccessViewsInheritAndExplicit) {
    const std::string p1_view = R"({"path":"/projects/p1","mode":"allow","groups":["*"]})";
    const std::string p1_edit = R"({"path":"/projects/p1","mode":"allow","groups":["eds.group"]})";
    const std::string p1_exec = R"({"path":"/projects/p1","mode":"allow","groups":[]})";
    const std::string nodes_exec =
        R"({"path":"/projects/p1/nodes","mode":"deny","groups":["vws.group"]})";
    const std::string none = R"({"path":null,"mode":null,"groups":null})";
    auto view = [](const std::string &v, const std::string &x, const std::string &e,
                   const std::string &own) {
        return result(R"({"inherit":{"view":)" + v + ",\"exec\":" + x + ",\"edit\":" + e +
                      "},\"explicit\":" + own + "}");
    };
    struct Case {
        const char *login, *path;
        std::string want;
    };
    const Case cases[] = {
        {"vw", "/projects/p1/nodes/area/b.node", view(p1_view, nodes_exec, p1_edit, "null")},
        {"vw", "/projects/p1/nodes",
         view(p1_view, p1_exec, p1_edit, R"({"exec":{"mode":"deny","groups":["vws.group"]}})")},
        {"ed", "/projects/p1/nodes/secret.node",
         view(p1_view, nodes_exec, p1_edit, R"({"view":{"groups":["eds.group"]}})")},
        {"ed", "/projects/p1/screens/s1.screen", view(p1_view, p1_exec, p1_edit, "null")},
        {"ro", "/projects/p1/screens/priv/s4.screen",
         view(R"({"path":"/projects/p1/screens/priv","mode":"allow","groups":["eds.group"]})",
              p1_exec, p1_edit, "null")},
        {"vw", "/projects/p1",
         view(none, none, none,
              R"({"view":{"groups":["*"]},"edit":{"mode":"allow","groups":["eds.group"]}})")},
        {"adm", "/projects/p2/nodes/x.node",
         view(R"({"path":"/projects/p2","mode":"allow","groups":[]})",
              R"({"path":"/projects/p2","mode":"allow","groups":[]})",
              R"({"path":"/projects/p2","mode":"allow","groups":[]})", "null")},
        {"vw", "/projects/p1/nodes/secret.node", err_data(5043, "/projects/p1/nodes/secret.node")},
        {"vw", "/projects/p1/screens/priv/s4.screen", err_data(5043, "/projects/p1/screens/priv")},
        {"vw", "/projects/p2/nodes/x.node", err_data(5043, "/projects/p2")},
        {"adm", "/users/ed.user", err(5043)},
        {"adm", "/projects/p1/nodes/../secret.node", err(5043)},
        {"none", "/projects/p1", err(5003)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.login) + " " + c.path);
        EXPECT_EQ(c.want,
                  call(c.login, "system_access", "{\"path\":\"" + std::string(c.path) + "\"}"));
    }
    EXPECT_EQ(err(2456), call("ed", "system_access", R"({"path":7})"));
    EXPECT_EQ(err(2456), call("ed", "system_access", R"({"path":"/projects/p1\u0000/x"})"));
    EXPECT_EQ(err(2456), call("ed", "system_access", R"({"other":"/projects/p1"})"));
}

// A project's groups, active or not, for any path inside it; a project without a groups folder
// and a path outside every project are named as missing; a groups folder the caller may not see
// is refused with the object whose rule denies.
TEST_F(ApiPrjTest, GroupsOfAProject) {
    struct Case {
        const char *login, *path;
        Rows want;
        std::string refusal;
    };
    const Rows p1 = {"eds.group", "off.group", "vws.group"};
    const Case cases[] = {
        {"vw", "/projects/p1", p1, ""},
        {"ed", "/projects/p1/nodes/area/b.node", p1, ""},
        {"vw", "/projects/p1/nodes/missing.node", p1, ""},
        {"ed", "/projects/p4/x", {"g4.group", "h4.group"}, ""},
        {"adm", "/projects/p2", {"g2.group"}, ""},
        {"vw", "/projects/p2", {}, err_data(5003, "/projects/p2")},
        {"vw", "/projects/p4", {}, err_data(5003, "/projects/p4/groups")},
        {"vw", "/projects/p3/nodes", {}, err_data(5025, "/projects/p3/groups")},
        {"adm", "/projects/none", {}, err_data(5025, "/projects/none")},
        {"adm", "/users/ed.user", {}, err_data(5025, "/users/ed.user")},
        {"adm", "/projects", {}, err_data(5025, "/projects")},
        {"none", "/projects/p1", {}, err(5003)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.login) + " " + c.path);
        const std::string got =
            call(c.login, "system_groups", "{\"path\":\"" + std::string(c.path) + "\"}");
        if (!c.refusal.empty()) {
            EXPECT_EQ(c.refusal, got);
            continue;
        }
        Answer a(got);
        EXPECT_EQ(c.want, a.rows({nullptr})) << got;
    }
}

// Every user with the groups it has in the project of the given path: only active groups, no
// "groups" key for a user without one there, the profile texts escaped or null; a project that
// does not exist gives nobody groups, even right after a call for another project. The editor
// flag decides, not the administrator's.
TEST_F(ApiPrjTest, UsersWithTheirGroups) {
    const std::vector<const char *> keys = {"login", "groups", "name", "department", "position"};
    {
        Answer a(call("ed", "editor_group_users", R"({"project":"/projects/p1/nodes"})"));
        EXPECT_EQ(Rows({"adm - null null null", "admin - null null null",
                        "ed [\"eds.group\"] Ed \"the\" Editor Works null",
                        "ro [\"eds.group\"] null null null", "vw [\"vws.group\"] null null null"}),
                  a.rows(keys));
    }
    {
        Answer a(call("ro", "editor_group_users", R"({"project":"/projects/p4"})"));
        EXPECT_EQ(Rows({"adm - null null null", "admin - null null null",
                        "ed [\"g4.group\",\"h4.group\"] Ed \"the\" Editor Works null",
                        "ro - null null null", "vw [\"h4.group\"] null null null"}),
                  a.rows(keys));
    }
    for (const char *project : {R"("/projects/none")", R"("/users/ed.user")", "null", "7"}) {
        SCOPED_TRACE(project);
        Answer a(call("ed", "editor_group_users", std::string("{\"project\":") + project + "}"));
        EXPECT_EQ(Rows({"adm -", "admin -", "ed -", "ro -", "vw -"}), a.rows({"login", "groups"}));
    }
    for (const char *login : {"adm", "vw"})
        EXPECT_EQ(err(5003), call(login, "editor_group_users", R"({"project":"/projects/p1"})"))
            << login;
    EXPECT_EQ(err(2456), call("ed", "editor_group_users", R"({"path":"/projects/p1"})"));
}

// The nodes of a prototype's project that name it, and the screens and prototypes that name a
// mimic (twice for both keys), each as far as the caller may see it, with its type, icon and
// inactive flag; nothing from another project or of another prototype or mimic.
TEST_F(ApiPrjTest, PrototypeAndMimicReferences) {
    const std::vector<const char *> keys = {"path", "type", "inactive"};
    const Rows nodes_all = {"/projects/p1/nodes/a.node node 0",
                            "/projects/p1/nodes/area/b.node node 1",
                            "/projects/p1/nodes/secret.node node 0"};
    const Rows mimic_all = {
        "/projects/p1/prototypes/pump.prototype prototype 0",
        "/projects/p1/screens/priv/s4.screen screen 0", "/projects/p1/screens/s1.screen screen 0",
        "/projects/p1/screens/s1.screen screen 0", "/projects/p1/screens/sub/s2.screen screen 0"};
    for (const char *login : {"adm", "ed", "ro", "vw"}) {
        SCOPED_TRACE(login);
        const bool viewer = std::string(login) == "vw";
        Answer a(call(login, "fdb_prototype_nodes",
                      R"({"path":"/projects/p1/prototypes/pump.prototype"})"));
        EXPECT_EQ(viewer ? Rows(nodes_all.begin(), nodes_all.end() - 1) : nodes_all, a.rows(keys));
        const std::string mimic =
            call(login, "fdb_mimic_objects", R"({"path":"/projects/p1/mimics/m.mimic"})");
        if (viewer) {
            EXPECT_EQ(err_data(5003, "/projects/p1/mimics"), mimic);
        } else {
            Answer m(mimic);
            EXPECT_EQ(mimic_all, m.rows(keys));
        }
    }
    // The entry in full: a node's own icon, else its type's.
    EXPECT_EQ(
        result(R"([{"path":"/projects/p1/nodes/c.node","type":"node","icon":"n.svg",)"
               R"("inactive":0}])"),
        call("vw", "fdb_prototype_nodes", R"({"path":"/projects/p1/prototypes/valve.prototype"})"));
    {
        Answer a(call("vw", "fdb_prototype_nodes",
                      R"({"path":"/projects/p1/prototypes/pump.prototype"})"));
        EXPECT_EQ(
            Rows({"/projects/p1/nodes/a.node own.svg", "/projects/p1/nodes/area/b.node n.svg"}),
            a.rows({"path", "icon"}));
    }
    EXPECT_EQ(err(5003), call("adm", "fdb_prototype_nodes",
                              R"({"path":"/projects/p1/prototypes/x/../pump.prototype"})"));
    {
        Answer a(call("adm", "fdb_mimic_objects", R"({"path":"/projects/p1/mimics/other.mimic"})"));
        EXPECT_EQ(Rows({"/projects/p1/prototypes/valve.prototype prototype 0",
                        "/projects/p1/screens/s3.screen screen 0"}),
                  a.rows(keys));
    }
    // A prototype nobody names, a project's own path, a section and places outside projects.
    for (const char *path : {"/projects/p1/prototypes/none.prototype", "/projects/p1",
                             "/projects/p3/prototypes/pump.prototype"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(result("[]"),
                  call("adm", "fdb_prototype_nodes", "{\"path\":\"" + std::string(path) + "\"}"));
        EXPECT_EQ(result("[]"),
                  call("adm", "fdb_mimic_objects", "{\"path\":\"" + std::string(path) + "\"}"));
    }
    for (const char *method : {"fdb_prototype_nodes", "fdb_mimic_objects"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(err_data(5003, "/projects/p2"),
                  call("vw", method, R"({"path":"/projects/p2/nodes/x.node"})"));
        EXPECT_EQ(err(5003), call("adm", method, R"({"path":"/users/ed.user"})"));
        EXPECT_EQ(err(5003), call("none", method, R"({"path":"/projects/p1/mimics/m.mimic"})"));
        EXPECT_EQ(err(2456), call("adm", method, R"({"path":["/projects/p1"]})"));
    }
}

// The listing: one member per template folder with its description, null for a missing,
// empty-less or non-JSON one; hidden entries, files and links are no templates, a linked
// description is none; any "dir" but one plain name (or none) lists nothing. Anyone may list.
TEST_F(ApiPrjTest, TemplatesListed) {
    {
        Answer a(call("none", "fdb_templates", R"({"dir":""})"));
        const std::map<std::string, std::string> want = {
            {"bad", "null"},   {"bare", "{}"},     {"boiler", R"({"title":"Boiler","n":1})"},
            {"empty", "null"}, {"nested", "null"}, {"outside", "null"},
            {"solo", "[1,2]"}};
        EXPECT_EQ(want, a.members());
    }
    {
        Answer a(call("vw", "fdb_templates", R"({"dir":"nested"})"));
        const std::map<std::string, std::string> want = {{"inner", R"({"deep":true})"},
                                                         {"lnk", "null"}};
        EXPECT_EQ(want, a.members());
    }
    for (const char *dir : {"..", ".", "../boiler", "nested/..", "nested/inner", ".secret",
                            "/nested", "linked", "plain.txt", "missing", "nested\\u0000x"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(result("{}"),
                  call("adm", "fdb_templates", "{\"dir\":\"" + std::string(dir) + "\"}"));
    }
    EXPECT_EQ(result("{}"), call("adm", "fdb_templates", R"({"dir":null})"));
    EXPECT_EQ(err(2456), call("adm", "fdb_templates", R"({"folder":""})"));
}

// An import copies the tree of the caller's language, else the server's, else the first one,
// under a fresh numbered name each time; folders and regular files only, never a link or a
// hidden entry; the new objects are objects of the database at once.
TEST_F(ApiPrjTest, TemplatesImported) {
    EXPECT_EQ(
        result(R"("/projects/p1/nodes/boiler1.node")"),
        call("ed", "fdb_import_template", R"({"template":"boiler","path":"/projects/p1/nodes"})"));
    EXPECT_EQ(Rows({"@prop.json", "inner.node", "inner.node/@prop.json"}),
              tree("projects/p1/nodes/boiler1.node"));
    EXPECT_EQ(R"({"alias":"Burner"})",
              data_->read("projects/p1/nodes/boiler1.node/inner.node/@prop.json"));
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/boiler1.node/inner.node"));
    EXPECT_EQ(
        result(R"("/projects/p1/nodes/boiler2.node")"),
        call("ed", "fdb_import_template", R"({"template":"boiler","path":"/projects/p1/nodes"})"));
    EXPECT_EQ(result(R"("/projects/p1/nodes/area/unit1.node")"),
              call("ed", "fdb_import_template",
                   R"({"template":"boiler","path":"/projects/p1/nodes/area","name":"unit.node"})"));
    // No language of the user's: the server's, then the template's only real one.
    struct Case {
        const char *user_lang, *server_lang, *tpl, *want;
    };
    const Case cases[] = {
        {"de", "ru", "boiler", "/projects/p1/nodes/kotel1.node"},
        {nullptr, "ru", "boiler", "/projects/p1/nodes/kotel2.node"},
        {"../solo/xx", "xx", "boiler", "/projects/p1/nodes/boiler3.node"},
        {"en", "ru", "solo", "/projects/p1/nodes/solo1.node"},
        {"de", "de", "solo", "/projects/p1/nodes/solo2.node"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tpl) + " " + (c.user_lang ? c.user_lang : "-"));
        set_language("ed", c.user_lang);
        param_language = c.server_lang;
        EXPECT_EQ(
            result("\"" + std::string(c.want) + "\""),
            call("ed", "fdb_import_template",
                 "{\"template\":\"" + std::string(c.tpl) + "\",\"path\":\"/projects/p1/nodes\"}"));
    }
    EXPECT_EQ(Rows({"@prop.json"}), tree("projects/p1/nodes/solo1.node"));
    EXPECT_EQ(Rows({"@prop.json"}), tree("projects/p1/nodes/kotel1.node"));
    EXPECT_EQ(R"({"alias":"Kotel"})", data_->read("projects/p1/nodes/kotel1.node/@prop.json"));
}

// Refusals of an import, each before anything is copied: hostile template and object names,
// nothing to import, a missing or foreign target, the edit right, another user's hold and a
// running build.
TEST_F(ApiPrjTest, TemplateImportRefused) {
    const Rows before = tree("projects");
    struct Case {
        const char *login;
        std::string params, want;
    };
    const Case cases[] = {
        {"ed", R"({"template":"../templates/boiler","path":"/projects/p1/nodes"})", err(5027)},
        {"ed", R"({"template":"boiler/../boiler","path":"/projects/p1/nodes"})", err(5027)},
        {"ed", R"({"template":"nested/inner","path":"/projects/p1/nodes"})", err(5027)},
        {"ed", R"({"template":".secret","path":"/projects/p1/nodes"})", err(5027)},
        {"ed", R"({"template":"..","path":"/projects/p1/nodes"})", err(5027)},
        {"ed", R"({"template":"","path":"/projects/p1/nodes"})", err(5027)},
        {"ed", R"({"template":"/etc","path":"/projects/p1/nodes"})", err(5027)},
        {"ed", R"({"template":"linked","path":"/projects/p1/nodes"})", err(5026)},
        {"ed", R"({"template":"bare","path":"/projects/p1/nodes"})", err(5026)},
        {"ed", R"({"template":"empty","path":"/projects/p1/nodes"})", err(5026)},
        {"ed", R"({"template":"missing","path":"/projects/p1/nodes"})", err(5026)},
        {"ed", R"({"template":"plain.txt","path":"/projects/p1/nodes"})", err(5026)},
        {"ed", R"({"template":"boiler","path":"/projects/p1/nodes","name":"../x.node"})",
         err(2074)},
        {"ed", R"({"template":"boiler","path":"/projects/p1/nodes","name":".x.node"})", err(2074)},
        {"ed", R"({"template":"boiler","path":"/projects/p1/nodes","name":"@x.node"})", err(2074)},
        {"ed", R"({"template":"boiler","path":"/projects/p1/nodes","name":7})", err(2456)},
        {"ed", R"({"template":"boiler","path":"/projects/p1/none"})",
         err_data(5025, "/projects/p1/none")},
        {"ed", R"({"template":"boiler","path":"/projects/p1/nodes/../../p2"})",
         err_data(5025, "/projects/p1/nodes/../../p2")},
        {"adm", R"({"template":"boiler","path":"/users/ed.user"})", err(5003)},
        {"adm", R"({"template":"boiler","path":"/users/nobody.user"})", err(5003)},
        {"adm", R"({"template":"boiler","path":"/projectsX"})", err(5003)},
        {"vw", R"({"template":"boiler","path":"/projects/p1/nodes"})",
         err_data(5003, "/projects/p1")},
        {"ed", R"({"template":"boiler","path":"/projects/p2"})", err_data(5003, "/projects/p2")},
        {"ro", R"({"template":"boiler","path":"/projects/p1/nodes"})", err(5047)},
        {"none", R"({"template":"boiler","path":"/projects/p1/nodes"})", err(5003)},
        {"ed", R"({"template":"boiler"})", err(2456)},
        {"ed", R"({"template":["boiler"],"path":"/projects/p1/nodes"})", err(2456)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.login) + " " + c.params);
        EXPECT_EQ(c.want, call(c.login, "fdb_import_template", c.params));
    }
    // Another login's hold on the target or above it; the holder may import.
    EXPECT_EQ(result(R"({"path":"/projects/p1/nodes","user":"adm"})"),
              call("adm", "editor_hold_object", R"({"path":"/projects/p1/nodes"})"));
    EXPECT_EQ(err(5046), call("ed", "fdb_import_template",
                              R"({"template":"boiler","path":"/projects/p1/nodes/area"})"));
    // A running build refuses first, even a name that would be refused itself.
    prj_building = 1;
    for (const char *login : {"adm", "ed"})
        EXPECT_EQ(err(5049), call(login, "fdb_import_template",
                                  R"({"template":"..","path":"/projects/p1/nodes"})"))
            << login;
    EXPECT_EQ(before, tree("projects"));
    prj_building = 0;
    EXPECT_EQ(
        result(R"("/projects/p1/nodes/kotel1.node")"),
        call("adm", "fdb_import_template", R"({"template":"boiler","path":"/projects/p1/nodes"})"));
}

// Who may call what: each method over the administrator, an editor, a viewer, a read-only editor
// and a link without a session.
TEST_F(ApiPrjTest, RightsTable) {
    struct Row {
        const char *method;
        std::string params;
        std::map<std::string, std::string> refused;  // login -> answer; any other gets a result
    };
    const Row rows[] = {
        {"system_access",
         R"({"path":"/projects/p1/nodes/secret.node"})",
         {{"vw", err_data(5043, "/projects/p1/nodes/secret.node")}, {"none", err(5003)}}},
        {"system_groups", R"({"path":"/projects/p1"})", {{"none", err(5003)}}},
        {"editor_group_users",
         R"({"project":"/projects/p1"})",
         {{"adm", err(5003)}, {"vw", err(5003)}, {"none", err(5003)}}},
        {"fdb_prototype_nodes",
         R"({"path":"/projects/p1/prototypes/pump.prototype"})",
         {{"none", err(5003)}}},
        {"fdb_mimic_objects",
         R"({"path":"/projects/p1/mimics/m.mimic"})",
         {{"vw", err_data(5003, "/projects/p1/mimics")}, {"none", err(5003)}}},
        {"fdb_templates", R"({"dir":""})", {}},
        {"fdb_import_template",
         R"({"template":"solo","path":"/projects/p1/nodes"})",
         {{"vw", err_data(5003, "/projects/p1")}, {"ro", err(5047)}, {"none", err(5003)}}},
    };
    for (const Row &r : rows) {
        for (const char *login : {"adm", "ed", "vw", "ro", "none"}) {
            SCOPED_TRACE(std::string(r.method) + " " + login);
            const std::string got = call(login, r.method, r.params);
            const auto refusal = r.refused.find(login);
            if (refusal != r.refused.end())
                EXPECT_EQ(refusal->second, got);
            else
                EXPECT_EQ(",\"result\":", got.substr(0, 10)) << got;
        }
    }
}

}  // namespace

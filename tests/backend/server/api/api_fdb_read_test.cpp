// The project read methods over real links: peers started from the stand-in sibling call them as
// browsers do, logged in as an administrator, an editor, a viewer, a read-only user and a user
// blocked after log-in, on a project whose "@access.json" rules sit at several levels, beside a
// second project only administrators see, the accounts under "/users" and links planted in the
// tree before the start.
#include "api_fdb_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "api_fixture.h"
#include "api_table.h"
#include "errors.h"
#include "json.h"
#include "obj_view.h"
#include "project_schema.h"
#include "user.h"
#include "user_fixture.h"
#include "utf.h"

namespace {

using jrnltest::err;
using jrnltest::err_data;

// p1 lets every member of one of its groups view it and the editors' group edit it; the node
// "secret" and the folder "screens/priv" are for the editors' group only. p2 admits nobody but
// administrators.
const std::pair<const char *, const char *> kFiles[] = {
    {"projects/p1/@access.json",
     R"({"view":{"groups":["*"]},"edit":{"groups":["eds.group"]},"exec":{"groups":["eds.group"]}})"},
    {"projects/p1/groups/eds.group/@prop.json", R"({"users":["ed","ro"]})"},
    {"projects/p1/groups/vws.group/@prop.json", R"({"users":["vw","blk"]})"},
    {"projects/p1/nodes/open.node/@prop.json", R"({"alias":"Main Pump","id":7})"},
    {"projects/p1/nodes/open.node/@notes.json", "{\"a\":1} trailing"},
    {"projects/p1/nodes/open.node/@good.json", R"({"a":[1,true,null,"x"]})"},
    {"projects/p1/nodes/open.node/@readme.md", "# Pump\n\"quoted\""},
    {"projects/p1/nodes/open.node/@blob", "\x01\x02"},
    {"projects/p1/nodes/open.node/@empty.json", ""},
    {"projects/p1/nodes/secret.node/@prop.json", R"({"alias":"Secret Pump"})"},
    {"projects/p1/nodes/secret.node/@access.json", R"({"view":{"groups":["eds.group"]}})"},
    {"projects/p1/nodes/secret.node/inner.node/@prop.json", R"({"alias":"Inner pump"})"},
    {"projects/p1/nodes/hid.node/@prop.json", R"({"alias":"Hidden pump","inactive":true})"},
    {"projects/p1/screens/main.screen", "<svg>main</svg>"},
    {"projects/p1/screens/priv/@access.json", R"({"view":{"groups":["eds.group"]}})"},
    {"projects/p1/screens/priv/x.screen", "<svg>x</svg>"},
    {"projects/p2/@access.json", R"({"view":{"groups":[]}})"},
    {"projects/p2/nodes/far.node/@prop.json", R"({"alias":"Far pump"})"},
    {"outside/@prop.json", R"({"alias":"Planted pump"})"},
    {"outside.screen", "<svg>outside</svg>"},
};

// The answer's "result" parsed; null when it is no JSON.
class Answer : public apitest::Answer {
   public:
    using apitest::Answer::Answer;
    // The texts at key of every element of the array at path under "result" (path "" for the
    // result itself), "=" and the text of other_key appended when given, sorted.
    std::vector<std::string> column(const char *path, const char *key,
                                    const char *other_key = nullptr) const {
        std::vector<std::string> out;
        const json_token *arr = *path != '\0' ? json_tok(result(), path) : result();
        for (int i = 0; arr != nullptr && i < arr->size; i++) {
            const json_token *e = json_tok(arr, std::to_string(i).c_str());
            const json_token *v = key != nullptr ? json_tok(e, key) : e;
            std::string s = v != nullptr ? json_toktostr(v) : "-";
            if (other_key != nullptr) {
                const json_token *o = json_tok(e, other_key);
                s += "=" + std::string(o != nullptr ? json_toktostr(o) : "-");
            }
            out.push_back(s);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

using Rows = std::vector<std::string>;

class ApiFdbReadTest : public apitest::ApiTest {
   protected:
    const char *schema() const override { return test::kReadSchema; }
    void lay_out(usertest::Data &data) override {
        for (const auto &[name, bytes] : kFiles) data.write(name, bytes);
        namespace fs = std::filesystem;
        // Links planted before the start: a folder and a file object, and a document.
        fs::create_directory_symlink(data.file("outside"),
                                     data.file("projects/p1/nodes/link.node"));
        fs::create_symlink(data.file("outside.screen"), data.file("projects/p1/screens/ln.screen"));
        fs::create_symlink(data.file("outside.screen"),
                           data.file("projects/p1/nodes/open.node/@planted.json"));
    }
    void SetUp() override {
        ApiTest::SetUp();
        for (const auto &[login, flags] : {std::pair<const char *, uint16_t>{"adm", USER_F_ADMIN},
                                           {"ed", USER_F_EDITOR_ACCESS},
                                           {"vw", 0},
                                           {"ro", USER_F_READONLY},
                                           {"blk", 0}})
            usertest::make_user(login, (std::string(login) + "-pass1").c_str(), flags);
        for (const char *login : {"adm", "ed", "vw", "ro", "blk"})
            peers_[login] = session_of(login);
        user_record *b = user("blk");
        b->flags = uint16_t(b->flags | USER_F_BLOCKED);
        ASSERT_EQ(0, obj_save(b->obj));
    }

    // The member after the id, as answer() gives it, also for answers that hold "},{".
    std::string call(const char *login, const char *method, const std::string &params) {
        return after_id(exchange(peers_.at(login), {rpctest::request("q", method, params)}));
    }

    std::map<std::string, ns_rpc_connection *> peers_;
};

const char *const kLogins[] = {"adm", "ed", "vw", "ro"};

// Each user sees the paths, bundle entries, search hits and list entries the rules give: the
// viewers lose the editors' node and folder, only the administrator reaches p2, and nobody sees
// the planted links.
TEST_F(ApiFdbReadTest, WhatEachUserSees) {
    const Rows all_p1 = {"/projects/p1/groups",
                         "/projects/p1/groups/eds.group",
                         "/projects/p1/groups/vws.group",
                         "/projects/p1/nodes",
                         "/projects/p1/nodes/hid.node",
                         "/projects/p1/nodes/open.node",
                         "/projects/p1/nodes/secret.node",
                         "/projects/p1/nodes/secret.node/inner.node",
                         "/projects/p1/screens",
                         "/projects/p1/screens/main.screen",
                         "/projects/p1/screens/priv",
                         "/projects/p1/screens/priv/x.screen"};
    Rows viewer_p1 = all_p1;
    for (const char *gone :
         {"/projects/p1/nodes/secret.node", "/projects/p1/nodes/secret.node/inner.node",
          "/projects/p1/screens/priv", "/projects/p1/screens/priv/x.screen"})
        viewer_p1.erase(std::find(viewer_p1.begin(), viewer_p1.end(), gone));
    const std::map<std::string, Rows> paths = {
        {"adm", all_p1}, {"ed", all_p1}, {"ro", all_p1}, {"vw", viewer_p1}};

    const Rows bundle_all = {"/projects/p1/screens/main.screen=<svg>main</svg>",
                             "/projects/p1/screens/priv/x.screen=<svg>x</svg>",
                             "/projects/p1/screens/priv=-"};
    const Rows bundle_viewer = {"/projects/p1/screens/main.screen=<svg>main</svg>",
                                "/projects/p1/screens/priv/x.screen=-",
                                "/projects/p1/screens/priv=-"};
    const Rows search_all = {"/projects/p1/nodes/open.node", "/projects/p1/nodes/secret.node",
                             "/projects/p1/nodes/secret.node/inner.node"};
    const Rows search_adm = {"/projects/p1/nodes/open.node", "/projects/p1/nodes/secret.node",
                             "/projects/p1/nodes/secret.node/inner.node",
                             "/projects/p2/nodes/far.node"};
    const Rows list_all = {"hid.node", "open.node", "secret.node"};
    for (const char *login : kLogins) {
        SCOPED_TRACE(login);
        const bool viewer = std::string(login) == "vw";
        {
            Answer a(call(login, "fdb_paths", R"({"path":"/projects/p1"})"));
            EXPECT_EQ(paths.at(login), a.column("", nullptr));
        }
        {
            Answer a(call(login, "fdb_bundle", R"({"path":"/projects/p1/screens"})"));
            EXPECT_EQ(viewer ? bundle_viewer : bundle_all, a.column("", "file", "data"));
            const Rows errors = a.column("", "file", "error");
            ASSERT_EQ(3u, errors.size());
            EXPECT_EQ(viewer ? "/projects/p1/screens/priv/x.screen=5003"
                             : "/projects/p1/screens/priv/x.screen=-",
                      errors[1]);
        }
        {
            Answer a(call(login, "fdb_search", R"({"search":"PUMP"})"));
            const Rows want = std::string(login) == "adm" ? search_adm
                              : viewer                    ? Rows({"/projects/p1/nodes/open.node"})
                                                          : search_all;
            EXPECT_EQ(want, a.column("list", "path"));
            EXPECT_EQ(0, json_int(a.result(), "more"));
        }
        {
            Answer a(call(login, "fdb_list", R"({"path":"/projects/p1/nodes"})"));
            EXPECT_EQ(viewer ? Rows({"hid.node", "open.node"}) : list_all, a.column("", "name"));
        }
        const std::string secret = call(login, "fdb_load_doc",
                                        R"({"path":"/projects/p1/nodes/secret.node/inner.node",)"
                                        R"("file":"@prop.json","format":"json"})");
        EXPECT_EQ(viewer ? err_data(5003, "/projects/p1/nodes/secret.node")
                         : R"(,"result":{"format":"json","data":{"alias":"Inner pump"}})",
                  secret);
        const std::string p2 = call(login, "fdb_load", R"({"path":"/projects/p2"})");
        if (std::string(login) == "adm")
            EXPECT_EQ(R"(,"result":{"name":"p2","type":"project","created":)", p2.substr(0, 50));
        else
            EXPECT_EQ(err_data(5003, "/projects/p2"), p2);
        EXPECT_EQ(
            std::string(",\"result\":") +
                (std::string(login) == "adm" || std::string(login) == "ed" ? "true" : "false"),
            call(login, "fdb_access", R"({"path":"/projects/p1/nodes/open.node","access":4})"));
    }
    // Blocked after log-in: refused by every method before anything is read.
    for (const char *method : {"fdb_bundle", "fdb_paths", "fdb_search", "fdb_list", "fdb_access",
                               "fdb_load", "fdb_load_doc", "fdb_list_doc", "fdb_nextname"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(err(5003), call("blk", method,
                                  R"({"path":"/projects/p1","file":"@access.json","search":"p"})"));
    }
}

// The "ext" and "type" filters of "fdb_paths" and "fdb_bundle": a text or an array selects, any
// other value given (null too) selects nothing but, with "dirs", the names without extension.
TEST_F(ApiFdbReadTest, PathAndBundleFilters) {
    const std::string main = "/projects/p1/screens/main.screen";
    const std::string priv = "/projects/p1/screens/priv";
    const std::string x = "/projects/p1/screens/priv/x.screen";
    struct Case {
        const char *method;
        const char *filter;
        Rows want;
    };
    const Case cases[] = {
        {"fdb_paths", "", {main, priv, x}},
        {"fdb_paths", R"("ext":"screen")", {main, x}},
        {"fdb_paths", R"("ext":["node","screen"])", {main, x}},
        {"fdb_paths", R"("ext":"screen","dirs":true)", {main, priv, x}},
        {"fdb_paths", R"("ext":null)", {}},
        {"fdb_paths", R"("ext":null,"dirs":true)", {priv}},
        {"fdb_paths", R"("ext":5)", {}},
        {"fdb_paths", R"("ext":{"0":"screen"})", {}},
        {"fdb_paths", R"("type":"screen")", {main, x}},
        {"fdb_paths", R"("type":null)", {}},
        {"fdb_paths", R"("type":true)", {}},
        {"fdb_bundle", "", {main, priv, x}},
        {"fdb_bundle", R"("ext":"screen")", {main, x}},
        {"fdb_bundle", R"("ext":["screen"])", {main, x}},
        {"fdb_bundle", R"("ext":null)", {}},
        {"fdb_bundle", R"("ext":false)", {}},
        {"fdb_bundle", R"("ext":7)", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.filter);
        const std::string params = std::string(R"({"path":"/projects/p1/screens")") +
                                   (*c.filter != '\0' ? "," : "") + c.filter + "}";
        Answer a(call("adm", c.method, params));
        ASSERT_NE(nullptr, a.result());
        EXPECT_EQ(c.want, a.column("", std::string(c.method) == "fdb_bundle" ? "file" : nullptr));
    }
}

// An editor's upload of bytes that are not UTF-8 reaches a viewer's bundle as Base64 with the mark
// of a document read the same way, so that the frame stays valid UTF-8; a text that is UTF-8 stays
// a string. Both for a folder's bundle and for the file object's own.
TEST_F(ApiFdbReadTest, BundleOfBytesThatAreNotUtf8) {
    const std::string bom = "/projects/p1/screens/bom.screen";
    const std::string e = "/projects/p1/screens/e.screen";
    for (const auto &[path, b64] : {std::pair{bom, "//5B"}, std::pair{e, "w6k="}})
        ASSERT_EQ(",\"result\":true",
                  call("ed", "fdb_upload", R"({"path":")" + path + R"(","data":")" + b64 + "\"}"));
    struct Case {
        std::string path;
        Rows want;  // file=format=data of each element, "-" for a member that is not there
    };
    const Case cases[] = {
        {"/projects/p1/screens",
         {bom + "=base64=//5B", e + "=-=\xc3\xa9",
          "/projects/p1/screens/main.screen=-=<svg>main</svg>",
          "/projects/p1/screens/priv/x.screen=-=-"}},
        {bom, {bom + "=base64=//5B"}},
        {e, {e + "=-=\xc3\xa9"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string got =
            call("vw", "fdb_bundle", R"({"path":")" + c.path + R"(","ext":"screen"})");
        EXPECT_TRUE(utf8_valid(got.data(), got.size()));
        Answer a(got);
        ASSERT_NE(nullptr, a.result()) << got;
        Rows rows;
        const json_token *arr = a.result();
        for (const json_token *el = json_first(arr); el != nullptr; el = json_next(el)) {
            const char *format = json_str(el, "format");
            const char *data = json_str(el, "data");
            rows.push_back(std::string(json_str(el, "file")) + "=" +
                           (format != nullptr ? format : "-") + "=" +
                           (data != nullptr ? data : "-"));
        }
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(c.want, rows) << got;
    }
}

// Every path parameter is taken whole or refused, for the administrator too: invalid object
// paths answer 2074 with the path, paths outside "/projects" are refused alike whether the
// object exists or not, and the planted links are no objects.
TEST_F(ApiFdbReadTest, HostilePaths) {
    const std::string too_long = "/projects/p1/" + std::string(5000, 'x');
    const std::vector<std::string> invalid = {
        "",
        ".",
        "/projects/p1/.",
        "/projects/p1/..",
        "/projects/p1/../../users/adm.user",
        "/projects//p1",
        "/projects/p1/",
        "projects/p1",
        "/projects/p1/@access.json",
        "/projects/p1/nodes/open.node/@prop.json",
        "/projects/p1/.hidden",
        too_long,
    };
    const char *const methods[] = {"fdb_bundle",   "fdb_paths",    "fdb_list",
                                   "fdb_access",   "fdb_load",     "fdb_load_doc",
                                   "fdb_list_doc", "fdb_nextname", "fdb_search"};
    for (const char *method : methods) {
        SCOPED_TRACE(method);
        for (const std::string &p : invalid) {
            SCOPED_TRACE(p.substr(0, 40));
            EXPECT_EQ(err_data(2074, p),
                      call("adm", method, "{\"path\":\"" + p + "\",\"file\":\"@prop.json\"}"));
        }
        // A NUL would cut the path to one that exists.
        EXPECT_EQ(err(2456),
                  call("adm", method, R"({"path":"/projects/p1\u0000/x","file":"@prop.json"})"));
        EXPECT_EQ(err(2456), call("adm", method, R"({"path":7,"file":"@prop.json"})"));
    }
    // Outside "/projects" an existing and a missing object answer the same.
    for (const char *p : {"/users/adm.user", "/users/nobody.user", "/", "/users"}) {
        SCOPED_TRACE(p);
        const std::string params = "{\"path\":\"" + std::string(p) + "\",\"file\":\"@prop.json\"}";
        for (const char *method :
             {"fdb_bundle", "fdb_paths", "fdb_list", "fdb_load", "fdb_load_doc", "fdb_list_doc"})
            EXPECT_EQ(err(5003), call("adm", method, params)) << method;
        EXPECT_EQ(",\"result\":false", call("adm", "fdb_access", params));
        EXPECT_EQ(
            R"(,"result":{"list":[],"more":0})",
            call("adm", "fdb_search", "{\"path\":\"" + std::string(p) + "\",\"search\":\"adm\"}"));
    }
    EXPECT_EQ(err(5003), call("adm", "fdb_nextname", R"({"path":"/users/adm.user"})"));
    EXPECT_EQ(err(5003), call("adm", "fdb_nextname", R"({"path":"/projects"})"));
    // The planted links.
    for (const char *p : {"/projects/p1/nodes/link.node", "/projects/p1/screens/ln.screen"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(err_data(5025, p),
                  call("adm", "fdb_load", "{\"path\":\"" + std::string(p) + "\"}"));
        EXPECT_EQ(err_data(5025, p),
                  call("adm", "fdb_bundle", "{\"path\":\"" + std::string(p) + "\"}"));
    }
    EXPECT_EQ(err(2076), call("adm", "fdb_load_doc",
                              R"({"path":"/projects/p1/nodes/open.node","file":"@planted.json"})"));
    {
        Answer a(call("adm", "fdb_search", R"({"search":"planted"})"));
        EXPECT_EQ(Rows{}, a.column("list", "path"));
        Answer b(call("adm", "fdb_bundle", R"({"path":"/projects/p1"})"));
        for (const std::string &f : b.column("", "file"))
            EXPECT_EQ(std::string::npos, f.find("ln.screen")) << f;
    }
    // Document names are checked by the database: no way out of the object's folder.
    for (const char *file : {"../@prop.json", "@a/../../@prop.json", "prop.json", ""}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(err(2070), call("adm", "fdb_load_doc",
                                  "{\"path\":\"/projects/p1/nodes/open.node\",\"file\":\"" +
                                      std::string(file) + "\"}"));
    }
}

// Documents go out in the format of their extension; stored "json" text that is no JSON goes out
// as Base64 in the views and in "fdb_load_doc", so that every answer parses.
TEST_F(ApiFdbReadTest, DocumentFormats) {
    const std::string load = call(
        "vw", "fdb_load",
        R"({"path":"/projects/p1/nodes/open.node","docs":["@good.json","@notes.json","@readme.md","@blob","@empty.json","@missing.json"]})");
    EXPECT_EQ(R"(,"result":{"name":"open.node","type":"node","id":7,"created":)",
              load.substr(0, 61));
    const std::string docs = load.substr(load.find(",\"@good.json\""));
    EXPECT_EQ(R"(,"@good.json":{"format":"json","data":{"a":[1,true,null,"x"]}})"
              R"(,"@notes.json":{"format":"base64","data":"eyJhIjoxfSB0cmFpbGluZw=="})"
              R"(,"@readme.md":{"format":"text","data":"# Pump\n\"quoted\""})"
              R"(,"@blob":{"format":"base64","data":"AQI="})"
              R"(,"@empty.json":{"format":"json","data":null}})",
              docs);
    Answer parsed(load);
    EXPECT_NE(nullptr, parsed.result());

    const auto doc = [&](const char *file, const char *format) {
        return call("vw", "fdb_load_doc",
                    std::string(R"({"path":"/projects/p1/nodes/open.node","file":")") + file +
                        R"(","format":")" + format + "\"}");
    };
    EXPECT_EQ(R"(,"result":{"format":"base64","data":"eyJhIjoxfSB0cmFpbGluZw=="})",
              doc("@notes.json", "json"));
    EXPECT_EQ(R"(,"result":{"format":"json","data":{"a":[1,true,null,"x"]}})",
              doc("@good.json", "json"));
    EXPECT_EQ(R"(,"result":{"format":"base64","data":"AQI="})", doc("@blob", "base64"));
    EXPECT_EQ(R"(,"result":{"format":"json"})", doc("@empty.json", "json"));
    EXPECT_EQ(R"(,"result":{})", doc("@good.json", "xml"));
    EXPECT_EQ(err(2076), doc("@missing.json", "json"));
}

// The object view: the parent chain up to the root with each level's own count, the children of
// a depth, the hidden filter and the access bits.
TEST_F(ApiFdbReadTest, LoadAndListShapes) {
    Answer a(call("ed", "fdb_load",
                  R"({"path":"/projects/p1/nodes","children":1,"parent":true,"access":7})"));
    ASSERT_NE(nullptr, a.result());
    EXPECT_EQ(3, json_int(a.result(), "count"));
    EXPECT_EQ(Rows({"hid.node", "open.node", "secret.node"}), a.column("children", "name"));
    EXPECT_EQ("p1", std::string(json_path_str(a.result(), "parent/name")));
    EXPECT_EQ("projects", std::string(json_path_str(a.result(), "parent/parent/name")));
    EXPECT_EQ("", std::string(json_path_str(a.result(), "parent/parent/parent/name")));
    // The editor may view, exec and edit through the project's rules.
    EXPECT_EQ(7, json_int(a.result(), "access"));
    // The parent carries no access and counts its shown children.
    EXPECT_FALSE(json_exist(json_tok(a.result(), "parent"), "access"));
    EXPECT_EQ(3, json_path_int(a.result(), "parent/count"));

    Answer shown(call("ed", "fdb_list", R"({"path":"/projects/p1/nodes","inactive":false})"));
    EXPECT_EQ(Rows({"open.node", "secret.node"}), shown.column("", "name"));
    Answer hidden(call("ed", "fdb_list", R"({"path":"/projects/p1/nodes","inactive":true})"));
    EXPECT_EQ(Rows({"hid.node=true"}), hidden.column("", "name", "hidden"));
    // Depth 0 counts without listing: secret.node holds one child.
    Answer counted(call("vw", "fdb_list", R"({"path":"/projects/p1/nodes"})"));
    EXPECT_EQ(Rows({"hid.node=-", "open.node=-"}), counted.column("", "name", "children"));
    Answer own(call("ed", "fdb_list", R"({"path":"/projects/p1/nodes","access":1})"));
    // secret.node has rules of its own (0x80) on top of the view right.
    EXPECT_EQ(Rows({"hid.node=1", "open.node=1", "secret.node=129"}),
              own.column("", "name", "access"));

    Answer names(call("vw", "fdb_list_doc", R"({"path":"/projects/p1/screens/main.screen"})"));
    EXPECT_EQ(Rows{"@content"}, names.column("", nullptr));
    EXPECT_EQ(R"(,"result":"/projects/p1/screens/main1.screen")",
              call("vw", "fdb_nextname", R"({"path":"/projects/p1/screens/main.screen"})"));
    EXPECT_EQ(err_data(5003, "/projects/p1/screens/priv"),
              call("vw", "fdb_nextname", R"({"path":"/projects/p1/screens/priv/y.screen"})"));
}

// A folder of many objects for the "docs" lists: o0 holds no document, o1 forty, each other oN
// some of @d0.json..@d9.json, o2 a child of its own, and three file objects whose one document is
// "@content". Every document's content names its object and itself.
class ApiFdbDocsTest : public ApiFdbReadTest {
   protected:
    static constexpr int kNodes = 30;
    static constexpr const char *kTop = "projects/p1/many.node";

    void lay_out(usertest::Data &data) override {
        ApiFdbReadTest::lay_out(data);
        const std::string top = kTop;
        std::filesystem::create_directories(data.file(top + "/o0.node"));
        for (int i = 1; i < kNodes; i++)
            for (int j = 0; j < (i == 1 ? 40 : 10); j++)
                if (i == 1 || (i + j) % 3 == 0)
                    hold(data, top + "/o" + std::to_string(i) + ".node", j);
        hold(data, top + "/o2.node/in.node", 4);
        for (const Screen &s : kScreens) {
            data.write(top + "/" + s.name, s.bytes);
            held_["/" + top + "/" + s.name]["@content"] =
                R"({"format":"base64","data":")" + std::string(s.base64) + "\"}";
        }
    }

    // What the answer of path should hold for the document name; "" for none.
    std::string held(const std::string &path, const std::string &name) const {
        const auto it = held_.find(path);
        if (it == held_.end()) return "";
        const auto doc = it->second.find(name);
        return doc == it->second.end() ? "" : doc->second;
    }

    // Checks the document members of o, the object at path, and of every object within it (an
    // array's elements, "children", "parent"): each must write the names that the layout gives
    // it, in the names' order, and nothing else. Returns how many objects it checked.
    int check(const json_token *o, const std::string &path, const std::vector<std::string> &names) {
        if (json_is_array(o)) {
            int n = 0;
            for (const json_token *e = json_first(o); e != nullptr; e = json_next(e))
                n += check(e, path + "/" + json_str(e, "name"), names);
            return n;
        }
        SCOPED_TRACE(path);
        std::string want, got;
        for (const std::string &name : names)
            if (const std::string v = held(path, name); !v.empty()) want += "\"" + name + "\":" + v;
        for (const json_token *key = json_first(o); key != nullptr; key = json_next(key)) {
            const char *k = json_toktostr(key);
            if (k[0] != '@') continue;
            int32_t len = 0;
            char *v = json_stringify(json_value(key), &len);
            got += "\"" + std::string(k) + "\":" + std::string(v, size_t(len));
            free(v);
            docs_seen_++;
        }
        EXPECT_EQ(want, got);
        int n = 1;
        if (const json_token *c = json_tok(o, "children")) n += check(c, path, names);
        if (const json_token *p = json_tok(o, "parent"))
            n += check(p, path.substr(0, path.rfind('/')), names);
        return n;
    }

    // Object path -> document name -> its members as the answer should write them.
    std::map<std::string, std::map<std::string, std::string>> held_;
    // Documents that check() met so far.
    int docs_seen_ = 0;

   private:
    struct Screen {
        const char *name, *bytes, *base64;
    };
    static constexpr Screen kScreens[] = {
        {"s0.screen", "AAA", "QUFB"}, {"s1.screen", "BBB", "QkJC"}, {"s2.screen", "CCC", "Q0ND"}};

    void hold(usertest::Data &data, const std::string &object, int j) {
        const std::string name = "@d" + std::to_string(j) + ".json";
        const std::string body = R"({"o":")" + object.substr(object.rfind('/') + 1) + R"(","d":)" +
                                 std::to_string(j) + "}";
        data.write(object + "/" + name, body);
        held_["/" + object][name] = R"({"format":"json","data":)" + body + "}";
    }
};

// A "docs" list answers, for every object of a listing, the documents it holds in the list's
// order, whatever the list's length and however few of its names any object holds: the work
// follows what objects hold, so the answer must stay the walk of the list it always was.
TEST_F(ApiFdbDocsTest, DocsListsAnswerWhatEachObjectHoldsInTheListsOrder) {
    // 1,000 distinct names: the forty that o1 holds in reverse, "@content" amid them, and 959
    // that nobody holds.
    std::vector<std::string> wide;
    for (int k = 0; k < 1000; k++)
        wide.push_back(k == 500      ? "@content"
                       : k % 25 == 3 ? "@d" + std::to_string(39 - k / 25) + ".json"
                                     : "@x" + std::to_string(k) + ".json");
    std::vector<std::string> none;
    for (int k = 0; k < 1000; k++) none.push_back("@none" + std::to_string(k) + ".json");
    const auto array = [](const std::vector<std::string> &names) {
        std::string s = "[";
        for (const std::string &n : names) s += (s.size() > 1 ? ",\"" : "\"") + n + "\"";
        return s + "]";
    };
    struct Case {
        std::string docs;                // the parameter as sent
        std::vector<std::string> names;  // the list it stands for
        int found;                       // documents of the listing's objects it finds
        int above = 0;                   // more that only the parent chain of "fdb_load" finds
    };
    const Case cases[] = {
        {array(wide), wide, 137},
        {array(none), none, 0},
        // Fewer names than o1 holds, out of its order.
        {R"(["@d39.json","@d3.json","@d0.json"])", {"@d39.json", "@d3.json", "@d0.json"}, 21},
        // Repeats (an escaped one too) go once; names the database refuses are nobody's; a null
        // ends the list; other values are passed over.
        {R"(["@d2.json","@d1.json","@d2.json","\u0040d1.json",5,"d1.json","@a/b","","@content",null,"@d3.json"])",
         {"@d2.json", "@d1.json", "d1.json", "@a/b", "", "@content"},
         24},
        {R"("@d4.json")", {"@d4.json"}, 12},
        {R"(["@d4.json","@access.json"])", {"@d4.json", "@access.json"}, 12, 1},
        {"[]", {}, 0},
    };
    held_["/projects/p1"]["@access.json"] =
        std::string(R"({"format":"json","data":)") + kFiles[0].second + "}";
    const std::string top = std::string("/") + kTop;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.docs.substr(0, 60));
        docs_seen_ = 0;
        Answer list(call("adm", "fdb_list",
                         "{\"path\":\"" + top + "\",\"children\":2,\"docs\":" + c.docs + "}"));
        ASSERT_NE(nullptr, list.result());
        // The thirty nodes, the three screens and o2's child.
        EXPECT_EQ(kNodes + 3 + 1, check(list.result(), top, c.names));
        EXPECT_EQ(c.found, docs_seen_);
        docs_seen_ = 0;
        Answer load(call(
            "adm", "fdb_load",
            "{\"path\":\"" + top + "\",\"children\":2,\"parent\":true,\"docs\":" + c.docs + "}"));
        ASSERT_NE(nullptr, load.result());
        // The same and the folder, then p1, "/projects" and the root.
        EXPECT_EQ(kNodes + 3 + 1 + 1 + 3, check(load.result(), top, c.names));
        EXPECT_EQ(c.found + c.above, docs_seen_);
    }
}

}  // namespace

namespace {

// The view writes a name its list holds twice twice, in the list's order, on each of its roads:
// a file object's one document, an object holding fewer documents than the list names, and one
// holding more. The methods never ask so (their "docs" lists drop repeats, see above), but the
// view's contract is its callers'.
TEST_F(ApiFdbDocsTest, AViewWritesANameItsListHoldsTwiceTwice) {
    const char *const docs[] = {"@d3.json", "@d0.json", "@d3.json",
                                "@content", "@content", nullptr};
    struct Case {
        const char *object;
        std::string want;
    };
    const std::string top = std::string("/") + kTop;
    const Case cases[] = {
        {"/o3.node", "@d3.json @d0.json @d3.json "},  // four documents, fewer than the names
        {"/o1.node", "@d3.json @d0.json @d3.json "},  // forty, more than the names
        {"/s0.screen", "@content @content "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        jstr w{};
        obj_get_object_json(&w, obj((top + c.object).c_str()), docs, OBJ_VIEW_ALL, 0, 0, 0, nullptr,
                            0, 0, 0);
        Answer got(",\"result\":" + std::string(w.buf != nullptr ? w.buf : "", size_t(w.len)));
        jstr_free(&w);
        ASSERT_NE(nullptr, got.result());
        std::string names;
        for (const json_token *key = json_first(got.result()); key != nullptr; key = json_next(key))
            if (json_toktostr(key)[0] == '@') names += std::string(json_toktostr(key)) + " ";
        EXPECT_EQ(c.want, names);
    }
}

}  // namespace

// The write methods of the project database over real links: peers started from the stand-in
// sibling call them as browsers do, on a temporary data directory with a fixture project, and the
// same stand-in, as the db service, receives the journal entries. The builder is the stand-in too.
#include "api_fdb_write.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "api_fixture.h"
#include "api_table.h"
#include "api_wait.h"
#include "drv.h"
#include "errors.h"
#include "fdb.h"
#include "fsize_limit.h"
#include "init.h"
#include "obj.h"
#include "obj_sync.h"
#include "param.h"
#include "prj.h"
#include "prj_path.h"
#include "project_schema.h"
#include "purge.h"
#include "routine.h"
#include "service.h"
#include "str.h"
#include "testutil.h"
#include "time_.h"
#include "user.h"
#include "user_fixture.h"
#include "var.h"
#include "vars_fixture.h"
#include "whole_copy.h"

namespace {

using jrnltest::err;
using rpctest::request;

// The logins of the table, each with its own objects "<login>.node", "<login>_mv.node" and
// "<login>_del.node" in the project "p1": "ed" edits through its group, "vw" only views, "ro" is
// read-only, "blk" is blocked after its log-in. "op" edits too and may command the variables of
// the node "no.node", which "ed" may not.
const char *const kLogins[] = {"adm", "ed", "vw", "ro", "blk"};

// Every entry below the folder whose name begins with a dot: what a job staged or set aside.
std::vector<std::string> hidden_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string()[0] == '.') out.push_back(it->path());
    return out;
}

class ApiFdbWrite : public apitest::ApiTest {
   protected:
    const char *schema() const override { return test::kEditSchema; }
    bool with_projects() const override { return true; }
    void lay_out(usertest::Data &data) override {
        data.write("projects/p1/@prop.json", R"({"id":1})");
        data.write("projects/p1/@access.json",
                   R"({"view":{"groups":["eds.group","vws.group","ops.group"]},)"
                   R"("edit":{"groups":["eds.group","ops.group"]}})");
        data.write("projects/p1/groups/eds.group/@prop.json", R"({"users":["ed"]})");
        data.write("projects/p1/groups/ops.group/@prop.json", R"({"users":["op"]})");
        data.write("projects/p1/groups/vws.group/@prop.json", R"({"users":["vw","ro","blk"]})");
        data.write("projects/p1/sched/s.schedule/@content.json", R"({"rows":[]})");
        // Their ids give the prefixes that the schedules' variables are named by.
        data.write("projects/p1/nodes/ok.node/@prop.json", R"({"id":71})");
        data.write("projects/p1/nodes/ok.node/@access.json",
                   R"({"exec":{"groups":["eds.group","ops.group"]}})");
        data.write("projects/p1/nodes/no.node/@prop.json", R"({"id":72})");
        data.write("projects/p1/nodes/no.node/@access.json",
                   R"({"exec":{"groups":["ops.group"]}})");
        for (const char *login : kLogins)
            for (const char *suffix : {"", "_mv", "_del"})
                data.write(std::string("projects/p1/nodes/") + login + suffix + ".node/@prop.json",
                           "{}");
        data.write("outside/secret.txt", "secret");
        // A folder only "op" may edit, holding a node that "ed" may edit.
        data.write("projects/p1/locked/@access.json", R"({"edit":{"groups":["ops.group"]}})");
        data.write("projects/p1/locked/in.node/@access.json",
                   R"({"edit":{"groups":["eds.group","ops.group"]}})");
    }
    void SetUp() override {
        ApiTest::SetUp();
        text_map_init(&holds, 0);
        for (const auto &[login, flags] : {std::pair<const char *, uint16_t>{"adm", USER_F_ADMIN},
                                           {"ed", USER_F_EDITOR_ACCESS},
                                           {"op", USER_F_EDITOR_ACCESS},
                                           {"vw", 0},
                                           {"ro", USER_F_READONLY},
                                           {"blk", 0}})
            usertest::make_user(login, (std::string(login) + "-pass1").c_str(), flags);
        stored();
    }
    void TearDown() override {
        if (vars_) var_free();
        std::vector<std::string> keys;
        uint32_t pos = 0;
        while (text_map_item *it = text_map_next(&holds, &pos)) keys.emplace_back(it->key);
        for (const std::string &k : keys) {
            void *h = nullptr;
            text_map_remove(&holds, k.c_str(), &h);
            init_free_hold(static_cast<editor_hold *>(h));
        }
        text_map_free(&holds);
        prj_building = 0;
        srv_builder = nullptr;
        ApiTest::TearDown();
    }

    // Whether, once the removals under way are done, nothing is left of what jobs staged or set
    // aside: not in the projects, where nothing of it ever lies, nor in the staging area.
    ::testing::AssertionResult nothing_staged_left() {
        if (!wait([] { return purge_routine() == 0 && purge_count() == 0; }))
            return ::testing::AssertionFailure() << purge_count() << " removals left";
        std::vector<std::string> left = hidden_in(data_->file("projects"));
        for (const std::string &p : hidden_in(data_->file(FDB_STAGE_NAME))) left.push_back(p);
        if (left.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << testing::PrintToString(left);
    }

    // The journal entries 3001 and 3002 the db service received since the last look, as
    // "<event> <error>".
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        for (const std::string &s : journal({3001, 3002})) {
            if (s.rfind("3001 ", 0) != 0 && s.rfind("3002 ", 0) != 0) continue;
            const size_t e = s.find("\"error\":");
            out.push_back(s.substr(0, 5) + (e == std::string::npos
                                                ? "-"
                                                : std::to_string(std::stoi(s.substr(e + 8)))));
        }
        return out;
    }

    void hold(const char *path, const char *login) {
        auto *h = static_cast<editor_hold *>(calloc(1, sizeof(editor_hold)));
        h->path = str_dup(path);
        h->login = str_dup(login);
        text_map_set(&holds, h->path, h);
    }

    // The stand-in as the builder service, once it watches the server's "status" and "signal".
    void connect_builder(test::Sibling &builder, service_entry *entry) {
        entry->name = const_cast<char *>("builder");
        entry->link = connect_to(builder, "builder.sock", &link());
        srv_builder = entry;
        cb_service_connect(entry);
        ASSERT_TRUE(wait([&] {
            return answered(entry->link, "subscriptions")->result ==
                   "[[\"status\",null],[\"signal\",null]]";
        })) << answered(entry->link, "subscriptions")->result;
    }

    bool vars_ = false;  // the variable model was started
};

// One write of the table: its method, params for a login, and whether a hold covering the path
// refuses it.
struct Write {
    const char *method;
    std::string (*params)(const std::string &login);
    bool held;
    int event;
};

// Each run of the table makes its new objects under names of its own.
std::string round_tag;

std::string node(const std::string &login, const char *suffix = "") {
    return "/projects/p1/nodes/" + login + suffix + ".node";
}

const Write kWrites[] = {
    {"fdb_save",
     [](const std::string &u) {
         return "{\"path\":\"" + node(u) +
                "\",\"@prop.json\":{\"format\":\"json\",\"data\":{\"a\":1}}}";
     },
     true, 3001},
    {"fdb_save_doc",
     [](const std::string &u) {
         return "{\"path\":\"" + node(u) +
                "\",\"file\":\"@n.json\",\"format\":\"base64\",\"data\":\"e30=\"}";
     },
     true, 3001},
    {"fdb_create",
     [](const std::string &u) {
         return "{\"path\":\"" + node(u, ("_new" + round_tag).c_str()) + "\"}";
     },
     false, 3001},
    {"fdb_create_next",
     [](const std::string &u) { return "{\"path\":\"" + node(u, "_next") + "\"}"; }, true, 3001},
    {"fdb_clone", [](const std::string &u) { return "{\"path\":\"" + node(u) + "\"}"; }, false,
     3001},
    {"fdb_copy",
     [](const std::string &u) {
         return "{\"path\":\"" + node(u) + "\",\"dest\":\"" + node(u, "_copy") + "\"}";
     },
     false, 3001},
    {"fdb_upload",
     [](const std::string &u) { return "{\"path\":\"" + node(u) + "/a.txt\",\"data\":\"aGk=\"}"; },
     true, 3001},
    {"fdb_move",
     [](const std::string &u) {
         return "{\"path\":\"" + node(u, "_mv") + "\",\"dest\":\"" + node(u, "_moved") + "\"}";
     },
     true, 3001},
    {"fdb_delete", [](const std::string &u) { return "{\"path\":\"" + node(u, "_del") + "\"}"; },
     true, 3002},
};

enum class Mode { plain, held, building };

// Every write method for every kind of user, alone, under another login's hold on the folder
// and while a build runs: the answer's code, and one journal entry with that code, except for
// the refusals of the predicates.
TEST_F(ApiFdbWrite, RightsHoldsAndBuildsOverEveryWrite) {
    for (Mode mode : {Mode::building, Mode::held, Mode::plain}) {
        // The modes run on the same objects: refusals change nothing, so the plain run is last.
        prj_building = mode == Mode::building;
        round_tag = std::to_string(int(mode));
        if (mode == Mode::held) hold("/projects/p1/nodes", "someone");
        for (const char *login : kLogins) {
            ns_rpc_connection *peer = session_of(login);
            if (std::string(login) == "blk") {
                user_record *u = user("blk");
                u->flags |= USER_F_BLOCKED;
            }
            stored();
            for (const Write &w : kWrites) {
                SCOPED_TRACE(std::string(login) + " " + w.method + " mode " +
                             std::to_string(int(mode)));
                int want = 0;
                const std::string who = login;
                // The predicates refuse before the method looks at the request: no entry.
                const bool journalled = who != "blk" && who != "ro";
                if (who == "blk")
                    want = SERVER_ERROR_ACCESS_DENIED;
                else if (who == "ro")
                    want = SERVER_ERROR_READONLY_ACCESS;
                else if (mode == Mode::building)
                    want = SERVER_ERROR_BUILDING_IN_PROGRESS;
                else if (mode == Mode::held && w.held)
                    want = SERVER_ERROR_EDITOR_HOLD_OBJECT;
                else if (who == "vw")
                    want = SERVER_ERROR_EDIT_ACCESS_DENIED;
                const std::string got = answer(peer, w.method, w.params(who));
                if (want == 0) {
                    EXPECT_EQ(0u, got.find(",\"result\":")) << got;
                } else {
                    EXPECT_EQ(0u, got.find(",\"error\":{\"code\":" + std::to_string(want))) << got;
                }
                EXPECT_EQ(journalled ? std::vector<std::string>{std::to_string(w.event) + " " +
                                                                std::to_string(want)}
                                     : std::vector<std::string>{},
                          writes());
            }
            if (std::string(login) == "blk") user("blk")->flags &= uint16_t(~USER_F_BLOCKED);
        }
        if (mode == Mode::held) {
            void *h = nullptr;
            text_map_remove(&holds, "/projects/p1/nodes", &h);
            init_free_hold(static_cast<editor_hold *>(h));
        }
    }
    prj_building = 0;
    // What the successful writes left; the node keeps its id, put in before what was sent.
    EXPECT_EQ(R"({"id":)" + std::to_string(obj("/projects/p1/nodes/ed.node")->id) + R"(,"a":1})",
              data_->read("projects/p1/nodes/ed.node/@prop.json"));
    EXPECT_EQ("{}", data_->read("projects/p1/nodes/ed.node/@n.json"));
    EXPECT_EQ("hi", data_->read("projects/p1/nodes/adm.node/a.txt"));
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/ed_moved.node"));
    EXPECT_FALSE(obj_exists("/projects/p1/nodes/ed_mv.node"));
    EXPECT_FALSE(obj_exists("/projects/p1/nodes/adm_del.node"));
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/vw_del.node"));
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/ed_copy.node"));
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/ed_new0.node"));
    EXPECT_FALSE(obj_exists("/projects/p1/nodes/ed_new2.node"));
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/ed_new1.node"));
    EXPECT_FALSE(obj_exists("/projects/p1/nodes/vw_new0.node"));
}

// An editor's write without its required parameters, or with params that are no object, is
// refused before the method looks at it and writes nothing to the db service; a parameter of a
// wrong type is the method's own refusal, journalled as every other.
TEST_F(ApiFdbWrite, MissingParametersWriteNoEntry) {
    ns_rpc_connection *ed = session_of("ed");
    stored();
    for (const Write &w : kWrites) {
        for (const char *params : {"{}", "[1]", "\"x\"", ""}) {
            SCOPED_TRACE(std::string(w.method) + " " + params);
            EXPECT_EQ(err(NS_RPC_ERROR_PARAMS), answer(ed, w.method, params));
            EXPECT_EQ(std::vector<std::string>{}, stored());
        }
        SCOPED_TRACE(w.method);
        const std::string got =
            answer(ed, w.method, R"({"path":5,"dest":5,"file":5,"format":5,"data":5})");
        EXPECT_EQ(0u, got.find(",\"error\":{\"code\":" + std::to_string(FDB_ERROR_OBJ_PATH)))
            << got;
        EXPECT_EQ(std::vector<std::string>{std::to_string(w.event) + " " +
                                           std::to_string(FDB_ERROR_OBJ_PATH)},
                  writes());
    }
}

// Hostile paths in every path parameter of every write, as the administrator: each is refused,
// journalled, and nothing outside the project changes.
TEST_F(ApiFdbWrite, HostilePaths) {
    std::filesystem::create_symlink(data_->file("outside"), data_->file("projects/p1/nodes/lnk"));
    std::filesystem::create_symlink(data_->file("outside/secret.txt"),
                                    data_->file("projects/p1/nodes/adm.node/l.txt"));
    ns_rpc_connection *peer = session_of("adm");
    stored();
    const std::string long_name(5000, 'a');
    const std::vector<std::string> hostile = {
        "",
        ".",
        "..",
        "/projects/p1/..",
        "/projects/p1/../../users/adm.user",
        "/projects/p1/nodes/@prop.json",
        "/projects/p1/nodes/adm.node/@x",
        "/projects/p1/" + long_name + ".node",
        "/projects/p1/nodes/lnk/secret.txt",
        "/users/adm.user",
        "/users/x.user",
    };
    const std::string ok_src = node("ed");
    for (const std::string &bad : hostile) {
        const std::vector<std::pair<const char *, std::string>> calls = {
            {"fdb_save",
             "{\"path\":\"" + bad + "\",\"@prop.json\":{\"format\":\"text\",\"data\":\"x\"}}"},
            {"fdb_save_doc",
             "{\"path\":\"" + bad +
                 "\",\"file\":\"@p.json\",\"format\":\"base64\",\"data\":\"eA==\"}"},
            {"fdb_create", "{\"path\":\"" + bad + "\"}"},
            {"fdb_create_next", "{\"path\":\"" + bad + "\"}"},
            {"fdb_clone", "{\"path\":\"" + bad + "\"}"},
            {"fdb_copy", "{\"path\":\"" + bad + "\",\"dest\":\"" + node("adm", "_c") + "\"}"},
            {"fdb_copy", "{\"path\":\"" + ok_src + "\",\"dest\":\"" + bad + "\"}"},
            {"fdb_upload", "{\"path\":\"" + bad + "\",\"data\":\"eA==\"}"},
            {"fdb_move", "{\"path\":\"" + bad + "\",\"dest\":\"" + node("adm", "_m") + "\"}"},
            {"fdb_move", "{\"path\":\"" + node("adm", "_mv") + "\",\"dest\":\"" + bad + "\"}"},
            {"fdb_delete", "{\"path\":\"" + bad + "\"}"},
        };
        for (const auto &[method, params] : calls) {
            SCOPED_TRACE(std::string(method) + " " + params.substr(0, 120));
            const std::string got = answer(peer, method, params);
            EXPECT_EQ(0u, got.find(",\"error\":{\"code\":")) << got;
            EXPECT_EQ(1u, writes().size());
        }
    }
    // The link planted as a file of the project is neither followed nor replaced.
    EXPECT_EQ(0u, answer(peer, "fdb_upload",
                         "{\"path\":\"/projects/p1/nodes/adm.node/l.txt\",\"data\":\"eA==\"}")
                      .find(",\"error\":"));
    EXPECT_EQ("secret", data_->read("outside/secret.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(data_->file("projects/p1/nodes/adm.node/l.txt")));
    EXPECT_TRUE(std::filesystem::exists(data_->file("users/adm.user")));
    EXPECT_TRUE(obj_exists(node("adm", "_mv").c_str()));
}

// The upload bound is on the decoded bytes: for bounds of each remainder modulo three, a file of
// one byte under the bound and one at it are written, one over it is refused with EFBIG and
// leaves nothing on disk. Blanks and line breaks inside the Base64 text do not count.
TEST_F(ApiFdbWrite, UploadSizeBound) {
    const uint64_t saved = param_upload_max_size;
    ns_rpc_connection *adm = session_of("adm");
    for (const uint64_t bound : {5u, 6u, 7u}) {
        param_upload_max_size = bound;
        for (const int64_t delta : {-1, 0, 1}) {
            const std::string content(size_t(int64_t(bound) + delta), 'x');
            char *b64 = str_base64_encode(content.data(), int32_t(content.size()));
            std::string data = b64;
            free(b64);
            data.insert(4, "\\n ");
            const std::string name =
                "b" + std::to_string(bound) + "_" + std::to_string(delta + 1) + ".txt";
            SCOPED_TRACE(name);
            const std::string path = node("adm") + "/" + name;
            const std::string got =
                answer(adm, "fdb_upload", "{\"path\":\"" + path + "\",\"data\":\"" + data + "\"}");
            if (delta <= 0) {
                EXPECT_EQ(",\"result\":true", got);
                EXPECT_EQ(content, data_->read("projects/p1/nodes/adm.node/" + name));
            } else {
                EXPECT_EQ(0u, got.find(",\"error\":{\"code\":" + std::to_string(EFBIG))) << got;
                EXPECT_FALSE(
                    std::filesystem::exists(data_->file("projects/p1/nodes/adm.node/" + name)));
                EXPECT_FALSE(obj_exists(path.c_str()));
            }
        }
    }
    param_upload_max_size = saved;
}

// An upload whose write fails half-way (as on a full disk) answers the failure and leaves no
// object behind; an object that was there before stays.
TEST_F(ApiFdbWrite, FailedUploadLeavesNoObjectBehind) {
    ns_rpc_connection *adm = session_of("adm");
    const std::string content(8192, 'x');
    char *b64 = str_base64_encode(content.data(), int32_t(content.size()));
    const std::string data = b64;
    free(b64);
    const std::string path = node("adm") + "/big.txt";
    std::string got;
    {
        const test::FileSizeLimit cap(4096);
        got = answer(adm, "fdb_upload", "{\"path\":\"" + path + "\",\"data\":\"" + data + "\"}");
    }
    EXPECT_EQ(0u, got.find(",\"error\":{\"code\":")) << got;
    EXPECT_FALSE(obj_exists(path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(data_->file("projects/p1/nodes/adm.node/big.txt")));
}

// Base64 that does not decode whole is refused with 5045 and the document stays as it was,
// through every method that takes it; absent or empty data still removes the document, and
// padded Base64 with line breaks is written.
TEST_F(ApiFdbWrite, Base64ThatDoesNotDecodeIsRefused) {
    ns_rpc_connection *adm = session_of("adm");
    const std::string dir = "projects/p1/nodes/adm.node/";
    struct Case {
        const char *data;   // the "data" member's JSON, or null for none
        int code;           // 0: true
        const char *after;  // the document afterwards, or null when it is gone
    };
    const Case cases[] = {
        {R"("aGVsbG8")", SERVER_ERROR_INVALID_FORMAT, "kept"},
        {R"("!!!!")", SERVER_ERROR_INVALID_FORMAT, "kept"},
        {R"("SU1QT1JUQU5U====")", SERVER_ERROR_INVALID_FORMAT, "kept"},
        {R"("Zg==Zm9v")", SERVER_ERROR_INVALID_FORMAT, "kept"},
        {R"("aGVs-G8_")", SERVER_ERROR_INVALID_FORMAT, "kept"},
        {R"("aGVs bG8=")", 0, "hello"},
        {R"("")", 0, nullptr},
        {"null", 0, nullptr},
        {nullptr, 0, nullptr},
    };
    enum Via { save_doc, save, upload };
    for (const Via via : {save_doc, save, upload}) {
        for (const Case &c : cases) {
            // An upload without data leaves a file as it was.
            if (via == upload && c.after == nullptr) continue;
            const std::string data = c.data != nullptr ? std::string(R"(,"data":)") + c.data : "";
            SCOPED_TRACE(std::to_string(via) + " " + data);
            const std::string file_path = node("adm") + "/x.txt";
            const std::string doc_params =
                R"({"path":")" + node("adm") + R"(","file":"@x.txt","format":"base64")";
            const std::string kept = R"(,"data":"a2VwdA==")";  // "kept"
            ASSERT_EQ(0u, (via == upload ? answer(adm, "fdb_upload",
                                                  R"({"path":")" + file_path + "\"" + kept + "}")
                                         : answer(adm, "fdb_save_doc", doc_params + kept + "}"))
                              .find(",\"result\":"));
            const char *method = nullptr;
            std::string params;
            if (via == save_doc) {
                method = "fdb_save_doc";
                params = doc_params + data + "}";
            } else if (via == save) {
                method = "fdb_save";
                params =
                    R"({"path":")" + node("adm") + R"(","@x.txt":{"format":"base64")" + data + "}}";
            } else {
                method = "fdb_upload";
                params = R"({"path":")" + file_path + "\"" + data + "}";
            }
            const std::string got = answer(adm, method, params);
            if (c.code == 0)
                EXPECT_EQ(0u, got.find(",\"result\":")) << got;
            else
                EXPECT_EQ(0u, got.find(",\"error\":{\"code\":" + std::to_string(c.code))) << got;
            const std::string file = dir + (via == upload ? "x.txt" : "@x.txt");
            if (c.after != nullptr)
                EXPECT_EQ(c.after, data_->read(file));
            else
                EXPECT_FALSE(std::filesystem::exists(data_->file(file)));
        }
    }
}

// Copying needs the view right on the source: an editor of the project cannot copy an account
// in, whatever its edit right on the target.
TEST_F(ApiFdbWrite, CopyNeedsTheViewRightOnTheSource) {
    ns_rpc_connection *ed = session_of("ed");
    stored();
    EXPECT_EQ(0u, answer(ed, "fdb_copy",
                         "{\"path\":\"/users/adm.user\",\"dest\":\"/projects/p1/nodes/x.node\"}")
                      .find(",\"error\":{\"code\":5003"));
    EXPECT_FALSE(obj_exists("/projects/p1/nodes/x.node"));
    EXPECT_EQ(std::vector<std::string>{"3001 5003"}, writes());
}

// A copy too big for its request's turn goes in over the periodic passes, seen only whole: the
// request waits for its answer and its journal entry, another link is answered between the
// passes, the name is taken meanwhile, and the copied nodes get ids of their own. A delete of
// such a folder answers at once, the folder gone from the view and from its path into the
// staging area, its files leaving the disk off the loop.
TEST_F(ApiFdbWrite, BigCopyGoesInOverThePassesADeleteAnswersAtOnce) {
    ns_rpc_connection *adm = session_of("adm");
    ns_rpc_connection *other = session_of("ed");
    stored();
    const std::string copy = "/projects/p1/copy";
    api_fdb_copy_ms = 0;
    EXPECT_EQ("[]",
              exchange(adm, {request("q", "fdb_copy",
                                     R"({"path":"/projects/p1/nodes","dest":")" + copy + "\"}")}));
    int passes = 0;
    std::string got;
    while (api_fdb_write_routine() > 0 && passes < 1000) {
        passes++;
        EXPECT_FALSE(obj_exists(copy.c_str()));
        EXPECT_FALSE(obj_exists((copy + "/ed.node").c_str()));
        EXPECT_EQ(1, fdb_path_taken(&fdb, copy.c_str()));
        EXPECT_NE(
            std::string::npos,
            exchange(other, {request("t", "system_time", "{}")}).find(R"("id":"t","result")"));
        EXPECT_EQ("[]", inbox(adm));
        EXPECT_TRUE(writes().empty());
    }
    api_fdb_copy_ms = 50;
    EXPECT_GT(passes, 5);
    ASSERT_TRUE(wait([&] {
        if (got.empty() && (got = inbox(adm)) == "[]") got.clear();
        return !got.empty();
    }));
    EXPECT_EQ(",\"result\":\"" + copy + "\"", after_id(got));
    EXPECT_EQ(std::vector<std::string>{"3001 0"}, writes());
    const std::string nodes = "/projects/p1/nodes/";
    for (const char *login : kLogins) {
        const std::string name = std::string(login) + "_mv.node";
        ASSERT_TRUE(obj_exists((copy + "/" + name).c_str())) << name;
        EXPECT_NE(obj((nodes + name).c_str())->id, obj((copy + "/" + name).c_str())->id) << name;
    }

    const std::string folder = data_->file("projects/p1/copy");
    EXPECT_EQ(",\"result\":true", answer(adm, "fdb_delete", R"({"path":")" + copy + "\"}"));
    EXPECT_EQ(std::vector<std::string>{"3002 0"}, writes());
    EXPECT_FALSE(obj_exists(copy.c_str()));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(nothing_staged_left());
}

// The paths of the objects below a folder object, relative to it.
std::set<std::string> tree_of(const std::string &top) {
    std::set<std::string> out;
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&fdb.objs, &pos)) {
        const std::string p = it->key;
        if (p.compare(0, top.size() + 1, top + "/") == 0) out.insert(p.substr(top.size()));
    }
    return out;
}

// A copy or clone going in over the passes holds its source and its target: a delete, move or
// rename of the source, of an object in it or of a folder above the target, asked between two
// slices, waits unanswered with nothing changed while the copy goes on; the copy comes in whole
// and answered, and then the change goes through. With no wait allowed the change is answered
// 2079 at once instead, and the copy is just as whole. Nothing staged is left either way.
TEST_F(ApiFdbWrite, ACopyHoldsItsSourceAndItsTargetUntilItIsIn) {
    ns_rpc_connection *adm = session_of("adm");
    ns_rpc_connection *other = session_of("adm");
    struct Change {
        const char *what;
        bool clone;  // the job is "fdb_clone" of the source, else "fdb_copy" into "dst"
        const char *method;
        const char *params;  // "R" stands for the row's folder
        int event;
    };
    const Change changes[] = {
        {"delete the source", false, "fdb_delete", R"({"path":"R/src"})", 3002},
        {"rename the source", false, "fdb_move", R"({"path":"R/src","dest":"R/src2"})", 3001},
        {"move the source", false, "fdb_move", R"({"path":"R/src","dest":"R/dst/src"})", 3001},
        {"delete a child", false, "fdb_delete", R"({"path":"R/src/ed.node"})", 3002},
        {"rename a child", false, "fdb_move", R"({"path":"R/src/ed.node","dest":"R/src/ed2.node"})",
         3001},
        {"move the target's parent", false, "fdb_move", R"({"path":"R/dst","dest":"R/dst2"})",
         3001},
        {"delete the target's parent", false, "fdb_delete", R"({"path":"R/dst"})", 3002},
        {"clone, delete its source", true, "fdb_delete", R"({"path":"R/src"})", 3002},
        {"clone, rename a folder above", true, "fdb_move",
         R"({"path":"R","dest":"/projects/p1/moved"})", 3001},
    };
    stored();
    int row = 0;
    api_fdb_copy_ms = 0;
    for (const bool wait_allowed : {true, false}) {
        param_hold_wait_timeout = wait_allowed ? 600000 : 0;
        for (const Change &c : changes) {
            SCOPED_TRACE(std::string(c.what) + (wait_allowed ? "" : ", no wait"));
            const std::string r = "/projects/p1/r" + std::to_string(row++);
            ASSERT_EQ(0, fdb_create_dir(&fdb, r.c_str()));
            ASSERT_EQ(0, fdb_create_dir(&fdb, (r + "/dst").c_str()));
            ASSERT_EQ(0, test::whole_copy(&fdb, "/projects/p1/nodes", (r + "/src").c_str()));
            const std::set<std::string> source = tree_of(r + "/src");
            const std::string copy = c.clone ? r + "/src1" : r + "/dst/copy";
            const std::string job =
                c.clone ? request("q", "fdb_clone", R"({"path":")" + r + "/src\"}")
                        : request("q", "fdb_copy",
                                  R"({"path":")" + r + R"(/src","dest":")" + copy + "\"}");
            EXPECT_EQ("[]", exchange(adm, {job}));
            ASSERT_GT(api_fdb_write_routine(), 0);
            std::string params = c.params;
            for (size_t at; (at = params.find("R")) != std::string::npos;) params.replace(at, 1, r);
            const std::string refused = exchange(other, {request("c", c.method, params)});
            const std::set<std::string> shape = tree_of(r);
            std::string got;
            int passes = 0;
            for (; passes < 1000; passes++) {
                apitest::wait_pass();
                if (wait_allowed) {
                    EXPECT_EQ("[]", inbox(other));
                }
                if (api_fdb_write_routine() == 0) break;
            }
            ASSERT_GT(passes, 5);
            ASSERT_TRUE(wait([&] {
                if (got.empty() && (got = inbox(adm)) == "[]") got.clear();
                return !got.empty();
            }));
            EXPECT_EQ(",\"result\":\"" + copy + "\"", after_id(got));
            EXPECT_EQ(source, tree_of(copy));
            EXPECT_EQ(source, tree_of(r + "/src"));
            // What the deletes of earlier rows set aside leaves the disk off the loop.
            EXPECT_TRUE(nothing_staged_left());
            const std::string held =
                std::to_string(c.event) + " " + std::to_string(FDB_ERROR_OBJ_HELD);
            if (!wait_allowed) {
                EXPECT_NE(std::string::npos, refused.find("\"code\":2079")) << refused;
                EXPECT_EQ((std::vector<std::string>{held, "3001 0"}), writes());
                continue;
            }
            EXPECT_EQ("[]", refused);
            EXPECT_EQ(std::vector<std::string>{"3001 0"}, writes());
            EXPECT_EQ(0, apitest::wait_passes());
            std::string changed = inbox(other);
            ASSERT_TRUE(wait([&] { return changed != "[]" || (changed = inbox(other)) != "[]"; }));
            EXPECT_EQ(std::string::npos, changed.find("\"error\"")) << changed;
            EXPECT_EQ(std::vector<std::string>{std::to_string(c.event) + " 0"}, writes());
            EXPECT_NE(shape, tree_of(r));
        }
    }
    api_fdb_copy_ms = 50;
}

// A hold put on a copy's target tree while the copy goes in (a backup of its project begun after
// it) keeps the whole copy from its commit until the hold is given back; held past the bound,
// the copy is refused with 2079 and leaves nothing.
TEST_F(ApiFdbWrite, ACopyWaitsForAHoldOnItsTargetBeforeItsCommit) {
    ns_rpc_connection *adm = session_of("adm");
    const std::set<std::string> source = tree_of("/projects/p1/nodes");
    api_fdb_copy_ms = 0;
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released" : "past the bound");
        stored();
        const std::string copy = released ? "/projects/p1/c1" : "/projects/p1/c2";
        EXPECT_EQ(
            "[]",
            exchange(adm, {request("q", "fdb_copy",
                                   R"({"path":"/projects/p1/nodes","dest":")" + copy + "\"}")}));
        ASSERT_EQ(0, fdb_hold(&fdb, "/projects/p1"));
        std::string got;
        if (released) {
            // Each pass takes one slice at least: far more passes than the copy has objects.
            for (int passes = 0; passes < 1000; passes++) ASSERT_EQ(1, api_fdb_write_routine());
            EXPECT_EQ("[]", inbox(adm));
            EXPECT_FALSE(obj_exists(copy.c_str()));
            fdb_release(&fdb, "/projects/p1");
            EXPECT_EQ(0, api_fdb_write_routine());
        } else {
            param_hold_wait_timeout = 1;
            for (const test::Deadline patience;
                 api_fdb_write_routine() > 0 && !patience.passed();) {
            }
            param_hold_wait_timeout = 600000;
            EXPECT_EQ(0, api_fdb_write_routine());
            fdb_release(&fdb, "/projects/p1");
        }
        ASSERT_TRUE(wait([&] { return !got.empty() || (got = inbox(adm)) != "[]"; }));
        if (released) {
            EXPECT_EQ(",\"result\":\"" + copy + "\"", after_id(got));
            EXPECT_EQ(source, tree_of(copy));
            EXPECT_EQ(std::vector<std::string>{"3001 0"}, writes());
        } else {
            EXPECT_EQ(err(FDB_ERROR_OBJ_HELD), after_id(got));
            EXPECT_TRUE(tree_of(copy).empty());
            EXPECT_FALSE(obj_exists(copy.c_str()));
            EXPECT_EQ(std::vector<std::string>{"3001 2079"}, writes());
        }
        EXPECT_TRUE(nothing_staged_left());
    }
    api_fdb_copy_ms = 50;
}

// A change that meets a held tree waits for the release and is answered then, in the order the
// changes came; one still held past param_hold_wait_timeout answers 2079 and changes nothing;
// one whose link closes meanwhile goes with it, unanswered and unjournalled, and lets the link's
// record go.
TEST_F(ApiFdbWrite, AChangeOfAHeldTreeWaitsForItsRelease) {
    ns_rpc_connection *adm = session_of("adm");
    stored();
    auto create = [](const char *id, const char *name) {
        return request(id, "fdb_create",
                       R"({"path":"/projects/p1/nodes/)" + std::string(name) + ".node\"}");
    };
    auto made = [](const char *name) {
        return obj_exists((std::string("/projects/p1/nodes/") + name + ".node").c_str());
    };
    const char *const nodes = "/projects/p1/nodes";
    ASSERT_EQ(0, fdb_hold(&fdb, nodes));
    EXPECT_EQ("[]", exchange(adm, {create("a", "w1"), create("b", "w2")}));
    EXPECT_EQ(2, apitest::wait_pass());
    EXPECT_EQ("[]", inbox(adm));
    EXPECT_FALSE(made("w1"));
    fdb_release(&fdb, nodes);
    EXPECT_EQ(0, apitest::wait_passes());
    std::string got;
    ASSERT_TRUE(wait([&] { return (got += inbox(adm)).find(R"("id":"b")") != std::string::npos; }));
    EXPECT_LT(got.find(R"("id":"a","result":"/projects/p1/nodes/w1.node")"),
              got.find(R"("id":"b","result":"/projects/p1/nodes/w2.node")"))
        << got;
    EXPECT_EQ((std::vector<std::string>{"3001 0", "3001 0"}), writes());

    // Past the bound.
    param_hold_wait_timeout = 1;
    ASSERT_EQ(0, fdb_hold(&fdb, nodes));
    EXPECT_EQ("[]", exchange(adm, {create("q", "w3")}));
    got.clear();
    ASSERT_TRUE(wait([&] {
        if (got.empty()) {
            apitest::wait_pass();
            if (const std::string in = inbox(adm); in != "[]") got = in;
        }
        return !got.empty();
    }));
    EXPECT_EQ(err(FDB_ERROR_OBJ_HELD), after_id(got));
    EXPECT_EQ(std::vector<std::string>{"3001 2079"}, writes());
    EXPECT_FALSE(made("w3"));

    // A link that closes.
    param_hold_wait_timeout = 600000;
    ns_rpc_connection *leaving = session_of("adm");
    stored();
    EXPECT_EQ("[]", exchange(leaving, {create("q", "w4")}));
    const uint32_t cid = leaving->id;
    answered(leaving, "close");
    ASSERT_TRUE(wait([&] {
        const ns_rpc_connection *c = ns_rpc_get_connection(cid);
        return c == nullptr || (c->flags & NS_RPC_F_CONNECTED) == 0;
    }));
    EXPECT_EQ(0, apitest::wait_passes());
    EXPECT_TRUE(wait([&] { return ns_rpc_get_connection(cid) == nullptr; }));
    fdb_release(&fdb, nodes);
    EXPECT_EQ(0, apitest::wait_passes());
    EXPECT_FALSE(made("w4"));
    EXPECT_TRUE(writes().empty());
}

// Once a hold is given back, a turn runs again no more of the waiting changes than the loop
// turn's dispatch allowance leaves (the first in any case), the oldest first, and the rest follow
// at the next turns in the order they came.
TEST_F(ApiFdbWrite, ChangesLetGoRunAgainWithinTheTurnsAllowanceOldestFirst) {
    ns_rpc_connection *adm = session_of("adm");
    const char *const nodes = "/projects/p1/nodes";
    auto id = [](int k) { return std::string("c") + char('a' + k / 10) + char('0' + k % 10); };
    constexpr int kChanges = 40;
    std::vector<std::string> creates;
    for (int k = 0; k < kChanges; k++)
        creates.push_back(
            request(id(k), "fdb_create", R"({"path":"/projects/p1/nodes/)" + id(k) + ".node\"}"));
    ASSERT_EQ(0, fdb_hold(&fdb, nodes));
    const uint32_t saved = ns_rpc_param_turn_dispatch;
    ns_rpc_param_turn_dispatch = 10;
    // Two messages of 20, so that the link's own dispatches of a turn take them all.
    EXPECT_EQ("[]",
              exchange(adm, {std::vector<std::string>(creates.begin(), creates.begin() + 20)}));
    EXPECT_EQ("[]", exchange(adm, {std::vector<std::string>(creates.begin() + 20, creates.end())}));
    // Each waits once the turns of the link's dispatches reached it.
    ASSERT_TRUE(wait([] { return apitest::wait_pass() == kChanges; }));
    fdb_release(&fdb, nodes);
    auto made = [&] {
        std::vector<bool> out;
        for (int k = 0; k < kChanges; k++)
            out.push_back(obj_exists(("/projects/p1/nodes/" + id(k) + ".node").c_str()) != 0);
        return out;
    };
    auto first = [&](int n) {
        std::vector<bool> out(kChanges, false);
        for (int k = 0; k < n; k++) out[size_t(k)] = true;
        return out;
    };
    // This turn of the loop has its whole allowance, the next call none of it left.
    EXPECT_EQ(kChanges - 10, apitest::wait_pass());
    EXPECT_EQ(first(10), made());
    EXPECT_EQ(kChanges - 11, apitest::wait_pass());
    EXPECT_EQ(first(11), made());
    EXPECT_EQ(0, apitest::wait_passes());
    EXPECT_EQ(first(kChanges), made());
    ns_rpc_param_turn_dispatch = saved;
    std::string got;
    ASSERT_TRUE(
        wait([&] { return (got += inbox(adm)).find(id(kChanges - 1)) != std::string::npos; }));
    size_t at = 0;
    for (int k = 0; k < kChanges; k++) {
        const size_t next = got.find("\"id\":\"" + id(k) + "\",\"result\"");
        ASSERT_NE(std::string::npos, next) << id(k) << got;
        EXPECT_LT(at, next + 1) << id(k);
        at = next;
    }
}

// A link with api_wait_link_max changes waiting is held: nothing more it sends is read or
// dispatched, its other calls too, until fewer wait; then the rest goes through in the order it
// came. Another link is answered meanwhile.
TEST_F(ApiFdbWrite, ALinkWithTooManyChangesWaitingIsHeld) {
    ns_rpc_connection *adm = session_of("adm");
    ns_rpc_connection *other = session_of("adm");
    const char *const nodes = "/projects/p1/nodes";
    const uint32_t saved = api_wait_link_max;
    api_wait_link_max = 4;
    std::vector<std::string> sent;
    for (int k = 0; k < 10; k++)
        sent.push_back(
            request("c" + std::to_string(k), "fdb_create",
                    R"({"path":"/projects/p1/nodes/h)" + std::to_string(k) + ".node\"}"));
    sent.push_back(request("t", "system_time", "{}"));
    ASSERT_EQ(0, fdb_hold(&fdb, nodes));
    // The stand-in's answer to "send" comes behind what it sends, on the same link.
    const rpctest::Call *sending = call(adm, "send", rpctest::frames(sent).c_str());
    ASSERT_TRUE(wait([] { return apitest::wait_pass() >= 4; }));
    EXPECT_NE(std::string::npos,
              exchange(other, {request("o", "system_time", "{}")}).find("\"id\":\"o\",\"result\""));
    // Only the first four wait; nothing the link sent after them is read.
    EXPECT_EQ(4, apitest::wait_pass());
    EXPECT_EQ(0, sending->calls);
    fdb_release(&fdb, nodes);
    EXPECT_EQ(0, apitest::wait_passes());
    ASSERT_TRUE(wait([&] { return sending->calls > 0; }));
    std::string got;
    ASSERT_TRUE(
        wait([&] { return (got += inbox(adm)).find("\"id\":\"t\"") != std::string::npos; }));
    size_t at = 0;
    for (const char *id : {"c0", "c1", "c2", "c3", "c4", "c9", "t"}) {
        const size_t next = got.find("\"id\":\"" + std::string(id) + "\",\"result\"");
        ASSERT_NE(std::string::npos, next) << id << got;
        EXPECT_LT(at, next + 1) << id;
        at = next;
    }
    for (int k = 0; k < 10; k++)
        EXPECT_TRUE(obj_exists(("/projects/p1/nodes/h" + std::to_string(k) + ".node").c_str()));
    api_wait_link_max = saved;
}

// A change whose tree is given back and whose bound passes before the next pass is due twice
// over in that pass: it runs once and its link is read on after it, not held for good.
TEST_F(ApiFdbWrite, AChangeReleasedAndPastItsBoundInOnePassLetsItsLinkGo) {
    ns_rpc_connection *adm = session_of("adm");
    const char *const nodes = "/projects/p1/nodes";
    constexpr uint64_t kBoundMs = 100;
    param_hold_wait_timeout = kBoundMs;
    ASSERT_EQ(0, fdb_hold(&fdb, nodes));
    // The stand-in's answer is read behind the change, which waits by then: no pass ran yet.
    const rpctest::Call *sent = call(
        adm, "send",
        rpctest::frames({request("c", "fdb_create", R"({"path":"/projects/p1/nodes/twice.node"})"),
                         request("t", "system_time", "{}")})
            .c_str());
    ASSERT_TRUE(wait([&] { return sent->calls > 0; }));
    const uint64_t past_bound = time_clock() + kBoundMs;
    fdb_release(&fdb, nodes);
    // No pass between the release and the bound: the next sees both.
    while (time_clock() <= past_bound) usleep(1000);
    EXPECT_EQ(0, apitest::wait_pass());
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/twice.node"));
    const rpctest::Call *after =
        call(adm, "send", rpctest::frames({request("t2", "system_time", "{}")}).c_str());
    ASSERT_TRUE(wait([&] { return after->calls > 0; }));
    ASSERT_EQ(0, after->code);
    std::string got;
    ASSERT_TRUE(
        wait([&] { return (got += inbox(adm)).find("\"id\":\"t2\"") != std::string::npos; }));
    EXPECT_NE(std::string::npos, got.find("\"id\":\"c\",\"result\"")) << got;
    param_hold_wait_timeout = 600000;
}

// The server's id goes into the "@prop.json" of a node or a project as the only change: a document
// sent by "fdb_save_doc" without an id, or with one in another form, is stored byte for byte as
// sent but for the id (numbers past a double's digits, escapes, repeated keys, blanks); one that
// is no JSON object is refused and the stored one stays.
TEST_F(ApiFdbWrite, SavedPropsAreStoredAsSentButForTheId) {
    ns_rpc_connection *ed = session_of("ed");
    struct Case {
        const char *sent;
        const char *stored;  // "%" the object's id; null: refused with 5045, nothing changed
    };
    const Case cases[] = {
        {R"({"title":"h5","ratio":0.30000000000000004,"serial":123456789012345678,)"
         R"("tag":"a\u0000b"})",
         R"({"id":%,"title":"h5","ratio":0.30000000000000004,"serial":123456789012345678,)"
         R"("tag":"a\u0000b"})"},
        {R"({"title":"h5","ratio":0.30000000000000004,"tag":"a\u0000b","id":"%"})",
         R"({"title":"h5","ratio":0.30000000000000004,"tag":"a\u0000b","id":%})"},
        {R"({"n":9007199254740993,"x":1e400,"w":bare,"a":1,"a":2})",
         R"({"id":%,"n":9007199254740993,"x":1e400,"w":bare,"a":1,"a":2})"},
        {"{\n  \"id\": 9.0,\n  \"s\": \"\\u00e9\\/\"\n}\n",
         "{\n  \"id\": %,\n  \"s\": \"\\u00e9\\/\"\n}\n"},
        {R"({"id":%,"id":2,"k":[1.50,{"id":3}]})", R"({"id":%,"k":[1.50,{"id":3}]})"},
        {R"(["id",1])", nullptr},
        {"bare", nullptr},
    };
    const auto with = [](std::string text, uint64_t id) {
        for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%'))
            text.replace(at, 1, std::to_string(id));
        return text;
    };
    for (const char *path : {"/projects/p1/nodes/ed.node", "/projects/p1"}) {
        const uint64_t id = uint64_t(obj(path)->id);
        ASSERT_NE(0u, id);
        const std::string file = std::string(path + 1) + "/@prop.json";
        for (const Case &c : cases) {
            const std::string sent = with(c.sent, id);
            SCOPED_TRACE(std::string(path) + " " + sent);
            const std::string before = data_->read(file);
            const std::string data =
                test::take(str_base64_encode(sent.data(), int32_t(sent.size()))).value_or("");
            const std::string got =
                answer(ed, "fdb_save_doc",
                       std::string(R"({"path":")") + path +
                           R"(","file":"@prop.json","format":"base64","data":")" + data + "\"}");
            EXPECT_EQ(c.stored != nullptr ? ",\"result\":true" : err(SERVER_ERROR_INVALID_FORMAT),
                      got);
            EXPECT_EQ(c.stored != nullptr ? with(c.stored, id) : before, data_->read(file));
            EXPECT_EQ(int32_t(id), obj(path)->id);
        }
    }
}

// Members without a value make an "fdb_save" that is no JSON: the message ends the editor's link
// before any of it is read, and nothing is written.
TEST_F(ApiFdbWrite, SaveWithMembersWithoutValueWritesNothing) {
    std::string many;
    for (int k = 0; k < 30; k++) many += ",\"m" + std::to_string(k) + "\":" + std::to_string(k);
    const std::string before = data_->read("projects/p1/nodes/adm.node/@prop.json");
    for (const std::string &members :
         {many + ",\"@a\",\"@b\"", std::string(R"(,"@a","@prop.json":{"format":"json","data":{}})"),
          std::string(R"(,"@prop.json","@a":{"format":"text","data":"x"},"@b")")}) {
        SCOPED_TRACE(members.substr(0, 80));
        ns_rpc_connection *adm = session_of("adm");
        writes();
        EXPECT_TRUE(ends_link(
            adm, request("q", "fdb_save", "{\"path\":\"" + node("adm") + "\"" + members + "}")));
        EXPECT_EQ(std::vector<std::string>{}, writes());
        EXPECT_EQ(before, data_->read("projects/p1/nodes/adm.node/@prop.json"));
        EXPECT_FALSE(std::filesystem::exists(data_->file("projects/p1/nodes/adm.node/@a")));
    }
}

// A move takes the object out of its folder: it needs the edit right on that folder as well as on
// the object and on the destination's folder.
TEST_F(ApiFdbWrite, MoveNeedsTheEditRightOnTheSourceFolder) {
    ns_rpc_connection *ed = session_of("ed");
    stored();
    const std::string got = answer(
        ed, "fdb_move",
        "{\"path\":\"/projects/p1/locked/in.node\",\"dest\":\"/projects/p1/nodes/in.node\"}");
    EXPECT_EQ(jrnltest::err_data(SERVER_ERROR_EDIT_ACCESS_DENIED, "/projects/p1/locked"), got);
    EXPECT_TRUE(obj_exists("/projects/p1/locked/in.node"));
    EXPECT_FALSE(obj_exists("/projects/p1/nodes/in.node"));
    EXPECT_EQ(std::vector<std::string>{"3001 5043"}, writes());
    // Its folder's editor moves it.
    EXPECT_EQ(",\"result\":\"/projects/p1/nodes/in.node\"",
              answer(session_of("op"), "fdb_move",
                     "{\"path\":\"/projects/p1/locked/in.node\",\"dest\":\"/projects/p1/nodes/"
                     "in.node\"}"));
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/in.node"));
}

// A schedule's content must be a schedule, in a save and in what a copy or clone brings.
TEST_F(ApiFdbWrite, ScheduleContentIsChecked) {
    ns_rpc_connection *adm = session_of("adm");
    const std::string path = "/projects/p1/sched/s.schedule";
    EXPECT_EQ(0u, answer(adm, "fdb_save",
                         "{\"path\":\"" + path +
                             "\",\"@content.json\":{\"format\":\"text\",\"data\":\"[1,\"}}")
                      .find(",\"error\":{\"code\":5044"));
    EXPECT_EQ(R"({"rows":[]})", data_->read("projects/p1/sched/s.schedule/@content.json"));
    EXPECT_EQ(",\"result\":true",
              answer(adm, "fdb_save",
                     "{\"path\":\"" + path +
                         "\",\"@content.json\":{\"format\":\"json\",\"data\":{\"rows\":[1]}}}"));
    data_->write("projects/p1/sched/bad.schedule/@content.json", "not a schedule");
    ASSERT_EQ(0, fdb_append(&fdb, fdb_get_obj(&fdb, "/projects/p1/sched"),
                            fdb_scan(&fdb, "/projects/p1/sched/bad.schedule", 0)));
    EXPECT_EQ(0u, answer(adm, "fdb_clone", "{\"path\":\"/projects/p1/sched/bad.schedule\"}")
                      .find(",\"error\":{\"code\":5044"));
    EXPECT_EQ(0u, answer(adm, "fdb_copy",
                         "{\"path\":\"/projects/p1/sched\",\"dest\":\"/projects/p1/s2\"}")
                      .find(",\"error\":{\"code\":5044"));
    EXPECT_FALSE(obj_exists("/projects/p1/s2"));
}

// A schedule sets the variables it names, so saving one needs the right to command each: users
// of different rights save schedules naming variables of a node they may command ("ok.node") and
// of one only "op" may ("no.node"), through both document writes. A refusal names the node,
// changes nothing and is journalled; a copy or clone that brings such a schedule is refused too.
TEST_F(ApiFdbWrite, ScheduleVariablesNeedTheRightToCommand) {
    using varstest::var;
    const std::string ok_node = "/projects/p1/nodes/ok.node";
    const std::string no_node = "/projects/p1/nodes/no.node";
    varstest::write_vars(data_->file(""),
                         {varstest::node("P1_N71", ok_node), varstest::node("P1_N72", no_node)},
                         {var("P1_N71_a", 0, 0), var("P1_N72_b", 1, 1)});
    var_init();
    vars_ = true;
    ASSERT_GE(drv_index_by_name("P1_N72_b"), 0);

    const std::string allowed = R"({"name":"P1_N71_a"},{"name":"N71_a"})";
    const auto plan = [](bool active, const std::string &vars) {
        return std::string(R"({"active":)") + (active ? "true" : "false") +
               R"(,"tasks":[{"vars":[)" + vars + "]}]}";
    };
    const struct {
        const char *login;
        std::string content;
        int want;
        const char *denied;  // the node sent as the error's data, or null
    } kCases[] = {
        {"ed", "{\"vars\":[" + allowed + "]}", 0, nullptr},
        {"ed", R"({"vars":[{"name":"N72_b"}]})", 5044, "/projects/p1/nodes/no.node"},
        {"ed", R"({"vars":[{"name":"P1_N72_b"}]})", 5044, "/projects/p1/nodes/no.node"},
        {"ed", "{\"vars\":[" + allowed + "],\"plans\":[" + plan(true, R"({"name":"N72_b"})") + "]}",
         5044, "/projects/p1/nodes/no.node"},
        {"ed", "{\"vars\":[],\"plans\":[" + plan(false, R"({"name":"N72_b"})") + "]}", 0, nullptr},
        {"ed", R"({"vars":[{"name":"P1_NONE"}]})", 5044, nullptr},
        {"ed", R"({"vars":[{"value":1}]})", 5044, nullptr},
        {"op", "{\"vars\":[" + allowed + ",{\"name\":\"N72_b\"}]}", 0, nullptr},
        {"op", "{\"vars\":[],\"plans\":[" + plan(true, R"({"name":"P1_NONE"})") + "]}", 5044,
         nullptr},
        {"adm", R"({"vars":[{"name":"N72_b"},{"name":"P1_NONE"},{"value":1}]})", 0, nullptr},
        {"vw", "{\"vars\":[" + allowed + "]}", 5043, "/projects/p1"},
    };
    const std::string path = "/projects/p1/sched/s.schedule";
    const std::string stored_doc = "projects/p1/sched/s.schedule/@content.json";
    for (const bool save_doc : {false, true}) {
        for (const auto &c : kCases) {
            SCOPED_TRACE(std::string(c.login) + (save_doc ? " fdb_save_doc " : " fdb_save ") +
                         c.content);
            ns_rpc_connection *peer = session_of(c.login);
            data_->write(stored_doc, R"({"rows":[]})");
            stored();
            std::string params;
            if (save_doc) {
                char *b64 = str_base64_encode(c.content.data(), int32_t(c.content.size()));
                params = "{\"path\":\"" + path +
                         "\",\"file\":\"@content.json\",\"format\":\"base64\",\"data\":\"" + b64 +
                         "\"}";
                free(b64);
            } else {
                params =
                    "{\"path\":\"" + path +
                    "\",\"@content.json\":{\"format\":\"text\",\"data\":" + varstest::q(c.content) +
                    "}}";
            }
            const std::string got = answer(peer, save_doc ? "fdb_save_doc" : "fdb_save", params);
            if (c.want == 0) {
                EXPECT_EQ(",\"result\":true", got);
                EXPECT_EQ(c.content, data_->read(stored_doc));
            } else {
                const std::string head = ",\"error\":{\"code\":" + std::to_string(c.want) + ",";
                EXPECT_EQ(0u, got.find(head)) << got;
                if (c.denied != nullptr)
                    EXPECT_NE(std::string::npos,
                              got.find("\"data\":\"" + std::string(c.denied) + "\""))
                        << got;
                else
                    EXPECT_EQ(std::string::npos, got.find("\"data\":")) << got;
                EXPECT_EQ(R"({"rows":[]})", data_->read(stored_doc));
            }
            EXPECT_EQ(std::vector<std::string>{"3001 " + std::to_string(c.want)}, writes());
        }
    }

    // A schedule "ed" may not save may not be brought in by a copy or a clone either, and "op"
    // who may save it brings it in: in the request's turn, and over the passes, whose end judges
    // what the copy brings by the rights of the user who asked.
    data_->write(stored_doc, R"({"vars":[{"name":"N72_b"}]})");
    const std::string sched = "/projects/p1/sched";
    const auto copied = [&](ns_rpc_connection *peer, const char *method, const std::string &params,
                            bool passes) {
        if (!passes) return answer(peer, method, params);
        api_fdb_copy_ms = 0;
        EXPECT_EQ("[]", exchange(peer, {request("q", method, params)}));
        for (int n = 0; api_fdb_write_routine() > 0 && n < 1000; n++) {
        }
        api_fdb_copy_ms = 50;
        std::string got;
        EXPECT_TRUE(wait([&] {
            if (got.empty() && (got = inbox(peer)) == "[]") got.clear();
            return !got.empty();
        }));
        return after_id(got);
    };
    for (const bool passes : {false, true}) {
        const std::string dest = sched + (passes ? "/c2.schedule" : "/c1.schedule");
        const struct {
            const char *login, *method;
            std::string params;
            int want;
        } kCopies[] = {
            {"ed", "fdb_clone", "{\"path\":\"" + path + "\"}", 5044},
            {"ed", "fdb_copy", "{\"path\":\"" + path + "\",\"dest\":\"" + dest + "\"}", 5044},
            {"op", "fdb_copy", "{\"path\":\"" + path + "\",\"dest\":\"" + dest + "\"}", 0},
            {"op", "fdb_clone", "{\"path\":\"" + path + "\"}", 0},
        };
        for (const auto &c : kCopies) {
            SCOPED_TRACE(std::string(c.login) + " " + c.method +
                         (passes ? " over the passes" : " in its turn"));
            const std::set<std::string> was = tree_of(sched);
            const std::string got = copied(session_of(c.login), c.method, c.params, passes);
            EXPECT_EQ(std::vector<std::string>{"3001 " + std::to_string(c.want)}, writes());
            if (c.want != 0) {
                EXPECT_EQ(0u, got.find(",\"error\":{\"code\":5044,")) << got;
                EXPECT_NE(std::string::npos, got.find("\"data\":\"" + no_node + "\"")) << got;
                EXPECT_EQ(was, tree_of(sched));
                continue;
            }
            const std::string head = ",\"result\":\"" + sched + "/";
            if (got.compare(0, head.size(), head) != 0) {
                ADD_FAILURE() << got;
                continue;
            }
            const std::string made = got.substr(head.size() - 1, got.size() - head.size());
            EXPECT_EQ(R"({"vars":[{"name":"N72_b"}]})",
                      data_->read("projects/p1/sched" + made + "/@content.json"));
        }
    }
}

// Holds are per login and path: a refresh by the holder keeps it, another login's refresh is
// refused and changes nothing, and only "force" takes it over.
TEST_F(ApiFdbWrite, EditorHolds) {
    ns_rpc_connection *adm = session_of("adm");
    ns_rpc_connection *ed = session_of("ed");
    const std::string p = "{\"path\":\"" + node("ed") + "\"}";
    const std::string held_by_ed = ",\"result\":{\"path\":\"" + node("ed") + "\",\"user\":\"ed\"}";
    EXPECT_EQ(held_by_ed, answer(ed, "editor_hold_object", p));
    EXPECT_EQ(held_by_ed, answer(ed, "editor_hold_object", p));
    EXPECT_EQ(err(SERVER_ERROR_EDITOR_HOLD_OBJECT), answer(adm, "editor_hold_object", p));
    EXPECT_EQ(held_by_ed, answer(ed, "editor_hold_object", p));
    EXPECT_EQ(0u, answer(adm, "fdb_delete", p).find(",\"error\":{\"code\":5046"));
    EXPECT_EQ(
        ",\"result\":{\"path\":\"" + node("ed") + "\",\"user\":\"adm\"}",
        answer(adm, "editor_hold_object", "{\"path\":\"" + node("ed") + "\",\"force\":true}"));
    EXPECT_EQ(0u, answer(ed, "fdb_save", p).find(",\"error\":{\"code\":5046"));
    EXPECT_EQ(",\"result\":null", answer(adm, "editor_hold_object", "{\"path\":\"/projects\"}"));
    EXPECT_EQ(",\"result\":null",
              answer(adm, "editor_hold_object", "{\"path\":\"/users/ed.user\"}"));
    EXPECT_EQ(err(SERVER_ERROR_OBJECT_NOT_FOUND),
              answer(adm, "editor_hold_object", "{\"path\":\"/projects/p1/nodes/none.node\"}"));
}

// The builder stand-in: build requests forwarded and journalled, its "status" and "signal"
// relayed to editors watching "builder", the building flag set and cleared by its signals, and
// cleared when its link drops mid-build.
TEST_F(ApiFdbWrite, Builder) {
    test::Sibling builder({"--listen", path("builder.sock")});
    service_entry entry{};
    ASSERT_NO_FATAL_FAILURE(connect_builder(builder, &entry));
    ASSERT_EQ("true", answered(entry.link, "script",
                               "{\"method\":\"build_projects\",\"result\":{\"started\":true}}")
                          ->result);

    ns_rpc_connection *ed = session_of("ed");
    ns_rpc_connection *vw = session_of("vw");
    const auto subscribe = [&](ns_rpc_connection *peer) {
        return exchange(peer, {request("s", "subscribe",
                                       "{\"event\":\"builder\",\"id\":\"1\",\"options\":{}}")});
    };
    std::string seen = subscribe(ed);
    EXPECT_TRUE(wait([&] {
        seen += inbox(ed);
        return seen.find("\"data\":{\"action\":\"need_build\"") != std::string::npos;
    })) << seen;
    EXPECT_NE(std::string::npos, subscribe(vw).find("\"close\":true,\"error\":{\"code\":5003"));

    // Each answer journalled with the request's project, null when it names none; "cancel" has
    // no script at the stand-in and is answered with an error.
    struct BuildCase {
        const char *method, *params, *answer, *entry;
    };
    const BuildCase builds[] = {
        {"editor_start_build", R"({"project":"p1"})", R"(,"result":{"started":true})",
         R"({"project":"p1","error":0,"executor":"ed","context":3,"event":3003,)"},
        {"editor_start_build", "{}", R"(,"result":{"started":true})",
         R"({"project":null,"error":0,"executor":"ed","context":3,"event":3003,)"},
        {"editor_cancel_build", R"({"project":"p1"})", R"(,"error":)",
         R"({"project":"p1","error":-32601,"executor":"ed","context":3,"event":3004,)"},
        {"editor_cancel_build", "{}", R"(,"error":)",
         R"({"project":null,"error":-32601,"executor":"ed","context":3,"event":3004,)"},
    };
    stored();
    for (const BuildCase &c : builds) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(0u, answer(ed, c.method, c.params).find(c.answer));
        std::vector<std::string> entries;
        for (const std::string &s : stored())
            if (s.rfind("journal_write ", 0) == 0) entries.push_back(s.substr(14, strlen(c.entry)));
        EXPECT_EQ(std::vector<std::string>{c.entry}, entries);
    }

    const auto publish = [&](const std::string &params) {
        EXPECT_EQ("1", answered(entry.link, "publish", params.c_str())->result);
    };
    publish("{\"event\":\"status\",\"data\":{\"progress\":50}}");
    publish("{\"event\":\"signal\",\"data\":\"building_vars_started\"}");
    seen.clear();
    EXPECT_TRUE(wait([&] {
        seen += inbox(ed);
        return seen.find("building_vars_started") != std::string::npos;
    })) << seen;
    EXPECT_NE(std::string::npos,
              seen.find("\"data\":{\"action\":\"status\",\"status\":{\"progress\":50}}"));
    EXPECT_NE(std::string::npos,
              seen.find("\"data\":{\"action\":\"signal\",\"signal\":\"building_vars_started\"}"));
    EXPECT_EQ(1, prj_building);
    EXPECT_EQ(0u, answer(ed, "fdb_save", "{\"path\":\"" + node("ed") + "\"}")
                      .find(",\"error\":{\"code\":5049"));

    // The builder goes away mid-build: writes are allowed again.
    answered(entry.link, "close");
    ASSERT_TRUE(wait([&] { return (entry.link->flags & NS_RPC_F_CONNECTED) == 0; }));
    cb_service_disconnect(&entry);
    EXPECT_EQ(0, prj_building);
    EXPECT_EQ(",\"result\":true", answer(ed, "fdb_save", "{\"path\":\"" + node("ed") + "\"}"));
}

// The builder's end of a build, with the variable model started on a vars file the build has
// since rewritten: the signal reaches the "builder" watchers first, then the building flag is
// cleared, the new file is loaded (a live "var_update" watch is closed with 4006), need-build is
// cleared and announced, and need-refresh is raised.
TEST_F(ApiFdbWrite, BuildFinishedReloadsTheVariables) {
    using varstest::node;
    using varstest::var;
    const std::string plant = "/projects/p1/nodes/adm.node";
    varstest::write_vars(data_->file(""), {node("P1_N1", plant)}, {var("P1_N1_t1", 0, 0)});
    var_init();
    vars_ = true;
    ASSERT_NE(nullptr, drv_var_by_name("P1_N1_t1"));
    test::Sibling builder({"--listen", path("builder.sock")});
    service_entry entry{};
    ASSERT_NO_FATAL_FAILURE(connect_builder(builder, &entry));

    ns_rpc_connection *ed = session_of("ed");
    std::string seen = exchange(
        ed, {request("b", "subscribe", R"({"event":"builder","id":"1","options":{}})"),
             request("v", "subscribe",
                     R"({"event":"var_update","id":"2","options":{"vars":["P1_N1_t1"]}})")});
    EXPECT_EQ(std::string::npos, seen.find("\"close\":true")) << seen;
    const auto publish = [&](const char *signal) {
        EXPECT_EQ("1",
                  answered(entry.link, "publish",
                           (std::string(R"({"event":"signal","data":")") + signal + "\"}").c_str())
                      ->result);
    };
    publish("building_vars_started");
    ASSERT_TRUE(wait([] { return prj_building == 1; }));
    ASSERT_EQ(0, prj_need_build_set(1));
    prj_nr = 0;
    varstest::write_vars(data_->file(""), {node("P1_N1", plant)},
                         {var("P1_N1_t1", 0, 0), var("P1_N1_t2", 0, 1)});

    seen.clear();
    publish("building_vars_finished");
    const std::string closed = "\"close\":true,\"error\":{\"code\":4006";
    EXPECT_TRUE(wait([&] {
        seen += inbox(ed);
        return seen.find(closed) != std::string::npos &&
               seen.find("\"need_build\":false") != std::string::npos;
    })) << seen;
    const size_t relayed =
        seen.find("\"data\":{\"action\":\"signal\",\"signal\":\"building_vars_finished\"}");
    ASSERT_NE(std::string::npos, relayed) << seen;
    EXPECT_LT(relayed, seen.find(closed)) << seen;
    EXPECT_LT(seen.find(closed), seen.find("\"need_build\":false")) << seen;
    EXPECT_EQ(0, prj_building);
    EXPECT_NE(nullptr, drv_var_by_name("P1_N1_t2"));
    EXPECT_EQ(0, prj_nb);
    EXPECT_EQ(1, prj_nr);
    EXPECT_EQ(0, ns_rpc_subscription_count("var_update"));
}

// The bytes a link was sent that wait unparsed: in its read buffer and unread in its socket.
size_t unparsed(ns_rpc_connection *rpc) {
    const ns_connection *nc = ns_rpc_get_nc(rpc);
    int in_socket = 0;
    if (nc == nullptr || ioctl(nc->fd, FIONREAD, &in_socket) != 0) return 0;
    return size_t(in_socket) + (nc->rbuf.length - nc->rbuf.pos);
}

// The links of one user together park at most api_wait_user_max changes: past it each of the
// user's links with a change waiting is held as a link at its own bound is, and nothing more
// sent on them runs, until fewer wait; then what they were sent runs in the order it came. A link
// of the user with nothing waiting, which is not held, has a change or a job that would wait
// refused at once. The links of another user are read and answered meanwhile. Once the changes
// went in, the user is within the bound again: a change of his waits and his link is not held.
TEST_F(ApiFdbWrite, AUsersLinksPastTheUsersBoundAreHeld) {
    ns_rpc_connection *first = session_of("adm");
    ns_rpc_connection *second = session_of("adm");
    ns_rpc_connection *third = session_of("adm");
    ns_rpc_connection *other = session_of("ed");
    const char *const nodes = "/projects/p1/nodes";
    const uint32_t saved = api_wait_user_max;
    api_wait_user_max = 4;
    const auto creates = [](const std::string &who, int n) {
        std::vector<std::string> out;
        for (int k = 0; k < n; k++)
            out.push_back(
                request(who + std::to_string(k), "fdb_create",
                        R"({"path":"/projects/p1/nodes/)" + who + std::to_string(k) + ".node\"}"));
        return out;
    };
    const auto then_time = [](std::vector<std::string> calls, const std::string &id) {
        calls.push_back(request(id, "system_time", "{}"));
        return calls;
    };
    ASSERT_EQ(0, fdb_hold(&fdb, nodes));
    // Two of the first link's wait and its next call is answered: the user is within the bound.
    const rpctest::Call *a =
        call(first, "send", rpctest::frames(then_time(creates("a", 2), "ta")).c_str());
    ASSERT_TRUE(wait([&] { return a->calls > 0; }));
    EXPECT_EQ(2, apitest::wait_pass());
    // The second link's two take the user to the bound: both links are held, the call behind
    // them and one sent afterwards on the first link wait unparsed, and the stand-in's answers
    // to the sends behind them are not read either.
    const std::vector<std::string> b_sent = then_time(creates("b", 2), "tb");
    const rpctest::Call *b = call(second, "send", rpctest::frames(b_sent).c_str());
    ASSERT_TRUE(wait([] { return apitest::wait_pass() == 4; }));
    const std::vector<std::string> a2_sent = then_time({}, "ta2");
    const rpctest::Call *a2 = call(first, "send", rpctest::frames(a2_sent).c_str());
    // Another user's link parks a change of its own and is answered.
    const rpctest::Call *o =
        call(other, "send", rpctest::frames(then_time(creates("o", 1), "to")).c_str());
    ASSERT_TRUE(wait([&] { return o->calls > 0; }));
    EXPECT_EQ(0, o->code);
    EXPECT_EQ(5, apitest::wait_pass());
    // Until the held calls and the answer behind them have come (or, were the links not held,
    // have been taken).
    ASSERT_TRUE(wait([&] {
        return b->calls > 0 || a2->calls > 0 ||
               (unparsed(second) > b_sent.back().size() && unparsed(first) > a2_sent[0].size());
    }));
    EXPECT_EQ(0, b->calls) << b->code;
    EXPECT_EQ(0, a2->calls) << a2->code;
    EXPECT_EQ(5, apitest::wait_pass());
    // Each refusal has its line with the log's switches as shipped: the link's address, the user
    // and the bound.
    ns_on_log_end = nstest::keep_log_line;
    const ns_connection *third_nc = ns_rpc_get_nc(third);
    ASSERT_NE(nullptr, third_nc);
    const std::string address =
        std::string(" UNIX | ") + static_cast<const ns_unix_address *>(third_nc->address)->path;
    for (const auto &[method, params] :
         {std::pair<const char *, const char *>{"fdb_create",
                                                R"({"path":"/projects/p1/nodes/c0.node"})"},
          {"fdb_copy",
           R"({"path":"/projects/p1/nodes/adm.node","dest":"/projects/p1/nodes/a0.node"})"}}) {
        nstest::log_lines.clear();
        EXPECT_EQ(err(FDB_ERROR_OBJ_HELD), answer(third, method, params)) << method;
        EXPECT_EQ(5, apitest::wait_pass()) << method;
        EXPECT_EQ(1, nstest::logged_count(address + " " + method +
                                          " of adm not kept waiting: the user's links have 4 "
                                          "calls waiting, their bound: FDB_ERROR_OBJ_HELD"))
            << method << (nstest::log_lines.empty() ? "" : nstest::log_lines[0]);
    }
    // Once the changes go in, both links are read on, each in the order it was sent.
    fdb_release(&fdb, nodes);
    EXPECT_EQ(0, apitest::wait_passes());
    ASSERT_TRUE(wait([&] { return b->calls > 0 && a2->calls > 0; }));
    EXPECT_EQ(0, b->code);
    EXPECT_EQ(0, a2->code);
    for (const auto &[link, ids] :
         {std::pair<ns_rpc_connection *, std::vector<std::string>>{first, {"a0", "a1", "ta2"}},
          {second, {"b0", "b1", "tb"}}}) {
        std::string got;
        ASSERT_TRUE(wait([&] {
            return (got += inbox(link)).find("\"id\":\"" + ids.back()) != std::string::npos;
        }));
        size_t at = 0;
        for (const std::string &id : ids) {
            const size_t next = got.find("\"id\":\"" + id + "\",\"result\"");
            ASSERT_NE(std::string::npos, next) << id << got;
            EXPECT_LT(at, next + 1) << id;
            at = next;
        }
    }
    for (const char *name : {"a0", "a1", "b0", "b1", "o0"})
        EXPECT_TRUE(obj_exists((std::string("/projects/p1/nodes/") + name + ".node").c_str()))
            << name;
    EXPECT_FALSE(obj_exists("/projects/p1/nodes/c0.node"));
    ASSERT_EQ(0, fdb_hold(&fdb, nodes));
    const rpctest::Call *d =
        call(first, "send", rpctest::frames(then_time(creates("d", 1), "td")).c_str());
    ASSERT_TRUE(wait([&] { return d->calls > 0; }));
    std::string got;
    ASSERT_TRUE(
        wait([&] { return (got += inbox(first)).find("\"id\":\"td\"") != std::string::npos; }));
    EXPECT_EQ(std::string::npos, got.find("\"id\":\"d0\"")) << got;
    EXPECT_EQ(1, apitest::wait_pass());
    fdb_release(&fdb, nodes);
    EXPECT_EQ(0, apitest::wait_passes());
    EXPECT_TRUE(obj_exists("/projects/p1/nodes/d0.node"));
    api_wait_user_max = saved;
}

}  // namespace

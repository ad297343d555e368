// The server's API front door over real links from the stand-in sibling: the registry's order,
// the required-parameter check, the access predicates over the user flags, log-in by API key,
// and the log-out when a link closes.
#include "api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api_table.h"
#include "errors.h"
#include "jrnl_fixture.h"
#include "user.h"
#include "user_fixture.h"

namespace {

using jrnltest::err;
using jrnltest::JournalTest;
using jrnltest::last_incoming;

std::function<void(ns_rpc_req *)> probe_body;
void probe(ns_rpc_req *r) {
    probe_body(r);
}

class ApiTest : public JournalTest {
   protected:
    void SetUp() override {
        JournalTest::SetUp();
        errors_init();
        api_init();
        ns_rpc_api_request("probe", probe, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        api_free();
        JournalTest::TearDown();
    }
    std::string ask(ns_rpc_connection *peer, const std::string &params,
                    const char *method = "probe") {
        return answer(peer, method, params);
    }
};

// "api" lists every method of the server with its declared parameter names, each once and in
// the one order clients rely on, between its own entry and "subscribe"/"unsubscribe", and then
// every event in order: nothing is left unregistered.
TEST_F(ApiTest, ApiListsEveryMethodAndEventInOrder) {
    struct Declared {
        const char *method;
        const char *params;  // comma-separated; null for none
    };
    const Declared methods[] = {
        {"system_ready", nullptr},
        {"system_get_calendar", nullptr},
        {"system_set_calendar", nullptr},
        {"system_time", nullptr},
        {"system_reset_time", "params"},
        {"system_set_time", "params"},
        {"system_html_files", "folder"},
        {"system_info", nullptr},
        {"system_access", "params"},
        {"system_groups", "params"},
        {"system_set_config", "params"},
        {"system_reset_config", "params"},
        {"system_check_config", "params"},
        {"system_services", nullptr},
        {"system_config_data", "service"},
        {"system_config_schema", "service"},
        {"system_log_files", "service"},
        {"system_delete_logs", "service"},
        {"system_start_service", nullptr},
        {"system_stop_service", nullptr},
        {"system_restart_service", nullptr},
        {"system_reboot", nullptr},
        {"system_check_cron", nullptr},
        {"editor_hold_object", "params"},
        {"editor_group_users", "params"},
        {"editor_start_build", nullptr},
        {"editor_cancel_build", nullptr},
        {"fdb_create", "params"},
        {"fdb_create_next", "params"},
        {"fdb_move", "params"},
        {"fdb_clone", "params"},
        {"fdb_copy", "params"},
        {"fdb_delete", "params"},
        {"fdb_save", "params"},
        {"fdb_list", "params"},
        {"fdb_load", "params"},
        {"fdb_access", "params"},
        {"fdb_list_doc", "params"},
        {"fdb_load_doc", "params"},
        {"fdb_save_doc", "params"},
        {"fdb_upload", "params"},
        {"fdb_paths", "params"},
        {"fdb_bundle", "params"},
        {"fdb_prototype_nodes", "params"},
        {"fdb_mimic_objects", "params"},
        {"fdb_export", "params"},
        {"fdb_import", "params"},
        {"fdb_import_template", "params"},
        {"fdb_templates", "params"},
        {"fdb_nextname", "params"},
        {"fdb_search", "params"},
        {"user_login", "params"},
        {"user_tokin", "login,browser"},
        {"user_get", "login"},
        {"user_changepass", "login"},
        {"user_logout", nullptr},
        {"user_sessions", "login"},
        {"user_active", nullptr},
        {"user_close_session", "login,tok"},
        {"user_save_profile", "login"},
        {"user_list", ""},
        {"user_save", "new_login,admin"},
        {"user_create", "login,admin"},
        {"user_block", "login"},
        {"user_unblock", "login"},
        {"user_resetpass", "login"},
        {"user_delete", "login"},
        {"user_notifications", "params"},
        {"user_notifications_watched", nullptr},
        {"backup_create", "params"},
        {"backup_list", "params"},
        {"backup_delete", "params"},
        {"backup_restore", "params"},
        {"gateway_reset_secret", "mac"},
        {"gateway_exec", "mac,command"},
        {"gateway_reboot", "mac,command"},
        {"gateway_info", "params"},
        {"gateway_macs", "params"},
        {"gateway_restart_service", "params"},
        {"log_get_server_config", "params"},
        {"log_get_server_schema", "params"},
        {"log_set_server_config", "params"},
        {"log_get_gateway_config", "params"},
        {"log_get_gateway_schema", "params"},
        {"log_set_gateway_config", "params"},
        {"node_list", "params"},
        {"node_prefixes", "params"},
        {"var_list", "path,list,alarms"},
        {"var_set", "params"},
        {"var_info", "params"},
        {"trends_read", "params"},
        {"trends_log", "params"},
        {"trends_slice", "params"},
        {"journal", "project"},
        {"alarm_ack", "var"},
        {"alarm_unack", "var"},
        {"alarm_shelve", "var"},
        {"alarm_unshelve", "var"},
        {"script_debug", "params"},
        {"project_info", "params"},
        {"ddos_forget", "params"},
        {"ddos_block", "params"},
        {"ddos_unblock", "params"},
        {"schedule_list", nullptr},
        {"test", "params"},
    };
    const char *const events[] = {
        "user_update", "session_update",    "user_notifications", "async", "builder",
        "alarms",      "refresh_interface", "journal_update",     "log",   "gateway_info",
        "gateway_log", "var_update",        "aggregate",          "ddos"};
    ASSERT_EQ(std::size(methods), 105u);
    ASSERT_EQ(std::size(events), 14u);
    const auto entry = [](const char *name, const char *params) {
        std::string s = "\"" + std::string(name) + "\":[";
        if (params != nullptr) {
            std::string rest = params;
            for (size_t comma;; rest.erase(0, comma + 1)) {
                comma = rest.find(',');
                s += "\"" + rest.substr(0, comma) + "\"";
                if (comma == std::string::npos) break;
                s += ",";
            }
        }
        return s + "]";
    };
    std::string want = ",\"result\":{\"request_methods\":{" + entry("api", nullptr);
    for (const Declared &m : methods) want += "," + entry(m.method, m.params);
    want += "," + entry("subscribe", "event,id,options") + "," +
            entry("unsubscribe", "event,id,options") + "," + entry("probe", nullptr) +
            "},\"subscription_events\":[";
    for (const char *e : events) want += std::string(e == events[0] ? "\"" : ",\"") + e + "\"";
    want += "]}";
    EXPECT_EQ(ask(client(), "", "api"), want);
}

// "schedule_list" answers an empty list; "test" answers nobody but an administrator.
TEST_F(ApiTest, OwnMethods) {
    ns_rpc_connection *peer = client();
    EXPECT_EQ(ask(peer, "", "schedule_list"), ",\"result\":[]");
    EXPECT_EQ(ask(peer, "{}", "test"), err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED));
}

TEST_F(ApiTest, RequiredParameters) {
    struct Case {
        const char *names;
        const char *params;  // "" for a request without params
        bool passes;
    };
    const Case cases[] = {
        {"path", "{\"path\":null}", true},
        {"path", "{}", false},
        {"path", "", false},
        {"path", "null", false},
        {"path", "[\"path\"]", false},
        {"path,dest", "{\"dest\":1,\"path\":\"/a\"}", true},
        {"path,dest", "{\"path\":\"/a\"}", false},
        {"path", "{\"x\":{\"path\":1}}", false},
        {"params", "[]", true},
        {"params", "0", true},
        {"params", "", false},
    };
    ns_rpc_connection *peer = client();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.names) + " " + c.params);
        probe_body = [&](ns_rpc_req *r) {
            if (api_required(r, c.names)) ns_rpc_response_true(r);
        };
        EXPECT_EQ(ask(peer, c.params), c.passes ? ",\"result\":true" : err(NS_RPC_ERROR_PARAMS));
    }
}

// ---- With accounts: a temporary data directory with the account types ----

constexpr int PASS = 0;

class UserApiTest : public ApiTest {
   protected:
    void SetUp() override {
        ApiTest::SetUp();
        // The fixture's own scratch writer takes the place of the journal fixture's.
        jstr_free(&temp_str);
        data_.emplace();
        data_->start();
        for (const char *name : {"p_user", "p_registered", "p_admin", "p_write", "p_editor"})
            ns_rpc_api_request(name, predicate, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        ApiTest::TearDown();
        data_.reset();
    }

    // Each registered predicate method answers true when its predicate passes.
    static void predicate(ns_rpc_req *r) {
        const std::string m = r->method;
        int (*check)(ns_rpc_req *) = m == "p_user"         ? api_is_user
                                     : m == "p_registered" ? api_is_registered_user
                                     : m == "p_admin"      ? api_is_admin
                                     : m == "p_write"      ? api_is_write_access
                                                           : api_is_editor_access;
        if (check(r)) ns_rpc_response_true(r);
    }

    // A user with flags and an API key; the record is saved as the user module keeps it.
    user_record *account(const char *login, uint16_t flags, const char *key) {
        EXPECT_EQ(user_create(login), 0);
        user_record *u = user(login);
        EXPECT_NE(u, nullptr);
        if (u == nullptr) return nullptr;
        u->flags = flags;
        free(u->apikey);
        u->apikey = key != nullptr ? strdup(key) : nullptr;
        EXPECT_EQ(obj_save(u->obj), 0);
        return user(login);
    }

    // The answers of the five predicates, as codes (PASS for a pass).
    std::vector<int> predicates(ns_rpc_connection *peer, const std::string &params = "{}") {
        std::vector<int> codes;
        for (const char *m : {"p_user", "p_registered", "p_admin", "p_write", "p_editor"}) {
            const std::string got = ask(peer, params, m);
            codes.push_back(got == ",\"result\":true" ? PASS : atoi(got.c_str() + 17));
        }
        return codes;
    }

    std::optional<usertest::Data> data_;
};

// The predicates over the user flags: blocked fails every one, anonymous the registered-user
// check, readonly the write check; admin and editor_access need their flag; no user fails all.
TEST_F(UserApiTest, PredicatesOverUserFlags) {
    struct Case {
        const char *login;
        uint16_t flags;
        std::vector<int> codes;  // user, registered, admin, write, editor
    };
    const Case cases[] = {
        {"plain", 0, {PASS, PASS, 5010, PASS, 5003}},
        {"boss", USER_F_ADMIN, {PASS, PASS, PASS, PASS, 5003}},
        {"readonly", USER_F_READONLY, {PASS, PASS, 5010, 5047, 5003}},
        {"anonymous", USER_F_ANONYMOUS, {PASS, 5003, 5010, PASS, 5003}},
        {"editor", USER_F_EDITOR_ACCESS, {PASS, PASS, 5010, PASS, PASS}},
        {"blockedadmin", USER_F_ADMIN | USER_F_BLOCKED, {5003, 5003, 5010, 5047, 5003}},
        {"blockededitor", USER_F_EDITOR_ACCESS | USER_F_BLOCKED, {5003, 5003, 5010, 5047, 5003}},
    };
    ns_rpc_connection *peer = client();
    EXPECT_EQ(predicates(peer), (std::vector<int>{5003, 5003, 5010, 5047, 5003}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.login);
        const std::string key = "key-of-" + std::string(c.login) + "-0000000";
        // Logged in by key while not blocked; a block comes while the session stays bound.
        user_record *u = account(c.login, c.flags & uint16_t(~USER_F_BLOCKED), key.c_str());
        EXPECT_EQ(ask(peer, "{\"quor_apikey\":\"" + key + "\"}", "p_user"), ",\"result\":true");
        u->flags = c.flags;
        EXPECT_EQ(predicates(peer), c.codes);
        EXPECT_EQ(api_is_admin_con(last_incoming), c.codes[2] == PASS);
        EXPECT_EQ(api_is_user_con(last_incoming), c.codes[0] == PASS);
        EXPECT_EQ(api_user_con(last_incoming) != nullptr, c.codes[0] == PASS);
    }
}

// Log-in by API key: the session's token is the key's SHA-256; a short key changes nothing; a
// key of another user replaces the session, and the same request's journal entry already names
// that user; a blocked user's key binds nothing; the close of the link counts it out.
TEST_F(UserApiTest, ApiKeyLogIn) {
    account("alice", 0, "key-of-alice-0001");
    account("bob", USER_F_ADMIN, "key-of-bob-000002");
    account("mallory", USER_F_ADMIN | USER_F_BLOCKED, "key-of-mallory-03");
    probe_body = [](ns_rpc_req *r) {
        jrnl(r, JRNL_USER_SAVE, "object", "x", "error", 0, nullptr);
        ns_rpc_response_true(r);
    };
    ns_rpc_connection *peer = client();
    EXPECT_EQ(ask(peer, "{\"quor_apikey\":\"key-of-alice-0001\"}"), ",\"result\":true");
    session_record *s = api_session_con(last_incoming);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->token, "f6f7979e4c1c08565c2945578631def894443a05cbca8cc810465e25f54251b1");
    EXPECT_EQ(s->connections, 1u);
    const std::string alice = s->token;

    for (const char *params : {"{\"quor_apikey\":\"key-of-bob-0000\"}",  // 15 characters
                               "{\"quor_apikey\":\"key-of-nobody-000\"}", "[\"key-of-bob-000002\"]",
                               "{\"quor_apikey\":17}"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(ask(peer, params, "p_admin"), err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED));
        if (std::string(params).find("nobody") != std::string::npos) {
            // An unknown key logs the old session out and leaves the link unbound.
            EXPECT_EQ(api_session_con(last_incoming), nullptr);
            EXPECT_EQ(user_session("alice", alice.c_str())->connections, 0u);
            ask(peer, "{\"quor_apikey\":\"key-of-alice-0001\"}");
        } else {
            EXPECT_EQ(api_user_con(last_incoming), user("alice"));
        }
    }
    stored();
    EXPECT_EQ(ask(peer, "{\"quor_apikey\":\"key-of-bob-000002\"}"), ",\"result\":true");
    EXPECT_EQ(user_session("alice", alice.c_str())->connections, 0u);
    EXPECT_EQ(api_user_con(last_incoming), user("bob"));
    // The session comes online (journalled through the user module's presence hook), then the
    // handler's entry.
    const std::string bob_tok = user_gettok(api_session_con(last_incoming)->token);
    const std::vector<std::string> entries = stored();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].substr(0, entries[0].find(",\"regtime\"")),
              "journal_write {\"data\":\"{\\\"browser\\\":null,\\\"session\\\":\\\"" + bob_tok +
                  "\\\"}\",\"executor\":\"bob\",\"context\":2,\"event\":2003");
    EXPECT_EQ(entries[1].substr(0, entries[1].find(",\"regtime\"")),
              "journal_write {\"object\":\"x\",\"error\":0,\"executor\":\"bob\",\"context\":2,"
              "\"event\":2007");

    EXPECT_EQ(ask(peer, "{\"quor_apikey\":\"key-of-mallory-03\"}", "p_user"),
              err(SERVER_ERROR_ACCESS_DENIED));
    EXPECT_EQ(last_incoming->user, nullptr);

    ask(peer, "{\"quor_apikey\":\"key-of-bob-000002\"}");
    session_record *bob = api_session_con(last_incoming);
    ASSERT_NE(bob, nullptr);
    const std::string bob_token = bob->token;
    EXPECT_EQ(bob->connections, 1u);
    call(last_incoming, "close");
    ASSERT_TRUE(wait([] { return last_incoming == nullptr; }));
    EXPECT_EQ(user_session("bob", bob_token.c_str())->connections, 0u);
}

// A refusal by a predicate or by the required-parameter check writes no journal entry: over every
// method of the server, from a link without a session and from a blocked user's, whatever shape
// the params take (none, an empty object, an array, a text, every common name of a wrong type).
TEST_F(UserApiTest, RefusalsBeforeTheHandlerWriteNoJournal) {
    account("frank", 0, "key-of-frank-0007");
    ns_rpc_connection *anyone = client();
    ns_rpc_connection *blocked = client();
    EXPECT_EQ(ask(blocked, "{\"quor_apikey\":\"key-of-frank-0007\"}", "p_user"),
              ",\"result\":true");
    user("frank")->flags |= USER_F_BLOCKED;
    stored();
    const std::string shapes[] = {
        "", "{}", "[1]", "\"x\"",
        R"({"path":1,"dest":[],"file":{},"format":2,"data":3,"paths":4,"project":5,"backup":6,)"
        R"("var":7,"value":"v","vars":8,"config":9,"service":10,"ip":11,"mac":12,"filter":13})"};
    size_t count = 0;
    const api_method_row *rows = api_methods(&count);
    for (ns_rpc_connection *peer : {anyone, blocked}) {
        for (size_t i = 0; i < count; i++) {
            for (const std::string &params : shapes) {
                SCOPED_TRACE(std::string(peer == anyone ? "no session " : "blocked ") +
                             rows[i].name + " " + params);
                ask(peer, params, rows[i].name);
                EXPECT_EQ(stored(), std::vector<std::string>{});
            }
        }
    }
}

// A parameter a method reads as a text refuses an object or an array with 2456: a password must
// never become the bytes of a container. The access predicates come first, so that a caller they
// refuse learns nothing of the parameters: from a link without a session the answer is the
// predicate's refusal. The methods that hand their params whole to a sibling are left to it.
TEST_F(UserApiTest, TextParametersRefuseContainersAfterThePredicates) {
    account("frank", USER_F_ADMIN, "key-of-frank-0007");
    ASSERT_EQ(0, user_change_password("frank", nullptr, "frank-pass-1", 0));
    const std::string hash = user("frank")->passhash;
    ns_rpc_connection *peer = client();
    ns_rpc_connection *anyone = client();
    ASSERT_EQ(ask(peer, "{\"quor_apikey\":\"key-of-frank-0007\"}", "p_admin"), ",\"result\":true");
    constexpr int kParams = NS_RPC_ERROR_PARAMS, kDenied = SERVER_ERROR_ACCESS_DENIED,
                  kAdmin = SERVER_ERROR_ADMIN_ACCESS_REQUIRED;
    struct Case {
        const char *method;
        const char *params;
        bool refused;   // 2456 for the administrator
        int anonymous;  // the code without a session
    };
    const Case cases[] = {
        {"user_changepass",
         R"({"cur_password":"frank-pass-1","new_password":{"groups":"g","tag":"<script>"}})", true,
         kDenied},
        {"user_changepass", R"({"cur_password":["frank-pass-1"],"new_password":"other-pass-1"})",
         true, kDenied},
        {"user_login", R"({"login":{"a":1},"password":"x"})", true, kParams},
        {"user_tokin", R"({"login":"frank","tok":{}})", true, kParams},
        {"user_create", R"({"login":"eve","password":["eve-pass-1"]})", true, kAdmin},
        {"user_save_profile", R"({"login":"frank","email":{"a":"b"}})", true, kDenied},
        {"user_save", R"({"cur_login":"frank","new_login":["eve"]})", true, kAdmin},
        {"user_get", R"({"login":{}})", true, kDenied},
        {"user_sessions", R"({"login":["frank"]})", true, kDenied},
        {"fdb_save_doc", R"({"path":"/projects/p","file":"@a","format":"base64","data":{}})", true,
         kDenied},
        {"fdb_delete", R"({"path":["/projects/p"]})", true, kDenied},
        {"fdb_move", R"({"path":"/projects/p","dest":{"x":1}})", true, kDenied},
        {"fdb_load_doc", R"({"path":"/projects/p","file":"@a","format":{}})", true, kDenied},
        {"fdb_search", R"({"search":["pump"]})", true, kDenied},
        {"fdb_import_template", R"({"template":"t","path":"/projects/p","name":{}})", true,
         kDenied},
        {"backup_list", R"({"project":{}})", true, kDenied},
        {"var_list", R"({"path":{}})", true, kDenied},
        {"var_info", R"({"var":[]})", true, kDenied},
        {"alarm_ack", R"({"var":[1]})", true, kDenied},
        {"system_check_cron", R"({"cron":{}})", true, kDenied},
        {"system_config_data", R"({"service":{}})", true, kAdmin},
        {"system_restart_service", R"({"service":{}})", true, kAdmin},
        {"gateway_reset_secret", R"({"mac":[]})", true, kAdmin},
        {"journal", R"({"project":{"a":1}})", false, kDenied},
        {"user_changepass", R"({"cur_password":"frank-pass-1","new_password":7,"x":{}})", false,
         kDenied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(err(c.anonymous), ask(anyone, c.params, c.method));
        const std::string got = ask(peer, c.params, c.method);
        if (c.refused)
            EXPECT_EQ(err(NS_RPC_ERROR_PARAMS), got);
        else
            EXPECT_EQ(std::string::npos, got.find("\"code\":2456")) << got;
        EXPECT_EQ(hash, user("frank")->passhash);
    }
    EXPECT_FALSE(user_exists("eve"));
}

// A session whose last link closed goes offline after "offline_interval" seconds, journalled
// with its user, its browser and its masked token.
TEST_F(UserApiTest, SessionOfflineIsJournalled) {
    account("dave", 0, "key-of-dave-00005");
    ns_rpc_connection *peer = client();
    EXPECT_EQ(ask(peer, "{\"quor_apikey\":\"key-of-dave-00005\"}", "p_user"), ",\"result\":true");
    const std::string tok = user_gettok(api_session_con(peer)->token);
    call(peer, "close");
    ASSERT_TRUE(wait([] { return last_incoming == nullptr; }));
    stored();
    // Offline only once the whole interval has passed without a connection.
    usertest::clock_now += param_offline_interval - 1;
    usertest::presence_pass();
    EXPECT_TRUE(stored().empty());
    usertest::clock_now += 1;
    usertest::presence_pass();
    const std::vector<std::string> entries = stored();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].substr(0, entries[0].find(",\"regtime\"")),
              "journal_write {\"data\":\"{\\\"browser\\\":null,\\\"session\\\":\\\"" + tok +
                  "\\\"}\",\"executor\":\"dave\",\"context\":2,\"event\":2004");
}

// Every request drops the user's cached group names. "test" answers only an administrator: it
// enters "/projects/new.node" into the database once the folder is on disk, and tells when the
// path is missing instead of answering true.
TEST_F(UserApiTest, RequestsDropTheGroupCacheAndTestNeedsAnAdministrator) {
    user_record *u = account("erin", USER_F_ADMIN, "key-of-erin-00006");
    ns_rpc_connection *peer = client();
    EXPECT_EQ(ask(peer, "{\"quor_apikey\":\"key-of-erin-00006\"}", "p_user"), ",\"result\":true");
    u->temp_groups_project = strdup("/projects/a");
    u->temp_groups = static_cast<const char **>(calloc(1, sizeof(char *)));
    EXPECT_EQ(ask(peer, "{}", "test"), err(FDB_ERROR_OBJ_NOT_FOUND));
    EXPECT_EQ(u->temp_groups_project, nullptr);
    EXPECT_EQ(u->temp_groups, nullptr);
    std::filesystem::create_directories(data_->file("projects/new.node"));
    EXPECT_EQ(ask(peer, "{}", "test"), ",\"result\":true");
    EXPECT_NE(fdb_get_obj(&fdb, "/projects/new.node"), nullptr);
}

// A link whose session was deleted meanwhile only loses its binding when it closes.
TEST_F(UserApiTest, CloseAfterTheSessionWasDeleted) {
    account("carol", 0, "key-of-carol-0004");
    ns_rpc_connection *peer = client();
    EXPECT_EQ(ask(peer, "{\"quor_apikey\":\"key-of-carol-0004\"}", "p_user"), ",\"result\":true");
    const std::string token = api_session_con(peer)->token;
    EXPECT_EQ(user_delete_session("carol", token.c_str()), 0);
    EXPECT_EQ(api_session_con(peer), nullptr);
    EXPECT_EQ(api_user(nullptr), nullptr);
    call(peer, "close");
    EXPECT_TRUE(wait([] { return last_incoming == nullptr; }));
}

}  // namespace

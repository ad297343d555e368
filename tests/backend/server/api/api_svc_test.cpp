// The administration of the sibling services over real links: browsers' peers started from the
// stand-in sibling call the methods; the same stand-in plays the supervisor, the log viewer and
// the script service (what they receive is read back on the wire) and the db service, which
// receives the journal; the services folder is a temporary one.
#include "api_svc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "errors.h"
#include "init.h"
#include "log_lines.h"
#include "param.h"
#include "service.h"

namespace {

using apitest::OK;
using jrnltest::err;
using rpctest::request;

// One stand-in sibling listening on its own socket, and our link to it as the process's entry.
struct Stand {
    std::optional<test::Sibling> sibling;
    service_entry entry{};
    ns_rpc_connection *link = nullptr;
};

class ApiSvcTest : public apitest::ApiTest {
   protected:
    void SetUp() override {
        ApiTest::SetUp();
        services_ = path("services");
        std::filesystem::create_directories(services_ + "/trends/logs");
        path_services_dir = services_.data();
        start(supervisor_, "supervisor", &srv_supervisor);
        start(log_viewer_, "log_viewer", &srv_log_viewer);
        start(script_, "script", &srv_script);
    }
    void TearDown() override {
        ApiTest::TearDown();
        srv_supervisor = srv_log_viewer = srv_script = nullptr;
        path_services_dir = nullptr;
    }

    void start(Stand &s, const char *name, service_entry **slot) {
        const std::string sock = std::string(name) + ".sock";
        s.sibling.emplace(std::vector<std::string>{"--listen", path(sock.c_str())});
        s.link = connect_to(*s.sibling, sock.c_str(), &link());
        s.entry.name = const_cast<char *>(name);
        s.entry.link = s.link;
        s.entry.connected = 1;
        *slot = &s.entry;
    }

    // The requests a stand-in received since the last look, as "method params" ("-" without).
    std::vector<std::string> received(const Stand &s) {
        const std::string list = answered(s.link, "requests")->result;
        std::vector<std::string> out;
        json_token *root = json_safe(list.c_str(), int32_t(list.size()));
        for (int i = 0;; i++) {
            const char *text = json_path_str(root, std::to_string(i).c_str());
            if (text == nullptr) break;
            json_token *msg = json_safe(text, int32_t(strlen(text)));
            const json_token *params = json_param_tok(msg, "params");
            out.push_back(std::string(json_str(msg, "method")) + " " +
                          (params != nullptr ? rpctest::text_of(params) : "-"));
            json_free(msg);
        }
        json_free(root);
        return out;
    }

    void script(const Stand &s, const char *method, const char *result) {
        EXPECT_EQ(
            "true",
            answered(
                s.link, "script",
                (std::string("{\"method\":\"") + method + "\",\"result\":" + result + "}").c_str())
                ->result);
    }

    // Whether a message the peer received since the last look holds the text, byte for byte.
    bool went_out(ns_rpc_connection *peer, const std::string &text) {
        const std::string list = answered(peer, "texts")->result;
        json_token *root = json_safe(list.c_str(), int32_t(list.size()));
        bool found = false;
        for (int i = 0; !found; i++) {
            const char *t = json_path_str(root, std::to_string(i).c_str());
            if (t == nullptr) break;
            found = std::string(t).find(text) != std::string::npos;
        }
        json_free(root);
        return found;
    }

    std::string file(const std::string &name) const { return services_ + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const {
        std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
        std::ofstream(file(name), std::ios::binary) << bytes;
    }
    std::string read(const std::string &name) const {
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ino_t inode(const std::string &name) const {
        struct stat st {};
        return stat(file(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::string services_;
    Stand supervisor_, log_viewer_, script_;
};

std::string service(const char *name) {
    return std::string("{\"service\":\"") + name + "\"}";
}

// The supervisor's four methods reach it each in its own form: "list" with the request's
// own params, "start", "stop" and "restart" with the service name as a JSON string for params
// (none without a name); its answers are the answers. While it is down they answer 5032 and
// nothing is sent.
TEST_F(ApiSvcTest, SupervisorMethodsAreForwarded) {
    ns_rpc_connection *root = session_of("root");
    script(supervisor_, "list", "[{\"name\":\"trends\",\"state\":\"running\"}]");
    script(supervisor_, "start", "\"started\"");
    script(supervisor_, "stop", "true");
    script(supervisor_, "restart", "true");
    EXPECT_EQ(",\"result\":[{\"name\":\"trends\",\"state\":\"running\"}]",
              answer(root, "system_services", "{\"all\":1}"));
    EXPECT_EQ(",\"result\":\"started\"", answer(root, "system_start_service", service("trends")));
    EXPECT_EQ(OK, answer(root, "system_stop_service", service("db")));
    EXPECT_EQ(OK, answer(root, "system_restart_service"));
    EXPECT_EQ(received(supervisor_), (std::vector<std::string>{
                                         "list {\"all\":1}",
                                         "start \"trends\"",
                                         "stop \"db\"",
                                         "restart -",
                                     }));

    // Names that would climb out of the services folder, and rights the rows ask for.
    for (const char *bad : {"..", ".", "a/b", ".hidden", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(err(SERVER_ERROR_INVALID_NAME),
                  answer(root, "system_restart_service", service(bad)));
    }
    // A container where the name is due is no name at all: the parameters are refused.
    EXPECT_EQ(err(NS_RPC_ERROR_PARAMS),
              answer(root, "system_start_service", "{\"service\":{\"name\":\"x\"}}"));
    EXPECT_EQ(err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED),
              answer(session_of("bob"), "system_services"));
    EXPECT_EQ(err(SERVER_ERROR_READONLY_ACCESS),
              answer(session_of("reader"), "system_stop_service", service("trends")));
    EXPECT_TRUE(received(supervisor_).empty());

    supervisor_.entry.connected = 0;
    for (const char *method : {"system_services", "system_start_service", "system_stop_service",
                               "system_restart_service"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(err(SERVER_ERROR_SUPERVISOR_OFFLINE), answer(root, method, service("trends")));
    }
    EXPECT_TRUE(received(supervisor_).empty());
}

// "script_debug" goes to the script service's "debug" with its params, for any user who may
// write; with the script service gone the answer is the link's 2450.
TEST_F(ApiSvcTest, ScriptDebugIsForwarded) {
    ns_rpc_connection *bob = session_of("bob");
    script(script_, "debug", "{\"line\":3}");
    EXPECT_EQ(",\"result\":{\"line\":3}",
              answer(bob, "script_debug", "{\"script\":\"a.js\",\"step\":true}"));
    EXPECT_EQ(received(script_),
              (std::vector<std::string>{"debug {\"script\":\"a.js\",\"step\":true}"}));
    EXPECT_EQ(err(SERVER_ERROR_READONLY_ACCESS),
              answer(session_of("reader"), "script_debug", "{}"));

    script_.sibling.reset();
    ASSERT_TRUE(wait([&] { return (script_.link->flags & NS_RPC_F_CONNECTED) == 0; }));
    exchange(bob, {request("q", "script_debug", "{}")});
    std::string got;
    ASSERT_TRUE(wait([&] {
        pass();
        got += inbox(bob);
        return got.find("\"id\":\"q\"") != std::string::npos;
    }));
    EXPECT_NE(got.find("\"error\":{\"code\":2450"), std::string::npos) << got;
}

// The live log: only administrators may watch; the log viewer is subscribed once for any number
// of watchers and unsubscribed when the last one leaves; its data reaches every watcher as it
// came, and its close with an error closes every watch with that code and message.
TEST_F(ApiSvcTest, LogIsRelayedFromTheLogViewer) {
    const auto subscribe = [&](ns_rpc_connection *peer, const char *method) {
        return exchange(peer, {request("s", method, "{\"event\":\"log\",\"id\":\"1\"}")});
    };
    const auto at_viewer = [&] { return answered(log_viewer_.link, "subscriptions")->result; };
    EXPECT_NE(
        subscribe(session_of("bob"), "subscribe").find("\"close\":true,\"error\":{\"code\":5003"),
        std::string::npos);
    EXPECT_EQ("[]", at_viewer());

    ns_rpc_connection *a = session_of("root");
    ns_rpc_connection *b = session_of("root");
    subscribe(a, "subscribe");
    EXPECT_TRUE(wait([&] { return at_viewer() == "[[\"log\",null]]"; }));
    subscribe(b, "subscribe");
    EXPECT_EQ("[[\"log\",null]]", at_viewer());

    EXPECT_EQ("1", answered(log_viewer_.link, "publish",
                            "{\"event\":\"log\",\"data\":{\"line\":\"a \\\"b\\\"\",\"n\":[1,2]}}")
                       ->result);
    const std::string data = "\"data\":{\"line\":\"a \\\"b\\\"\",\"n\":[1,2]}";
    for (ns_rpc_connection *peer : {a, b}) {
        std::string seen;
        EXPECT_TRUE(wait([&] {
            seen += inbox(peer);
            return seen.find(data) != std::string::npos;
        })) << seen;
    }

    subscribe(a, "unsubscribe");
    EXPECT_EQ("[[\"log\",null]]", at_viewer());
    subscribe(b, "unsubscribe");
    EXPECT_TRUE(wait([&] { return at_viewer() == "[]"; }));

    // Watching again, and the viewer ends the subscription with an error.
    subscribe(a, "subscribe");
    subscribe(b, "subscribe");
    EXPECT_TRUE(wait([&] { return at_viewer() == "[[\"log\",null]]"; }));
    answered(log_viewer_.link, "publish",
             "{\"event\":\"log\",\"close\":true,\"error\":{\"code\":7001,\"message\":\"gone\"}}");
    for (ns_rpc_connection *peer : {a, b}) {
        std::string seen;
        EXPECT_TRUE(wait([&] {
            seen += inbox(peer);
            return seen.find("\"close\":true,\"error\":{\"code\":7001,\"message\":\"gone\"}") !=
                   std::string::npos;
        })) << seen;
    }
    EXPECT_EQ(0, ns_rpc_subscription_count("log"));
}

// Reading a service's settings and schema, changing keys the file has and resetting it.
TEST_F(ApiSvcTest, SettingsAreReadChangedAndReset) {
    ns_rpc_connection *root = session_of("root");
    const std::string cfg = "# comment\nport=8080\n# debug=1\nlog_level=2\n[extra]\nport=9\n";
    write("trends/config.cfg", cfg);
    write("trends/config.shema", "log_level=int\n[net]\nport=int\n");
    // The key of two groups comes twice: read in the answer as it went out, since the stand-in
    // reads answers into objects, where the later one takes the first one's place.
    EXPECT_EQ(",\"result\":{\"port\":\"9\",\"log_level\":\"2\"}",
              answer(root, "system_config_data", service("trends")));
    EXPECT_TRUE(
        went_out(root, "\"result\":{\"port\":\"8080\",\"log_level\":\"2\",\"port\":\"9\"}"));
    EXPECT_EQ(",\"result\":{\"log_level\":\"int\",\"net\":{\"index\":0,\"port\":\"int\"}}",
              answer(root, "system_config_schema", service("trends")));
    EXPECT_EQ(",\"result\":{}", answer(root, "system_config_data", service("nosuch")));
    EXPECT_EQ(",\"result\":true", answer(root, "system_check_config", service("trends")));
    EXPECT_EQ(",\"result\":false", answer(root, "system_check_config", service("nosuch")));

    // Same values and unknown keys leave the file as it was, not even rewritten.
    const ino_t before = inode("trends/config.cfg");
    EXPECT_EQ(OK, answer(root, "system_set_config",
                         "{\"config\":{\"trends\":{\"port\":\"8080\",\"new_key\":\"1\"},"
                         "\"nosuch\":{\"port\":\"1\"}}}"));
    EXPECT_EQ(cfg, read("trends/config.cfg"));
    EXPECT_EQ(before, inode("trends/config.cfg"));
    EXPECT_FALSE(std::filesystem::exists(file("nosuch/config.cfg")));

    EXPECT_EQ(OK, answer(root, "log_set_server_config",
                         "{\"config\":{\"trends\":{\"port\":\"8081\",\"debug\":5,"
                         "\"log_level\":null}}}"));
    const std::string changed = read("trends/config.cfg");
    EXPECT_NE(changed.find("port=8081"), std::string::npos) << changed;
    EXPECT_NE(changed.find("\ndebug=5"), std::string::npos) << changed;
    EXPECT_NE(changed.find("\n# log_level="), std::string::npos) << changed;
    EXPECT_NE(changed.find("[extra]\nport=9"), std::string::npos) << changed;

    EXPECT_EQ(OK, answer(root, "system_reset_config", service("trends")));
    EXPECT_FALSE(std::filesystem::exists(file("trends/config.cfg")));
    EXPECT_EQ(OK, answer(root, "system_reset_config", service("trends")));
}

// The "data" of each 1006 entry the db service received since the last look.
std::vector<std::string> config_entries(const std::vector<std::string> &entries) {
    std::vector<std::string> out;
    for (const std::string &e : entries) {
        const std::string head = e.substr(e.find(' ') + 1);
        json_token *root = json_safe(head.c_str(), int32_t(head.size()));
        const char *data = json_str(root, "data");
        out.push_back(data != nullptr ? data : "-");
        json_free(root);
    }
    return out;
}

// What may not be changed through the API is refused whole, before any file is touched: every
// key naming what a service opens, serves, runs or connects to, and every "config" of another
// shape than {service: {key: value}}. Each attempt is journalled all the same, the values of its
// credentials hidden whatever the shape.
TEST_F(ApiSvcTest, SettingsChangesAreRefused) {
    ns_rpc_connection *root = session_of("root");
    const std::string cfg =
        "port=1\ndata_dir=../../data\nssl_key_file=k.pem\nname=x\nhtml_dir=../../html\n"
        "logger_dir=logs\nservices_file=services.json\nunix_socket=trends.us\ntheme=dark\n"
        "logger_title=trends_log\nsmtp_password=old\n";
    write("trends/config.cfg", cfg);
    journal({});
    struct Case {
        const char *config;
        int code;
        const char *journalled;  // null: the config as it came
    };
    const Case cases[] = {
        // Values that would end a line of the file, or are no value of it.
        {R"({"trends":{"name":"a\nport=2"}})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":{"name":"a\rb"}})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":{"name":"a\u0000b"}})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":{"na\nme":"a"}})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":{"name":{"a":1}}})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        // The shape of "config".
        {R"("html_dir=/")", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"(null)", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"(7)", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"html_dir":"/"})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":"port=2"})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":null})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":["port","2"]})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"([{"trends":{"port":"2"}}])", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":{"port":"2"},"mail":7})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        // Names decide: the value of a member named as a credential is hidden in every shape and
        // at any depth; a text is not searched for one.
        {R"({"smtp_password":"hunter2"})", SERVER_ERROR_INVALID_FORMAT,
         R"({"smtp_password":"***"})"},
        {R"("smtp_password=hunter2")", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"({"trends":{"smtp":{"password":"hunter2"}}})", SERVER_ERROR_INVALID_FORMAT,
         R"({"trends":{"smtp":{"password":"***"}}})"},
        {R"({"trends":["smtp_password","hunter2"]})", SERVER_ERROR_INVALID_FORMAT, nullptr},
        {R"([{"trends":{"smtp_password":"hunter2"}}])", SERVER_ERROR_INVALID_FORMAT,
         R"([{"trends":{"smtp_password":"***"}}])"},
        {R"({"trends":{"smtp_password":"hunter2","html_dir":"/"}})", SERVER_ERROR_ACCESS_DENIED,
         R"({"trends":{"smtp_password":"***","html_dir":"/"}})"},
        // Keys naming a place, in the server's table, the skeleton's and a sibling's own.
        {R"({"trends":{"port":"2","data_dir":"/tmp"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{" reboot_script":"/bin/sh"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"ssl_key_file":"/tmp/k"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"ssl_cert_file":"/tmp/c"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"ssl_chain_file":"/tmp/c"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"ssl_root_file":"/tmp/c"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"html_dir":"/"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"html_dir":null}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"HTML_DIR\t":"/"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"schema_file":"/tmp/s.js"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"calendar_file":"/etc/shadow"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"alarm_sound_file":"/x.mp3"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"logger_dir":"/etc"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"services_file":"/etc/passwd"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"unix_socket":"/run/x.us"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"listen_unix_socket":"0"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"vars_file":"/tmp/v.json"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"archive_path":"/"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"dir":"/"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"gateway_tunnel":"ws://10.0.0.1:22"}})", SERVER_ERROR_ACCESS_DENIED,
         nullptr},
        {R"({"trends":{"sync_calendar_url":"http://10.0.0.1"}})", SERVER_ERROR_ACCESS_DENIED,
         nullptr},
        // Names inside a folder, and redirections to another file.
        {R"({"trends":{"theme":"../../../etc"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"theme":"a/b"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"logger_title":"../../x"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"name":"@FILE:/etc/passwd:root"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        // A sibling's reader may trim the value before it looks for the redirection.
        {R"({"trends":{"name":" @FILE:other.cfg"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"name":"   @file:other.cfg:port"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        {R"({"trends":{"name":"\t@FILE:other.cfg"}})", SERVER_ERROR_ACCESS_DENIED, nullptr},
        // ... by any idea of blanks: Unicode's, byte order marks, control characters.
        {"{\"trends\":{\"name\":\"\xC2\xA0@FILE:other.cfg\"}}", SERVER_ERROR_ACCESS_DENIED,
         nullptr},
        {"{\"trends\":{\"name\":\"\xEF\xBB\xBF@FILE:other.cfg\"}}", SERVER_ERROR_ACCESS_DENIED,
         nullptr},
        {"{\"trends\":{\"name\":\"\xE3\x80\x80 \xE2\x80\xA8\xEF\xBB\xBF@file:other.cfg\"}}",
         SERVER_ERROR_ACCESS_DENIED, nullptr},
        {"{\"trends\":{\"name\":\"\\u001C\\u0001\xC2\x85@FILE:other.cfg\"}}",
         SERVER_ERROR_ACCESS_DENIED, nullptr},
        // Service names.
        {R"({"..":{"port":"2"}})", SERVER_ERROR_INVALID_NAME, nullptr},
        {R"({"trends/../trends":{"port":"2"}})", SERVER_ERROR_INVALID_NAME, nullptr},
        {R"({".hidden":{"port":"2"}})", SERVER_ERROR_INVALID_NAME, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(err(c.code),
                  answer(root, "system_set_config", std::string("{\"config\":") + c.config + "}"));
        // The attempt's entry, as compact JSON: the cases are written so.
        const std::vector<std::string> entries = config_entries(journal({1006}));
        EXPECT_EQ(std::vector<std::string>{c.journalled != nullptr ? c.journalled : c.config},
                  entries);
    }
    EXPECT_EQ(cfg, read("trends/config.cfg"));
    EXPECT_FALSE(std::filesystem::exists(file("html_dir")));

    // What stays open: another name for the theme and the log files, a value naming no place.
    EXPECT_EQ(OK, answer(root, "system_set_config",
                         R"({"config":{"trends":{"theme":"light","logger_title":null,)"
                         R"("name":"dir/file"}}})"));
    const std::string changed = read("trends/config.cfg");
    EXPECT_NE(changed.find("\ntheme=light"), std::string::npos) << changed;
    EXPECT_NE(changed.find("\n# logger_title="), std::string::npos) << changed;
    EXPECT_NE(changed.find("\nname=dir/file"), std::string::npos) << changed;
    write("trends/config.cfg", cfg);
    journal({});

    // Hostile service names in the other methods.
    write("secret/config.cfg", "a=1\n");
    for (const char *method : {"system_config_data", "system_config_schema", "system_check_config",
                               "system_reset_config", "system_log_files", "system_delete_logs"})
        for (const char *bad : {"..", "trends/../secret", ".", ""}) {
            SCOPED_TRACE(std::string(method) + " " + bad);
            EXPECT_EQ(err(SERVER_ERROR_INVALID_NAME), answer(root, method, service(bad)));
        }
    EXPECT_TRUE(std::filesystem::exists(file("secret/config.cfg")));
    // Refusals by the method's predicates write no entry and change nothing.
    const std::string light = R"({"config":{"trends":{"theme":"light"}}})";
    struct Refusal {
        const char *login, *method;
        std::string params;
        int code;
    };
    const Refusal refusals[] = {
        {"bob", "system_set_config", "{\"config\":{}}", SERVER_ERROR_ADMIN_ACCESS_REQUIRED},
        {"bob", "system_set_config", light, SERVER_ERROR_ADMIN_ACCESS_REQUIRED},
        {"root", "system_set_config", "{\"configs\":{}}", 2456},
        {"reader", "system_set_config", light, SERVER_ERROR_READONLY_ACCESS},
        {"reader", "system_reset_config", service("trends"), SERVER_ERROR_READONLY_ACCESS},
    };
    std::map<std::string, ns_rpc_connection *> peers = {
        {"root", root}, {"bob", session_of("bob")}, {"reader", session_of("reader")}};
    journal({});
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(std::string(r.login) + " " + r.method + " " + r.params);
        EXPECT_EQ(err(r.code), answer(peers[r.login], r.method, r.params));
    }
    EXPECT_EQ(std::vector<std::string>{}, journal({1006}));
    EXPECT_EQ(cfg, read("trends/config.cfg"));
}

// Members without a value make a text that is no JSON: the message ends its link before any of it
// is read, and nothing is written.
TEST_F(ApiSvcTest, SettingsWithoutValue) {
    const std::string cfg = "port=1\nname=x\n";
    write("trends/config.cfg", cfg);
    for (const char *config : {R"({"trends":{"port"}})", R"({"trends":{"port","name":"y"}})",
                               R"({"trends":{"name":"y","port"}})", R"({"trends"})",
                               R"({"trends","nosuch":{"port":"5"}})", R"({".."})"}) {
        SCOPED_TRACE(config);
        ns_rpc_connection *root = session_of("root");
        EXPECT_TRUE(ends_link(
            root, request("q", "system_set_config", std::string("{\"config\":") + config + "}")));
        EXPECT_EQ(cfg, read("trends/config.cfg"));
    }
}

// The journal entry and the notification-log lines of a change hold the values of secret keys
// masked; the journal entry as the db service receives it.
TEST_F(ApiSvcTest, SecretsAreMaskedInTheJournal) {
    ns_rpc_connection *root = session_of("root");
    write("mail/config.cfg", "smtp_password=old\nAPI_KEY=k0\nuser=a\nTokens=1\n");
    journal({});
    test::LogLines log;
    errors_logger = log.handle();
    param_log_ntf = 1;
    EXPECT_EQ(OK, answer(root, "system_set_config",
                         "{\"config\":{\"mail\":{\"smtp_password\":\"hunter2\","
                         "\"API_KEY\":\"k-123\",\"user\":\"bob\",\"Tokens\":7}}}"));
    const std::vector<std::string> got = journal({1006});
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(got[0],
              "1006 {\"data\":\"{\\\"mail\\\":{\\\"smtp_password\\\":\\\"***\\\","
              "\\\"API_KEY\\\":\\\"***\\\",\\\"user\\\":\\\"bob\\\","
              "\\\"Tokens\\\":\\\"***\\\"}}\",\"executor\":\"root\"}");
    param_log_ntf = 0;
    errors_logger = nullptr;
    EXPECT_NE(read("mail/config.cfg").find("smtp_password=hunter2"), std::string::npos);
    std::vector<std::string> changes;
    for (const std::string &line : log.lines())
        if (const size_t at = line.find("] - "); at != std::string::npos)
            changes.push_back(line.substr(at + 2, line.find_first_of("\r\n") - at - 2));
    EXPECT_EQ(changes, (std::vector<std::string>{"- smtp_password=***", "- API_KEY=***",
                                                 "- user=bob", "- Tokens=***"}));
}

// Log files: the regular files of the service's "logs" folder, by name; deleting removes those
// and nothing a link in the folder, or a "logs" that is a link, points to.
TEST_F(ApiSvcTest, LogFilesAreListedAndDeleted) {
    ns_rpc_connection *root = session_of("root");
    write("trends/logs/b.log", "bb");
    write("trends/logs/a.log", "aaa");
    write("trends/logs/.hidden", "h");
    write("trends/logs/old/x.log", "x");
    write("keep/outside.log", "keep");
    ASSERT_EQ(0, symlink(file("keep/outside.log").c_str(), file("trends/logs/link.log").c_str()));
    // An answer holding "},{" comes back whole from the fixture.
    EXPECT_EQ(
        "[{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"result\":[{\"name\":\"a.log\",\"size\":3},"
        "{\"name\":\"b.log\",\"size\":2}]}]",
        answer(root, "system_log_files", service("trends")));
    EXPECT_EQ(",\"result\":[]", answer(root, "system_log_files", service("nosuch")));

    journal({});
    EXPECT_EQ(OK, answer(root, "system_delete_logs", service("trends")));
    EXPECT_EQ(journal({1007}),
              (std::vector<std::string>{"1007 {\"object\":\"trends\",\"executor\":\"root\"}"}));
    EXPECT_FALSE(std::filesystem::exists(file("trends/logs/a.log")));
    EXPECT_FALSE(std::filesystem::exists(file("trends/logs/b.log")));
    EXPECT_TRUE(std::filesystem::is_symlink(file("trends/logs/link.log")));
    EXPECT_EQ("keep", read("keep/outside.log"));

    // A "logs" that is a link to another service's folder.
    write("other/logs/c.log", "c");
    std::filesystem::create_directories(file("evil"));
    ASSERT_EQ(0, symlink(file("other/logs").c_str(), file("evil/logs").c_str()));
    EXPECT_EQ(",\"result\":[]", answer(root, "system_log_files", service("evil")));
    EXPECT_EQ(OK, answer(root, "system_delete_logs", service("evil")));
    EXPECT_EQ("c", read("other/logs/c.log"));
}

// The logging keys of every service folder at once, in settings and in schema form.
TEST_F(ApiSvcTest, ServerLogSettingsOfEveryService) {
    ns_rpc_connection *root = session_of("root");
    std::filesystem::remove_all(file("trends"));
    write("db/config.cfg", "port=1\nlog_level=3\nenabled=1\nlogger_write=0\nLOG_ENABLED=1\n");
    write("db/config.shema", "log_level={\"type\":\"int\"}\nport=int\n[g]\nlog_x=1\n");
    std::filesystem::create_directories(file(".git"));
    write("plain.txt", "x");
    EXPECT_EQ(
        ",\"result\":{\"db\":{\"log_level\":\"3\",\"enabled\":\"1\",\"logger_write\":\"0\","
        "\"LOG_ENABLED\":\"1\"}}",
        answer(root, "log_get_server_config"));
    EXPECT_EQ(",\"result\":{\"db\":{\"log_level\":\"{\\\"type\\\":\\\"int\\\"}\"}}",
              answer(root, "log_get_server_schema"));
    EXPECT_EQ(err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED),
              answer(session_of("bob"), "log_get_server_config"));
}

}  // namespace

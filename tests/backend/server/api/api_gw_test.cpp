// The gateway methods and events over real links: browsers' peers started from the stand-in
// sibling call them as browsers do; the same stand-in plays the drv_gateway service (what it
// receives is read back as it was written) and the db service, which receives the journal.
#include "api_gw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_user.h"
#include "errors.h"
#include "gw.h"
#include "gw_fixture.h"
#include "json.h"
#include "obj.h"

namespace {

using apitest::err_data;
using gwtest::err;
using gwtest::GwTest;
using gwtest::kG1;
using gwtest::kG3;
using gwtest::kG4;
using gwtest::kMac;
using rpctest::request;

constexpr const char *kLow = "/projects/demo.project/nodes/low.gateway";

std::string at(const char *path, const std::string &more = "") {
    return "{\"path\":\"" + std::string(path) + "\"" + more + "}";
}

class ApiGw : public GwTest {
   protected:
    void SetUp() override {
        GwTest::SetUp();
        // The stand-in serves the gateways it reported; FFEEDDCCBBAA it does not know.
        report(R"([{"mac":"AABBCCDDEEFF","duvoze":5,"remote_ip":"10.1.1.1"},)"
               R"({"mac":"001122334455","duvoze":0}])");
        stored();
    }

    // The requests drv_gateway received since the last look, as "method params", the params
    // exactly as written.
    std::vector<std::string> received() { return requests_of(drv()); }

    // The "gateway_log" subscriptions drv_gateway holds.
    int relays() {
        const std::string s = subscriptions();
        int n = 0;
        for (size_t at = s.find("[\"gateway_log\","); at != std::string::npos;
             at = s.find("[\"gateway_log\",", at + 1))
            n++;
        return n;
    }

    std::string subscribe(ns_rpc_connection *peer, const char *method, const char *path) {
        return exchange(peer, {request("s", method,
                                       std::string("{\"event\":\"gateway_log\",\"id\":\"1\"") +
                                           ",\"options\":{\"path\":\"" + path + "\"}}")});
    }
};

// The state of a gateway is read with the view right on its object; the MACs by administrators.
TEST_F(ApiGw, StateIsReadWithTheViewRight) {
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *bob = session_of("bob");
    ns_rpc_connection *reader = session_of("reader");
    const std::string g1 = R"(,"result":{"mac":"AABBCCDDEEFF","duvoze":5,"offline":0,"error":0,)";
    struct Case {
        ns_rpc_connection *who;
        std::string params;
        std::string want;  // the answer, or its beginning for a result
    };
    const Case cases[] = {
        {root, at(kG1), g1},
        {reader, at(kG1), g1},
        {bob, at(kG1), g1},
        {bob, at(kG3), err_data(SERVER_ERROR_ACCESS_DENIED, kG3)},
        {bob, at(kG4), err_data(SERVER_ERROR_ACCESS_DENIED, "/projects/other.project")},
        {bob, at(kLow), err_data(SERVER_ERROR_OBJECT_NOT_FOUND, kLow)},
        {root, at("/projects/demo.project/nodes/x.gateway"),
         err_data(SERVER_ERROR_OBJECT_NOT_FOUND, "/projects/demo.project/nodes/x.gateway")},
        {root, "{\"mac\":\"AABBCCDDEEFF\"}", err(NS_RPC_ERROR_PARAMS)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        const std::string got = answer(c.who, "gateway_info", c.params);
        EXPECT_EQ(c.want, got.substr(0, c.want.size()));
    }
    EXPECT_NE(std::string::npos, answer(bob, "gateway_info", at(kG1)).find("\"paths\":["));

    const std::string macs = answer(root, "gateway_macs", "{}");
    for (const char *mac : {"\"AABBCCDDEEFF\"", "\"001122334455\"", "\"FFEEDDCCBBAA\""})
        EXPECT_NE(std::string::npos, macs.find(mac)) << macs;
    EXPECT_EQ(err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED), answer(bob, "gateway_macs", "{}"));
}

// The logging settings reach drv_gateway re-written from the parsed request: only the services
// and settings the patterns allow, every value as a string; the reply comes back unchanged.
TEST_F(ApiGw, LoggingSettingsAreFilteredAndForwarded) {
    ns_rpc_connection *bob = session_of("bob");
    const std::string head = R"({"mac":"AABBCCDDEEFF","method":"set_config","params":)";
    struct Case {
        std::string config;
        std::string sent;
    };
    const Case cases[] = {
        {R"({"core":{"log_rpc":1,"port":5},"db":{"log_var":1}})", R"({"core":{"log_rpc":"1"}})"},
        {R"({"drv_modbus":{"ENABLED":true,"logger_write":"a\"b","x":1,"log_x":{"a":[1,2]}},)"
         R"("drv_../x":{"log_a":1},"script":5})",
         R"({"drv_modbus":{"ENABLED":"true","logger_write":"a\"b","log_x":"{\"a\":[1,2]}"},)"
         R"("script":{}})"},
        {R"("core")", "{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        const std::string sent = head + c.sent + "}";
        EXPECT_EQ(",\"result\":" + sent,
                  answer(bob, "log_set_gateway_config", at(kG1, ",\"config\":" + c.config)));
        EXPECT_EQ((std::vector<std::string>{"gateway_api " + sent}), received());
    }
    // Members without a value make a text that is no JSON: it ends its link, nothing is sent.
    for (const char *config : {R"({"core":{"log_rpc","log_x":1}})", R"({"script","core":{}})"}) {
        SCOPED_TRACE(config);
        EXPECT_TRUE(ends_link(
            session_of("bob"),
            request("q", "log_set_gateway_config", at(kG1, std::string(",\"config\":") + config))));
        EXPECT_EQ(std::vector<std::string>{}, received());
    }

    const std::string patterns =
        R"("param_names":["ENABLED","enabled","logger_enabled","logger_write","log_*"],)"
        R"("services":["core","scheduler","script","drv_*"]}})";
    for (const auto &[method, part] :
         {std::pair<const char *, const char *>{"log_get_gateway_config", "data"},
          {"log_get_gateway_schema", "schema"}}) {
        SCOPED_TRACE(method);
        const std::string sent =
            R"({"mac":"AABBCCDDEEFF","method":"get_config","params":{"part":")" +
            std::string(part) + "\"," + patterns;
        EXPECT_EQ(",\"result\":" + sent, answer(bob, method, at(kG1)));
        EXPECT_EQ((std::vector<std::string>{"gateway_api " + sent}), received());
    }

    const std::string restart = R"({"mac":"AABBCCDDEEFF","method":"restart","params":"core"})";
    EXPECT_EQ(",\"result\":" + restart,
              answer(bob, "gateway_restart_service", at(kG1, ",\"service\":\"core\"")));
    EXPECT_EQ((std::vector<std::string>{"gateway_api " + restart}), received());
}

// Without the right, or for a name no single service can have, nothing reaches drv_gateway.
TEST_F(ApiGw, LoggingSettingsAndRestartsAreRefused) {
    ns_rpc_connection *bob = session_of("bob");
    ns_rpc_connection *reader = session_of("reader");
    const std::string config = ",\"config\":{\"core\":{\"log_rpc\":1}}";
    struct Case {
        ns_rpc_connection *who;
        const char *method;
        std::string params;
        std::string want;
    };
    const Case cases[] = {
        // A read-only administrator may view but never edit.
        {reader, "log_set_gateway_config", at(kG1, config),
         err_data(SERVER_ERROR_ACCESS_DENIED, "/projects/demo.project")},
        {reader, "gateway_restart_service", at(kG1, ",\"service\":\"core\""),
         err_data(SERVER_ERROR_ACCESS_DENIED, "/projects/demo.project")},
        {bob, "log_set_gateway_config", at(kG3, config), err_data(SERVER_ERROR_ACCESS_DENIED, kG3)},
        {bob, "log_get_gateway_config", at(kG3), err_data(SERVER_ERROR_ACCESS_DENIED, kG3)},
        {bob, "log_get_gateway_schema", at(kG4),
         err_data(SERVER_ERROR_ACCESS_DENIED, "/projects/other.project")},
        {bob, "gateway_restart_service", at(kLow, ",\"service\":\"core\""),
         err_data(SERVER_ERROR_OBJECT_NOT_FOUND, kLow)},
        {bob, "gateway_restart_service", at(kG1, ",\"service\":\"../core\""),
         err(SERVER_ERROR_INVALID_NAME)},
        {bob, "gateway_restart_service", at(kG1, ",\"service\":\".core\""),
         err(SERVER_ERROR_INVALID_NAME)},
        {bob, "gateway_restart_service", at(kG1, ",\"service\":5"), err(SERVER_ERROR_INVALID_NAME)},
        {bob, "log_set_gateway_config", at(kG1), err(NS_RPC_ERROR_PARAMS)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(c.want, answer(c.who, c.method, c.params));
    }
    EXPECT_TRUE(received().empty());
}

// The commands go to drv_gateway with their params as written, and every reply, a refusal too,
// is journalled and relayed.
TEST_F(ApiGw, CommandsAreForwardedJournalledAndRelayed) {
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *bob = session_of("bob");
    ns_rpc_connection *reader = session_of("reader");
    journal({});
    const std::string exec = R"({"mac":"AABBCCDDEEFF","command":"ls -l \"x\"","n":[1,2.5]})";
    const std::string unknown = R"({"mac":"FFEEDDCCBBAA"})";
    const std::string refused = R"(,"error":{"code":404,"message":"unknown gateway"})";
    struct Case {
        const char *method;
        std::string params;
        std::string want;
        std::string entry;
    };
    const Case cases[] = {
        {"gateway_exec", exec, ",\"result\":" + exec,
         R"(4004 {"gateway":"AABBCCDDEEFF","data":"{\"mac\":\"AABBCCDDEEFF\",)"
         R"(\"command\":\"ls -l \\\"x\\\"\",\"n\":[1,2.5]}","error":0,)"},
        {"gateway_exec", unknown, refused,
         R"(4004 {"gateway":"FFEEDDCCBBAA","data":"{\"mac\":\"FFEEDDCCBBAA\"}","error":404,)"},
        {"gateway_reset_secret", unknown, refused,
         R"(4003 {"gateway":"FFEEDDCCBBAA","error":404,)"},
        {"gateway_reboot", R"({"mac":"AABBCCDDEEFF","command":"now"})",
         R"(,"result":{"mac":"AABBCCDDEEFF","command":"now"})",
         R"(4005 {"gateway":"AABBCCDDEEFF","error":0,)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.want, answer(root, c.method, c.params));
        EXPECT_EQ((std::vector<std::string>{std::string(c.method) + " " + c.params}), received());
        const std::vector<std::string> entries = journal({4003, 4004, 4005});
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(c.entry, entries[0].substr(0, c.entry.size()));
    }
    for (const char *method : {"gateway_exec", "gateway_reset_secret", "gateway_reboot"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED), answer(bob, method, exec));
        EXPECT_EQ(err(SERVER_ERROR_READONLY_ACCESS), answer(reader, method, exec));
    }
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(journal({4003, 4004, 4005}).empty());
}

// Names decide what the journal hides of a command's params: the value of a member whose name
// names a credential, at any depth and whatever its shape. Every other value is kept as it was
// sent (a word that merely ends in "pass", a 64-digit digest, a key inside a command's text), but
// for the token of a live session, masked wherever it stands.
TEST_F(ApiGw, ExecParamsAreJournalledAsSentButForCredentials) {
    std::string token;
    ns_rpc_connection *root = session_of("root", &token);
    ASSERT_EQ(64u, token.size());
    const std::string masked = token.substr(0, 6) + "..." + token.substr(58);
    const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    journal({});
    struct Case {
        std::string member;      // a member of the params beside "mac"
        std::string journalled;  // the member as journalled; empty: as it was sent
    };
    const Case cases[] = {
        {R"("bypass":"valve-3-open")", ""},
        {R"("compass":"north-77")", ""},
        {R"("passenger":"x","passhash":"y","password_min_size":8,"tok":"abcdef...uvwxyz")", ""},
        {"\"command\":\"" + digest + "\"", ""},
        {R"("command":"curl -H 'X-Api-Key: k-123' -u u:pw http://h/")", ""},
        {R"("password":"pw","Pass":7,"pwd":{"a":1},"passwd":null)",
         R"("password":"***","Pass":"***","pwd":"***","passwd":"***")"},
        {R"("new_password":"pw","cur_pass":"pw","newPassword":"pw","User_Pwd":"pw")",
         R"("new_password":"***","cur_pass":"***","newPassword":"***","User_Pwd":"***")"},
        {R"("apikey":"k","api_key":"k","X-Api-Key":"k","quor_apikey":"k","apiKey":"k")",
         R"("apikey":"***","api_key":"***","X-Api-Key":"***","quor_apikey":"***","apiKey":"***")"},
        {"\"token\":\"" + digest + R"(","access_tokens":["t"],"client_secret":"s")",
         R"("token":"***","access_tokens":"***","client_secret":"***")"},
        {R"("opts":[{"old_pass":"pw","n":1}])", R"("opts":[{"old_pass":"***","n":1}])"},
        {"\"command\":\"" + token + "\",\"list\":[1,\"" + token + "\"]",
         "\"command\":\"" + masked + "\",\"list\":[1,\"" + masked + "\"]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        const std::string params = R"({"mac":"AABBCCDDEEFF",)" + c.member + "}";
        EXPECT_EQ(",\"result\":" + params, answer(root, "gateway_exec", params));
        EXPECT_EQ((std::vector<std::string>{"gateway_exec " + params}), received());
        const std::vector<std::string> entries = journal({4004});
        ASSERT_EQ(1u, entries.size());
        const std::string entry = entries[0].substr(entries[0].find(' ') + 1);
        json_token *root_tok = json_safe(entry.c_str(), int32_t(entry.size()));
        EXPECT_EQ(
            R"({"mac":"AABBCCDDEEFF",)" + (c.journalled.empty() ? c.member : c.journalled) + "}",
            json_str_def(root_tok, "data", "-"));
        json_free(root_tok);
    }
}

// A gateway's log reaches only the browsers watching that gateway; the service's close closes
// them with its code and message.
TEST_F(ApiGw, LogLinesGoToTheirOwnWatchers) {
    ns_rpc_connection *bob = session_of("bob");
    ns_rpc_connection *root = session_of("root");
    EXPECT_NE(std::string::npos, subscribe(bob, "subscribe", kG3).find("\"code\":5003"));
    EXPECT_NE(std::string::npos, subscribe(bob, "subscribe", kLow).find("\"code\":5025"));
    EXPECT_NE(std::string::npos, subscribe(bob, "subscribe", kG4).find("\"code\":5003"));
    EXPECT_EQ(kBoth, subscriptions());

    subscribe(bob, "subscribe", kG1);
    subscribe(root, "subscribe", kG4);
    EXPECT_TRUE(wait([&] { return relays() == 2; })) << subscriptions();

    const auto line = [&](const char *mac, const char *text) {
        return answered(
                   drv(), "gateway_log_line",
                   (std::string("{\"mac\":\"") + mac + "\",\"data\":{\"line\":\"" + text + "\"}}")
                       .c_str())
            ->result;
    };
    EXPECT_EQ("1", line(kMac, "one"));
    EXPECT_NE(std::string::npos, seen_until(bob, "\"data\":{\"line\":\"one\"}").find("one"));
    EXPECT_EQ("1", line("FFEEDDCCBBAA", "two"));
    EXPECT_NE(std::string::npos, seen_until(root, "\"data\":{\"line\":\"two\"}").find("two"));
    EXPECT_EQ(std::string::npos, (inbox(bob) + inbox(root)).find("\"line\""))
        << "each line went to one watcher only";

    // The browser leaves: the relay ends at the service.
    subscribe(root, "unsubscribe", kG4);
    EXPECT_TRUE(wait([&] { return relays() == 1; })) << subscriptions();
    EXPECT_EQ("0", line("FFEEDDCCBBAA", "three"));

    answered(drv(), "publish",
             R"({"event":"gateway_log","close":true,"error":{"code":7001,"message":"gone"}})");
    EXPECT_NE(std::string::npos,
              seen_until(bob, "\"close\":true,\"error\":{\"code\":7001,\"message\":\"gone\"}")
                  .find("7001"));
    EXPECT_EQ(0, ns_rpc_subscription_count("gateway_log"));
}

// A rule that closes the gateway to its watcher ends the relay at the next pass, as it ends what
// the watcher's variable subscriptions hold.
TEST_F(ApiGw, ARuleThatClosesTheGatewayEndsItsLogRelay) {
    ns_rpc_connection *bob = session_of("bob");
    subscribe(bob, "subscribe", kG1);
    EXPECT_TRUE(wait([&] { return relays() == 1; })) << subscriptions();
    ASSERT_EQ(0, obj_write(obj(kG1), "@access.json", R"({"view":{"groups":["eng.group"]}})", 0));
    api_user_routine();
    EXPECT_NE(std::string::npos,
              seen_until(bob, "\"close\":true,\"error\":{\"code\":5003").find("5003"));
    EXPECT_TRUE(wait([&] { return relays() == 0; })) << subscriptions();
}

}  // namespace

namespace {

// A non-administrator's journal filter naming a gateway: the view right on the gateway's first
// object decides; a gateway that no object uses lets the filter through unless a later element
// decides; an unknown MAC counts for nothing and makes no record.
TEST_F(ApiGw, JournalFilterByGateway) {
    report(R"([{"mac":"123456789ABC","duvoze":1,"offline":0}])");
    ns_rpc_connection *bob = session_of("bob");
    stored();
    struct Case {
        std::string filter;
        bool forwarded;
    };
    const Case cases[] = {
        {R"([["gateway","LIKE",["AABBCCDDEEFF"]]])", true},
        {R"([["gateway","LIKE",["001122334455"]]])", false},
        {R"([["gateway","LIKE",["FFEEDDCCBBAA"]]])", false},
        // A gateway that no object uses grants nothing; a later element may still decide.
        {R"([["gateway","LIKE",["123456789ABC"]]])", false},
        {R"([["gateway","LIKE",["123456789ABC"]],["gateway","LIKE",["001122334455"]]])", false},
        {R"([["gateway","LIKE",["123456789ABC"]],["gateway","LIKE",["AABBCCDDEEFF"]]])", true},
        {R"([["gateway","LIKE",["123456789ABC"]],["project","LIKE",["other"]]])", false},
        {R"([["gateway","LIKE",["123456789ABC"]],["event","=",[4001]]])", false},
        {R"([["gateway","LIKE",["0A0B0C0D0E0F"]]])", false},
        {R"([["gateway","LIKE",["aabbccddeeff"]]])", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        const std::string got = answer(bob, "journal", "{\"filter\":" + c.filter + "}");
        const std::vector<std::string> sent = stored();
        EXPECT_EQ(c.forwarded ? 1u : 0u, sent.size()) << got;
        if (!c.forwarded) {
            EXPECT_EQ(err(SERVER_ERROR_ACCESS_DENIED), got);
        }
    }
    EXPECT_EQ(nullptr, gw_find_gw("0A0B0C0D0E0F"));
}

}  // namespace

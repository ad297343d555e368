// The gateway list over real links: the list is built from a data directory's gateway objects,
// the stand-in sibling plays the drv_gateway service whose "info" reports change it, browsers'
// peers subscribe to "gateway_info", the db stand-in receives the journal and the flood guard
// runs on a private store.
#include "gw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "api_var.h"
#include "gw_fixture.h"
#include "json.h"
#include "jstr.h"
#include "routine.h"

namespace {

using gwtest::GwTest;
using gwtest::kG1;
using gwtest::kG2;
using gwtest::kG3;
using gwtest::kG4;
using gwtest::kHidden;
using gwtest::kMac;
using gwtest::kOther;
using rpctest::request;

// The MACs of every "gateway_info" message in a peer's inbox text, one entry per message, the
// MACs of a message joined by ",".
std::vector<std::string> pushes(const std::string &inbox) {
    std::vector<std::string> out;
    json_token *root = json_safe(inbox.c_str(), int32_t(inbox.size()));
    for (int i = 0;; i++) {
        const json_token *msg = json_param_tok(root, std::to_string(i).c_str());
        if (msg == nullptr) break;
        const json_token *params = json_param_tok(msg, "params");
        const char *event = json_str(params, "event");
        if (event == nullptr || std::string(event) != "gateway_info") continue;
        const json_token *data = json_param_tok(params, "data");
        std::string macs;
        for (int k = 0; k < json_count(params, "data"); k++) {
            const char *mac = json_path_str(data, (std::to_string(k) + "/mac").c_str());
            macs += (k != 0 ? "," : "") + std::string(mac != nullptr ? mac : "?");
        }
        out.push_back(macs);
    }
    json_free(root);
    return out;
}

std::set<std::string> macs(const std::string &joined) {
    std::set<std::string> out;
    for (size_t from = 0; from <= joined.size();) {
        const size_t comma = std::min(joined.find(',', from), joined.size());
        out.insert(joined.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

std::set<std::string> paths_of(const gw_rec *gw) {
    std::set<std::string> out;
    for (int32_t i = 0; gw != nullptr && i < gw->paths.count; i++)
        out.insert(reinterpret_cast<char **>(gw->paths.data)[i]);
    return out;
}

class Gw : public GwTest {
   protected:
    // The gateway entries (4001, 4002) the db service received since the last look, as
    // "<code> <evttime> <caller's members>".
    std::vector<std::string> gateway_entries() {
        std::vector<std::string> out;
        for (const std::string &e : stored()) {
            if (e.rfind("journal_write ", 0) != 0) continue;
            const size_t ev = e.find(",\"event\":") + 9;
            const std::string code = e.substr(ev, 4);
            if (code != "4001" && code != "4002") continue;
            const size_t at = e.find("\"evttime\":") + 10;
            const std::string evttime = e.substr(at, e.find_first_of(",}", at) - at);
            // The caller's members come first, before "context".
            const std::string head = e.substr(14, e.find(",\"context\":") - 14) + "}";
            out.push_back(code + " " + evttime + " " + head);
        }
        return out;
    }

    std::string subscribe(ns_rpc_connection *peer, const char *event) {
        return exchange(peer, {request("s", "subscribe",
                                       std::string("{\"event\":\"") + event +
                                           "\",\"id\":\"1\",\"options\":{}}")});
    }
    // A browser of the login watching "gateway_info", and the gateways of its first message.
    ns_rpc_connection *watcher(const char *login, std::vector<std::string> *first) {
        ns_rpc_connection *peer = session_of(login);
        std::string seen = subscribe(peer, "gateway_info");
        if (seen.find("\"data\":") == std::string::npos) seen += seen_until(peer, "\"data\":");
        *first = pushes(seen);
        return peer;
    }
};

// Only gateway objects with a MAC of twelve upper-case hexadecimal digits make records; objects
// naming one MAC share its record; a lookup of any text never adds one.
TEST_F(Gw, TheListHoldsTheGatewayObjectsWithWellFormedMacs) {
    struct Case {
        const char *path;
        const char *mac;  // null: no gateway of the list
    };
    const Case cases[] = {
        {kG1, kMac},
        {kG2, kMac},
        {kG3, kHidden},
        {kG4, kOther},
        {"/projects/demo.project/nodes/low.gateway", nullptr},
        {"/projects/demo.project/nodes/short.gateway", nullptr},
        {"/projects/demo.project/nodes/n1.node", nullptr},
        {"/projects/demo.project/nodes/none.gateway", nullptr},
        {"/projects/demo.project/nodes", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const gw_rec *gw = gw_get_gw_by_path(c.path);
        if (c.mac == nullptr) {
            EXPECT_EQ(nullptr, gw);
        } else {
            ASSERT_NE(nullptr, gw);
            EXPECT_STREQ(c.mac, gw->mac);
        }
    }
    EXPECT_EQ(3u, gw_list.count);
    EXPECT_EQ((std::set<std::string>{kG1, kG2}), paths_of(gw_find_gw(kMac)));
    for (const char *text : {"aabbccddeeff", "0123456789AB", "", "AABBCCDDEEFF0", "AABBCCDDEEF"})
        EXPECT_EQ(nullptr, gw_find_gw(text)) << text;
    EXPECT_EQ(3u, gw_list.count);
}

// Every piece between commas is a pattern, an empty one too; no value gives none, and patterns
// beyond the 255th are left out.
TEST_F(Gw, ServicePatternsAreSplitAtEveryComma) {
    std::string many;
    for (int i = 0; i < 300; i++) many += (i != 0 ? "," : "") + std::to_string(i);
    struct Case {
        std::string setting;
        std::vector<std::string> want;
    };
    std::vector<std::string> first255;
    for (int i = 0; i < 255; i++) first255.push_back(std::to_string(i));
    const Case cases[] = {
        {"core,scheduler,script,drv_*", {"core", "scheduler", "script", "drv_*"}},
        {"", {}},
        {"a,,b,", {"a", "", "b", ""}},
        {many, first255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting.substr(0, 40));
        gw_free();
        param_gateway_log_config_services = c.setting.c_str();
        gw_init();
        std::vector<std::string> got;
        for (size_t i = 0; gateway_log_config_services[i] != nullptr; i++)
            got.emplace_back(gateway_log_config_services[i]);
        EXPECT_EQ(c.want, got);
    }
}

// One gateway's reports in turn: the journal has 4001 and 4002 exactly where the state changes
// between online and offline, the flood guard trusts the address only while a report says the
// gateway is online there, and each report reaches the subscriber with the gateways it named.
TEST_F(Gw, ReportsJournalTrustAndPush) {
    std::vector<std::string> first;
    ns_rpc_connection *root = watcher("root", &first);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ((std::set<std::string>{kHidden, kMac, kOther}), macs(first[0]))
        << "a new subscriber gets every gateway at once";
    journal({});
    const auto g1 = [](int online, int offline, const char *ip) {
        return "{\"mac\":\"AABBCCDDEEFF\",\"duvoze\":" + std::to_string(online) +
               ",\"offline\":" + std::to_string(offline) + ",\"remote_ip\":\"" + ip + "\"}";
    };
    const auto g3 = [](int online, int offline, const char *ip) {
        return "{\"mac\":\"001122334455\",\"duvoze\":" + std::to_string(online) +
               ",\"offline\":" + std::to_string(offline) + ",\"remote_ip\":\"" + ip + "\"}";
    };
    struct Step {
        std::string states;
        std::vector<std::string> journal;
        std::set<std::string> trusted;
        std::string pushed;
    };
    const std::string j4002 = "4002 2000 {\"gateway\":\"AABBCCDDEEFF\",\"ip\":\"10.1.1.1\"}";
    const std::string j4001 = "4001 3000 {\"gateway\":\"AABBCCDDEEFF\",\"ip\":\"10.1.1.2\"}";
    const Step steps[] = {
        // The first report after the start: the stored pair was 0, 0.
        {"[" + g1(1000, 0, "10.1.1.1") + "]", {}, {"10.1.1.1"}, kMac},
        {"[" + g1(0, 2000, "10.1.1.1") + "]", {j4002}, {}, kMac},
        {"[" + g1(3000, 2000, "10.1.1.2") + "]", {j4001}, {"10.1.1.2"}, kMac},
        // Nothing changed, and still it is pushed.
        {"[" + g1(3000, 2000, "10.1.1.2") + "]", {}, {"10.1.1.2"}, kMac},
        // A new address while online: the old one loses its trust.
        {"[" + g1(3000, 2000, "10.1.1.3") + "]", {}, {"10.1.1.3"}, kMac},
        // Two gateways at one address: it stays trusted while either is online there.
        {"[" + g3(4000, 0, "10.1.1.3") + "]", {}, {"10.1.1.3"}, kHidden},
        {"[" + g1(0, 5000, "10.1.1.3") + "]",
         {"4002 5000 {\"gateway\":\"AABBCCDDEEFF\",\"ip\":\"10.1.1.3\"}"},
         {"10.1.1.3"},
         kMac},
        {"[" + g3(0, 6000, "10.1.1.3") + "]",
         {"4002 6000 {\"gateway\":\"001122334455\",\"ip\":\"10.1.1.3\"}"},
         {},
         kHidden},
        // A malformed MAC is passed over, the next element still counts; a MAC no object names
        // gets a record but no journal entry.
        {"[{\"mac\":\"0123456789ab\",\"duvoze\":1,\"remote_ip\":\"10.2.2.2\"}," +
             std::string("{\"mac\":\"0123456789AB\",\"duvoze\":0,\"offline\":7,") +
             "\"remote_ip\":\"10.3.3.3\"}]",
         {},
         {},
         "0123456789AB"},
        {"[{\"mac\":\"0123456789AB\",\"duvoze\":8,\"offline\":7,\"remote_ip\":\"10.3.3.3\"}]",
         {},
         {"10.3.3.3"},
         "0123456789AB"},
        {"[]", {}, {"10.3.3.3"}, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.states);
        report(s.states);
        EXPECT_EQ(s.journal, gateway_entries());
        EXPECT_EQ(s.trusted, trusted());
        EXPECT_EQ((std::vector<std::string>{s.pushed}), pushes(seen_until(root, "gateway_info")));
    }
    // The list now knows the reported MAC, with no object behind it.
    const gw_rec *gw = gw_find_gw("0123456789AB");
    ASSERT_NE(nullptr, gw);
    EXPECT_EQ(0, gw->paths.count);
    EXPECT_EQ(nullptr, gw_find_gw("0123456789ab"));
}

// The state a report gives is sent whole, the service's texts escaped and "local_ip" as the JSON
// it came as.
TEST_F(Gw, StateIsSentAsReported) {
    std::vector<std::string> first;
    ns_rpc_connection *root = watcher("root", &first);
    report(R"([{"mac":"FFEEDDCCBBAA","duvoze":1700000000123,"offline":17,"remote_ip":"10.4.4.4",)"
           R"("error":-3,"vars":40,"nodes":2,"version_number":12,"version_date":"2026-12-01",)"
           R"("signature":"s\"ig","local_ip":{"eth0":["192.168.0.2",null]}}])");
    const std::string seen = seen_until(root, "gateway_info");
    EXPECT_NE(std::string::npos,
              seen.find(R"("data":[{"mac":"FFEEDDCCBBAA","duvoze":1700000000123,"offline":17,)"
                        R"("error":-3,"vars":40,"nodes":2,"version_number":12,)"
                        R"("version_date":"2026-12-01","remote_ip":"10.4.4.4",)"
                        R"("signature":"s\"ig","local_ip":{"eth0":["192.168.0.2",null]},)"
                        R"("paths":["/projects/other.project/nodes/g4.gateway"]}])"))
        << seen;
    // A later report without the texts takes them away.
    report(R"([{"mac":"FFEEDDCCBBAA","duvoze":0,"offline":18}])");
    EXPECT_NE(
        std::string::npos,
        seen_until(root, "gateway_info")
            .find(R"("version_date":null,"remote_ip":null,"signature":null,"local_ip":null)"));
}

// A "local_ip" the service sends as something the tokenizer takes but JSON is not (addresses as
// bare words) goes out with each address as a JSON string, so that the push stays JSON; strict
// values go out as they came.
TEST_F(Gw, LocalAddressesThatAreNoJsonGoAsStrings) {
    std::vector<std::string> first;
    ns_rpc_connection *root = watcher("root", &first);
    const struct {
        const char *sent, *pushed;
    } cases[] = {
        {R"([10.1.0.8,"10.1.2.3"])", R"(["10.1.0.8","10.1.2.3"])"},
        {R"([.1.000"8.1.2"])", R"([".1.000\"8.1.2\""])"},
        {R"({eth0:[192.168.0.2,null,7,true],"w\"1":-15})",
         R"({"eth0":["192.168.0.2",null,7,true],"w\"1":-15})"},
        {"10.0.0.1", R"("10.0.0.1")"},
        {R"({"eth0":["192.168.0.2"]})", R"({"eth0":["192.168.0.2"]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        const std::string raw =
            std::string(R"([{"mac":"FFEEDDCCBBAA","duvoze":5,"local_ip":)") + c.sent + "}]";
        jstr params{};
        jstr_init(&params, 64);
        jstr_opn_obj(&params);
        jstr_akey_astr(&params, "event", 0, "info", 0);
        jstr_akey_ustr(&params, "raw", 0, raw.c_str(), 0);
        jstr_cls_obj(&params);
        answered(drv(), "publish", params.buf);
        jstr_free(&params);
        const std::string want = std::string(R"("local_ip":)") + c.pushed + ",\"paths\"";
        const std::string seen = seen_until(root, want);
        EXPECT_NE(std::string::npos, seen.find(want)) << seen;
    }
}

// Only administrators may watch the states, and only while the gateway service is connected.
TEST_F(Gw, InfoSubscribersAreAdministratorsWhileTheServiceIsUp) {
    ns_rpc_connection *bob = session_of("bob");
    EXPECT_NE(std::string::npos,
              subscribe(bob, "gateway_info").find("\"close\":true,\"error\":{\"code\":5003"));
    std::vector<std::string> first;
    ns_rpc_connection *reader = watcher("reader", &first);
    EXPECT_EQ(1u, first.size());
    report(R"([{"mac":"AABBCCDDEEFF","duvoze":5,"remote_ip":"10.1.1.1"}])");
    EXPECT_EQ((std::vector<std::string>{kMac}), pushes(seen_until(reader, "gateway_info")));
    EXPECT_TRUE(pushes(inbox(bob)).empty());

    entry_.connected = 0;
    EXPECT_NE(std::string::npos, subscribe(session_of("root"), "gateway_info")
                                     .find("\"close\":true,\"error\":{\"code\":5030"));
}

// The subscriptions at the gateway service are made on every connect of its link, and renewed
// after a build with the list rebuilt: the reported states and the trust they gave are gone.
TEST_F(Gw, ConnectsAndBuildsSubscribeAgain) {
    report(R"([{"mac":"AABBCCDDEEFF","duvoze":5,"remote_ip":"10.1.1.1"}])");
    EXPECT_EQ(5u, gw_find_gw(kMac)->online);

    // The service goes away: nothing is subscribed while its link is down; a new link is
    // subscribed at its connect and the reports flow again.
    answered(drv(), "close");
    entry_.connected = 0;
    gw_resubscribe();
    entry_.link = connect_to(*drv_, "drv_gateway.sock", &link());
    EXPECT_EQ("[]", subscriptions());
    entry_.connected = 1;
    cb_service_connect(&entry_);
    EXPECT_TRUE(wait([&] { return subscriptions() == kBoth; })) << subscriptions();
    report(R"([{"mac":"AABBCCDDEEFF","duvoze":6,"remote_ip":"10.1.1.1"}])");
    EXPECT_EQ(6u, gw_find_gw(kMac)->online);
    report(R"([{"mac":"0123456789AB","duvoze":6,"remote_ip":"10.5.5.5"}])");
    EXPECT_EQ((std::set<std::string>{"10.1.1.1", "10.5.5.5"}), trusted());
    answered(drv(), "subscription_log");

    gw_reload_list();
    EXPECT_TRUE(trusted().empty());
    EXPECT_EQ(3u, gw_list.count);
    EXPECT_EQ(0u, gw_find_gw(kMac)->online);
    EXPECT_EQ((std::set<std::string>{kG1, kG2}), paths_of(gw_find_gw(kMac)));
    EXPECT_EQ(
        "[[\"unsubscribe\",\"{\\\"event\\\":\\\"info\\\"}\"],"
        "[\"subscribe\",\"{\\\"event\\\":\\\"info\\\"}\"],"
        "[\"unsubscribe\",\"{\\\"event\\\":\\\"gateway_scheduler\\\"}\"],"
        "[\"subscribe\",\"{\\\"event\\\":\\\"gateway_scheduler\\\"}\"]]",
        answered(drv(), "subscription_log")->result);
}

std::string scheduled;
void keep_schedule(const json_token *data) {
    scheduled = rpctest::text_of(data);
}

// The service's schedule messages go as they came to the journal of a schedule's write.
TEST_F(Gw, ScheduleMessagesGoToTheScheduleJournal) {
    EXPECT_EQ(&register_schedule, gw_on_schedule);
    gw_on_schedule = keep_schedule;
    const std::string data = R"({"var":"P7_G1_t","value":2.5,"end":1700000000000,"error":0})";
    answered(drv(), "publish", ("{\"event\":\"gateway_scheduler\",\"data\":" + data + "}").c_str());
    EXPECT_EQ(data, scheduled);
}

// The status figures count the list and its online gateways.
TEST_F(Gw, StatusFiguresCountTheList) {
    report(R"([{"mac":"AABBCCDDEEFF","duvoze":5},{"mac":"0123456789AB","duvoze":9}])");
    stat_routine();
    EXPECT_EQ(4u, stat_gateway_count);
    EXPECT_EQ(2u, stat_gateway_duvoze);
}

}  // namespace

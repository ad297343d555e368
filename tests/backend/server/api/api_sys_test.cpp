// The status, clock, calendar, schedule-test, reboot and flood-guard methods over real links:
// peers started from the stand-in sibling call them as browsers do, logged in to accounts made
// through the user module; the same stand-in plays the db service (the journal entries, read on
// the wire) and the supervisor (its "info").
#include "api_sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "api_fixture.h"
#include "api_table.h"
#include "errors.h"
#include "fdb.h"
#include "jrnl_fixture.h"
#include "ns_ddos.h"
#include "param.h"
#include "prj_path.h"
#include "routine.h"
#include "user.h"
#include "user_fixture.h"

namespace {

using jrnltest::err;
using rpctest::request;

const std::string OK = ",\"result\":true";

class ApiSysTest : public apitest::ApiTest {
   protected:
    void SetUp() override {
        ApiTest::SetUp();
        stored();
        old_dir_ = std::filesystem::current_path();
    }
    void TearDown() override {
        std::filesystem::current_path(old_dir_);
        ApiTest::TearDown();
        param_calendar_file = "../../data/calendar/calendar.txt";
        param_html_dir = "../../html";
        param_calendar_public_access = 0;
        param_sync_calendar_enabled = 1;
        reboot = 0;
        prj_nr = 0;
    }

    // The journal entries of the methods here that the db service received since the last look,
    // each as "<event> <caller's members>" (the log-ins' entries, the request's executor, context
    // and times dropped).
    std::vector<std::string> journal() {
        std::vector<std::string> out;
        for (const std::string &s : stored()) {
            if (s.rfind("journal_write ", 0) != 0) continue;
            const std::string code = s.substr(s.find(",\"event\":") + 9, 4);
            if (code == "2001" || code == "2003") continue;
            size_t end = s.size();
            for (const char *tail : {"\"ip\":", "\"executor\":", "\"context\":"})
                end = std::min(end, s.find(tail));
            out.push_back(code + " " + s.substr(14, end - 14));
        }
        return out;
    }

    // The result member of an answer, parsed; null when the answer is no result.
    static json_token *result(const std::string &answer) {
        const std::string head = ",\"result\":";
        if (answer.rfind(head, 0) != 0) return nullptr;
        return json_safe(answer.c_str() + head.size(), int32_t(answer.size() - head.size()));
    }

    // The clock correction lives in the working folder, which every test process of the build
    // shares: a test that may write it moves to its own folder, once its peers are started (the
    // stand-in is found relative to the start folder).
    void enter_own_folder() { std::filesystem::current_path(dir_.path()); }

    std::filesystem::path old_dir_;
};

// Who may call what: the answers of a caller without a session, a plain user and a readonly
// administrator, none of which writes a journal entry or changes anything.
TEST_F(ApiSysTest, AccessRights) {
    struct Case {
        const char *method;
        const char *params;
        std::string nobody, bob, reader;
    };
    const std::string user = err(SERVER_ERROR_ACCESS_DENIED);
    const std::string admin = err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED);
    const std::string readonly = err(SERVER_ERROR_READONLY_ACCESS);
    const std::string ip = "{\"ip\":[\"10.9.8.7\"]}";
    const Case cases[] = {
        {"system_get_calendar", "", user, "", ""},
        {"system_check_cron", "{\"cron\":\"1000\"}", user, "", ""},
        {"system_set_calendar", "{\"calendar\":\"\"}", admin, admin, readonly},
        {"system_set_time", "{\"time\":1}", admin, admin, readonly},
        {"system_reset_time", "{}", admin, admin, readonly},
        {"system_info", "", admin, admin, ""},
        {"system_reboot", "", admin, admin, readonly},
        {"ddos_forget", ip.c_str(), admin, admin, readonly},
        {"ddos_block", ip.c_str(), admin, admin, readonly},
        {"ddos_unblock", ip.c_str(), admin, admin, readonly},
    };
    ns_rpc_connection *nobody = client();
    ns_rpc_connection *bob = session_of("bob");
    ns_rpc_connection *reader = session_of("reader");
    enter_own_folder();
    const std::string calendar = path("calendar.txt");
    param_calendar_file = calendar.c_str();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.nobody, answer(nobody, c.method, c.params));
        const std::string by_bob = answer(bob, c.method, c.params);
        const std::string by_reader = answer(reader, c.method, c.params);
        if (c.bob.empty())
            EXPECT_EQ(0u, by_bob.find(",\"result\":")) << by_bob;
        else
            EXPECT_EQ(c.bob, by_bob);
        if (c.reader.empty())
            EXPECT_EQ(0u, by_reader.find(",\"result\":")) << by_reader;
        else
            EXPECT_EQ(c.reader, by_reader);
    }
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(0, reboot);
    EXPECT_FALSE(std::filesystem::exists(calendar));
    EXPECT_FALSE(std::filesystem::exists(path("time_correction.dat")));
    // The three methods without a user answer anybody.
    EXPECT_EQ(0u, answer(nobody, "system_ready").find(",\"result\":{\"startup\":"));
    EXPECT_EQ(0u, answer(nobody, "system_time").find(",\"result\":{\"time\":"));
    EXPECT_EQ(err(NS_RPC_ERROR_PARAMS), answer(nobody, "system_html_files", "{}"));
    param_calendar_public_access = 1;
    EXPECT_EQ(0u, answer(nobody, "system_get_calendar").find(",\"result\":{\"calendar\":null"));
}

// The supervisor's nine figures, polled by the periodic pass, reach "system_info" in their
// places; the members come in the documented order.
TEST_F(ApiSysTest, SystemInfoCarriesTheSupervisorsFigures) {
    test::Sibling supervisor({"--listen", path("supervisor.sock")});
    ns_rpc_connection *link_to = connect_to(supervisor, "supervisor.sock", &link());
    service_entry entry{};
    entry.name = const_cast<char *>("supervisor");
    entry.link = link_to;
    entry.connected = 1;
    srv_supervisor = &entry;
    EXPECT_EQ("true",
              answered(link_to, "script",
                       "{\"method\":\"info\",\"result\":{\"app_count\":11,\"app_runnings\":9,"
                       "\"app_errors\":2,\"space_free\":5000000000,\"space_total\":9000000000,"
                       "\"mem_usage\":300,\"mem_total\":800,\"cpu_usage\":12.5,"
                       "\"cpu_usage_avg\":7.25,\"other\":1}}")
                  ->result);
    static uint64_t mono = 0;
    routine_clock_mono = [] { return mono; };
    mono += uint64_t{1} << 40;
    stat_routine();
    routine_clock_mono = time_clock;
    ASSERT_TRUE(wait([] { return stat_supervisor_app_count == 11; }));
    srv_supervisor = nullptr;

    json_token *info = result(answer(session_of("root"), "system_info"));
    ASSERT_NE(nullptr, info);
    const std::vector<std::string> kKeys = {"version_number",
                                            "version_date",
                                            "time_startup",
                                            "time_stamp",
                                            "time_zone",
                                            "total_vars",
                                            "physical_vars",
                                            "trend_vars",
                                            "alarm_vars",
                                            "signals",
                                            "signals_per_second",
                                            "gateway_count",
                                            "gateway_duvoze",
                                            "gateway_incoming_traffic",
                                            "gateway_outgoing_traffic",
                                            "gateway_incoming_traffic_per_second",
                                            "gateway_outgoing_traffic_per_second",
                                            "service_count",
                                            "service_runnings",
                                            "service_errors",
                                            "space_free",
                                            "space_total",
                                            "mem_usage",
                                            "mem_total",
                                            "cpu_usage",
                                            "cpu_usage_avg",
                                            "connections",
                                            "accepts",
                                            "subscriptions"};
    std::vector<std::string> keys;
    const json_token *t = info + 1;
    for (int32_t i = 0; i < info->size; i++, t += 2 + (t + 1)->descendants)
        keys.push_back(json_toktostr(t));
    EXPECT_EQ(kKeys, keys);
    EXPECT_EQ(3186, json_int(info, "version_number"));
    EXPECT_EQ(11, json_int(info, "service_count"));
    EXPECT_EQ(9, json_int(info, "service_runnings"));
    EXPECT_EQ(2, json_int(info, "service_errors"));
    EXPECT_EQ(5000000000, json_int(info, "space_free"));
    EXPECT_EQ(9000000000, json_int(info, "space_total"));
    EXPECT_EQ(300, json_int(info, "mem_usage"));
    EXPECT_EQ(800, json_int(info, "mem_total"));
    EXPECT_DOUBLE_EQ(12.5, json_dbl(info, "cpu_usage"));
    EXPECT_DOUBLE_EQ(7.25, json_dbl(info, "cpu_usage_avg"));
    json_free(info);
}

// The clock is this process's corrected one: setting it moves "time" an hour ahead of the
// system's and the zone to the one given, through the correction file in the working folder;
// the machine's clock is left alone, and a reset makes both agree again.
TEST_F(ApiSysTest, ClockCorrection) {
    ns_rpc_connection *root = session_of("root");
    enter_own_folder();
    const auto clock = [&] {
        json_token *t = result(answer(root, "system_time"));
        EXPECT_NE(nullptr, t);
        const std::vector<int64_t> v{json_int(t, "time"), json_int(t, "zone"),
                                     json_int(t, "os_time"), json_int(t, "os_zone")};
        json_free(t);
        return v;
    };
    const std::vector<int64_t> before = clock();
    EXPECT_EQ(err(NS_RPC_ERROR_PARAMS), answer(root, "system_set_time", "{\"zone\":60}"));
    const int64_t ahead = before[2] / 1000 + 3600;
    EXPECT_EQ(OK, answer(root, "system_set_time",
                         "{\"time\":" + std::to_string(ahead) + ",\"zone\":-150}"));
    EXPECT_EQ(1, prj_nr);
    EXPECT_EQ(16u, std::filesystem::file_size(path("time_correction.dat")));
    const std::vector<int64_t> set = clock();
    // The corrected clock runs on from "time"; the margin is for the exchange itself.
    EXPECT_GE(set[0] - set[2], 3600000 - 2000);
    EXPECT_LE(set[0] - set[2], 3600000 + 2000);
    EXPECT_EQ(-150, set[1]);
    EXPECT_EQ(before[3], set[3]);
    EXPECT_GE(set[2], before[2]);
    EXPECT_LE(set[2] - before[2], 60000);

    EXPECT_EQ(OK, answer(root, "system_reset_time"));
    EXPECT_FALSE(std::filesystem::exists(path("time_correction.dat")));
    const std::vector<int64_t> reset = clock();
    EXPECT_LE(std::abs(reset[0] - reset[2]), 2000);
    EXPECT_EQ(reset[3], reset[1]);
    EXPECT_EQ(journal(), (std::vector<std::string>{
                             "1005 {\"value\":" + std::to_string(ahead) + ",",
                             "1012 {",
                         }));
}

// A correction changes the time the server reports and stamps, never how long a session has been
// idle: back a little, ahead past the log-out time, to either end of the years that may be set,
// and a reset after a correction ahead, both logged-in links stay logged in. A time outside the
// years 2000 to 2100 (one in milliseconds among them) is refused and changes nothing.
TEST_F(ApiSysTest, ClockCorrectionsKeepEverySessionAndRefuseImplausibleTimes) {
    // The module reads the process's own clocks here, as in the server.
    user_clock = time_s;
    user_clock_mono = user_turn_clock;
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *bob = session_of("bob");
    enter_own_folder();
    const auto sessions_stay = [&] {
        usertest::presence_pass();
        for (const char *login : {"root", "bob"}) {
            SCOPED_TRACE(login);
            EXPECT_EQ(1, fdb_children_count(fdb_get_obj(&fdb, user_get_sessions_path(login))));
        }
        for (ns_rpc_connection *peer : {root, bob}) {
            const std::string got = answer(peer, "system_check_cron", "{\"cron\":\"x y\"}");
            EXPECT_EQ(",\"result\":0", got);
        }
    };
    const auto set_time = [&](uint64_t seconds) {
        return answer(root, "system_set_time", "{\"time\":" + std::to_string(seconds) + "}");
    };

    const uint64_t os_now = time_ms_real() / 1000;
    const std::string refused = err(SERVER_ERROR_INVALID_FORMAT);
    for (const uint64_t seconds : {uint64_t{946684799}, uint64_t{4133980800}, os_now * 1000}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(refused, set_time(seconds));
    }
    EXPECT_EQ(refused, answer(root, "system_set_time", "{\"time\":-1}"));
    EXPECT_FALSE(std::filesystem::exists(path("time_correction.dat")));
    EXPECT_EQ(0, prj_nr);
    EXPECT_TRUE(journal().empty());

    std::vector<std::string> entries;
    // The first second of 2000 and the last of 2100 are the ends of what may be set.
    for (const uint64_t seconds : {os_now - 5, os_now - 60, os_now + 120, os_now + 700,
                                   uint64_t{946684800}, uint64_t{4133980799}, os_now + 700}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(OK, set_time(seconds));
        sessions_stay();
        entries.push_back("1005 {\"value\":" + std::to_string(seconds) + ",");
    }
    EXPECT_EQ(OK, answer(root, "system_reset_time"));
    sessions_stay();
    entries.push_back("1012 {");
    EXPECT_EQ(entries, journal());
}

// The calendar file is replaced whole with a text of whole year records; its state and, while
// the download is on, the download's state are read back.
TEST_F(ApiSysTest, CalendarGetAndSet) {
    ns_rpc_connection *root = session_of("root");
    const std::string calendar = path("calendar.txt");
    param_calendar_file = calendar.c_str();
    EXPECT_EQ(
        ",\"result\":{\"calendar\":null,\"edited\":0,\"sync_last_time\":0,"
        "\"sync_last_error\":0,\"sync_url\":\"https://calendar.quorduvoze.com\"}",
        answer(root, "system_get_calendar"));
    const std::string two(192, 'F');
    EXPECT_EQ(err(SERVER_ERROR_INVALID_FORMAT),
              answer(root, "system_set_calendar", "{\"calendar\":\"" + two.substr(1) + "\"}"));
    EXPECT_EQ(err(SERVER_ERROR_INVALID_FORMAT),
              answer(root, "system_set_calendar", "{\"calendar\":96}"));
    EXPECT_FALSE(std::filesystem::exists(calendar));
    EXPECT_EQ(OK, answer(root, "system_set_calendar", "{\"calendar\":\"" + two + "\"}"));
    EXPECT_EQ(two, dir_.read_file("calendar.txt"));
    param_sync_calendar_enabled = 0;
    const std::string got = answer(root, "system_get_calendar");
    EXPECT_EQ(0u, got.find(",\"result\":{\"calendar\":\"" + two + "\",\"edited\":")) << got;
    EXPECT_EQ(got.find("sync_"), std::string::npos);
    EXPECT_EQ(OK, answer(root, "system_set_calendar", "{\"calendar\":\"\"}"));
    EXPECT_EQ("", dir_.read_file("calendar.txt"));
    EXPECT_EQ(0u, answer(root, "system_get_calendar").find(",\"result\":{\"calendar\":null"));
    // A file that cannot be written answers the system's error number.
    const std::string nowhere = path("missing/calendar.txt");
    param_calendar_file = nowhere.c_str();
    const std::string refused = ",\"error\":{\"code\":" + std::to_string(ENOENT) + ",";
    EXPECT_EQ(refused, answer(root, "system_set_calendar", "{\"calendar\":\"" + two + "\"}")
                           .substr(0, refused.size()));
    EXPECT_TRUE(journal().empty());
}

// Stored bytes that are not UTF-8 would make the answer an invalid text frame: they go as Base64
// with the mark of a document read the same way; UTF-8 beyond ASCII goes as text.
TEST_F(ApiSysTest, CalendarThatIsNotUtf8GoesAsBase64) {
    ns_rpc_connection *root = session_of("root");
    const std::string calendar = path("calendar.txt");
    param_calendar_file = calendar.c_str();
    param_sync_calendar_enabled = 0;
    const std::string kEAcute = "\xc3\xa9";  // U+00E9 in UTF-8
    const struct {
        std::string bytes, want;
    } cases[] = {
        {"\xff\xfe" + std::string(94, 'F'), R"({"format":"base64","calendar":"//5GRkZG)"},
        {"FF\xc3", R"({"format":"base64","calendar":"RkbD")"},
        {kEAcute + "F", "{\"calendar\":\"" + kEAcute + "F\""},
    };
    for (const auto &c : cases) {
        dir_.write_file("calendar.txt", c.bytes);
        const std::string got = answer(root, "system_get_calendar");
        EXPECT_EQ(0u, got.find(",\"result\":" + c.want)) << got;
    }
}

// Front-end folders are listed without hidden entries and never outside the HTML folder; a
// schedule text is checked as the scheduler would.
TEST_F(ApiSysTest, HtmlFilesAndCronCheck) {
    ns_rpc_connection *nobody = client();
    const std::string html = path("html");
    param_html_dir = html.c_str();
    std::filesystem::create_directories(path("html/pages/sub"));
    dir_.write_file("html/pages/a.txt", "abc");
    dir_.write_file("html/pages/.hidden", "x");
    dir_.write_file("html/secret.txt", "x");
    const std::string got = answer(nobody, "system_html_files", "{\"folder\":\"pages\"}");
    const bool file_first = got.find("a.txt") < got.find("sub");
    const std::string file = "{\"name\":\"a.txt\",\"size\":3,\"type\":\"file\"}";
    const std::string dir = "{\"name\":\"sub\",\"type\":\"dir\"}";
    EXPECT_EQ("[{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"result\":[" +
                  (file_first ? file + "," + dir : dir + "," + file) + "]}]",
              got);
    for (const char *folder : {"\"../html\"", "\"pages/../..\"", "null"})
        EXPECT_EQ(err(SERVER_ERROR_OPERATION_FAILED),
                  answer(nobody, "system_html_files", std::string("{\"folder\":") + folder + "}"))
            << folder;
    EXPECT_EQ(",\"result\":[]", answer(nobody, "system_html_files", "{\"folder\":\"none\"}"));

    ns_rpc_connection *bob = session_of("bob");
    EXPECT_EQ(",\"result\":0", answer(bob, "system_check_cron", "{\"cron\":\"not a schedule\"}"));
    const auto due = [&](const char *text) {
        const std::string a =
            answer(bob, "system_check_cron", std::string("{\"cron\":\"") + text + "\"}");
        return a.rfind(",\"result\":", 0) == 0 ? std::stoll(a.substr(10)) : -1;
    };
    const int64_t midnight = due("0 0 0 * * *");
    EXPECT_GT(midnight, int64_t(time_ms()));
    EXPECT_EQ(0, midnight % 1000);
    EXPECT_GT(due("5000"), 0);
}

// The reboot request only raises the flag the periodic pass reads, once an administrator asks.
TEST_F(ApiSysTest, RebootRequest) {
    EXPECT_EQ(OK, answer(session_of("root"), "system_reboot"));
    EXPECT_EQ(1, reboot);
    EXPECT_EQ(journal(), (std::vector<std::string>{"1004 {"}));
}

// The flood guard's addresses: the administrator's entry comes before the guard's own, an
// address already in the asked state or a non-array "ip" changes nothing, and the "ddos" table
// reaches administrators only: at once when they subscribe, and again at each change.
TEST_F(ApiSysTest, FloodGuard) {
    const std::string db = path("ddos.kvdb");
    ns_ddos_param_db_file = db.c_str();
    init_ddos();
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *bob = session_of("bob");
    const auto subscribe = [&](ns_rpc_connection *peer) {
        std::string seen = exchange(
            peer, {request("s", "subscribe", "{\"event\":\"ddos\",\"id\":\"1\",\"options\":{}}")});
        wait([&] {
            return seen.find("\"event\":\"ddos\"") != std::string::npos ||
                   (seen += inbox(peer), false);
        });
        return seen;
    };
    EXPECT_NE(subscribe(bob).find("\"close\":true,\"error\":{\"code\":5003"), std::string::npos);
    EXPECT_NE(subscribe(client()).find("\"close\":true,\"error\":{\"code\":5003"),
              std::string::npos);
    const std::string keys =
        "\"keys\":[\"ip\",\"authorized\",\"blocked\",\"deleted\",\"accepted\",\"accepts\","
        "\"recv\",\"sent\",\"http_req\",\"http_res\",\"ws_inc\",\"ws_out\"]";
    EXPECT_NE(subscribe(root).find("\"data\":{" + keys + ",\"rows\":[]}"), std::string::npos);

    EXPECT_EQ(OK, answer(root, "ddos_block", "{\"ip\":[\"10.9.8.7\"]}"));
    EXPECT_EQ(OK, answer(root, "ddos_block", "{\"ip\":[\"10.9.8.7\",5]}"));
    EXPECT_EQ(OK, answer(root, "ddos_unblock", "{\"ip\":\"10.9.8.7\"}"));
    uint32_t count = 0;
    ns_ddos_ip **recs = ns_ddos_get_list(&count);
    ASSERT_EQ(1u, count);
    const uint64_t ends = uint64_t(recs[0]->blocked_since) + param_ddos_block_time;
    ASSERT_NE(0u, recs[0]->blocked_since);
    EXPECT_EQ(journal(), (std::vector<std::string>{
                             "2014 {\"data\":\"[\\\"10.9.8.7\\\"]\",",
                             "1010 {",
                             "2014 {\"data\":\"[\\\"10.9.8.7\\\",5]\",",
                             "2015 {\"data\":\"\\\"10.9.8.7\\\"\",",
                         }));
    // A second administrator gets the whole table at once, the block's end in its row.
    const std::string row = "[\"10.9.8.7\",0," + std::to_string(ends) + ",0,0,0,0,0,0,0,0,0]";
    EXPECT_NE(subscribe(session_of("root")).find("\"data\":{" + keys + ",\"rows\":[" + row + "]}"),
              std::string::npos);

    EXPECT_EQ(OK, answer(root, "ddos_unblock", "{\"ip\":[\"10.9.8.7\"]}"));
    // The forced pass after the answer drops the record, and the subscriber hears of it.
    std::string seen = exchange(root, {request("f", "ddos_forget", "{\"ip\":[\"10.9.8.7\"]}")});
    EXPECT_NE(seen.find("\"id\":\"f\",\"result\":true"), std::string::npos) << seen;
    EXPECT_TRUE(wait([&] {
        seen += inbox(root);
        return seen.find("\"rows\":[[\"10.9.8.7\",0,0,1,") != std::string::npos;
    })) << seen;
    EXPECT_EQ(journal(), (std::vector<std::string>{
                             "2015 {\"data\":\"[\\\"10.9.8.7\\\"]\",",
                             "1011 {",
                             "1009 {\"data\":\"[\\\"10.9.8.7\\\"]\",",
                         }));
    ns_ddos_get_list(&count);
    EXPECT_EQ(0u, count);

    // The watch ends with the administrator: one that logs out and one that another demotes are
    // closed with the change, and the next table reaches only the administrator still watching.
    usertest::make_user("boss", "boss-pass1", USER_F_ADMIN);
    ns_rpc_connection *leaving = session_of("root");
    ns_rpc_connection *boss = session_of("boss");
    for (ns_rpc_connection *peer : {leaving, boss})
        EXPECT_NE(subscribe(peer).find("\"data\":{" + keys), std::string::npos);
    const std::string closed =
        "\"event\":\"ddos\",\"id\":\"1\",\"close\":true,\"error\":{\"code\":5003";
    seen = exchange(leaving, {request("o", "user_logout")});
    EXPECT_NE(seen.find(closed), std::string::npos) << seen;
    seen =
        exchange(root, {request("d", "user_save", R"({"cur_login":"boss","new_login":"boss"})")});
    EXPECT_NE(seen.find("\"id\":\"d\",\"result\":true"), std::string::npos) << seen;
    seen.clear();
    EXPECT_TRUE(wait([&] { return (seen += inbox(boss)).find(closed) != std::string::npos; }))
        << seen;
    update_ddos_subs(nullptr, nullptr, 0);
    seen.clear();
    EXPECT_TRUE(wait(
        [&] { return (seen += inbox(root)).find("\"event\":\"ddos\"") != std::string::npos; }));
    for (ns_rpc_connection *peer : {leaving, boss}) {
        seen = inbox(peer);
        EXPECT_EQ(seen.find("\"event\":\"ddos\""), std::string::npos) << seen;
    }
    free_ddos();
    ns_ddos_param_db_file = nullptr;
}

}  // namespace

// The statistics polling against stand-in siblings over real links, and the calendar download
// against a stand-in calendar web service over TLS, with certificates made by openssl for each
// test. Both clocks the routines read are driven.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "child.h"
#include "errors.h"
#include "init.h"
#include "log_lines.h"
#include "ns_http.h"
#include "ns_rpc_fixture.h"
#include "param.h"
#include "routine.h"
#include "service.h"
#include "time_.h"

namespace {

using rpctest::Sibling;

// The monotonic clock counts from the machine's start; the routines' timers start at 0.
uint64_t mono_now = 0;
uint64_t wall_now = 1700000000000;

class StatTest : public rpctest::RpcTest {
   protected:
    void SetUp() override {
        RpcTest::SetUp();
        routine_clock_mono = [] { return mono_now; };
        routine_clock_wall = [] { return wall_now; };
        errors_logger = log_.handle();
        param_log_app = 1;
    }
    void TearDown() override {
        srv_supervisor = srv_core = srv_drv_gateway = nullptr;
        RpcTest::TearDown();
        routine_clock_mono = time_clock;
        routine_clock_wall = time_ms;
        errors_logger = nullptr;
        param_log_app = 0;
        param_stat_polling_interval = 1000;
    }

    // A stand-in sibling listening on its own socket, linked, as the entry of a service; its
    // connected flag as the skeleton would keep it.
    ns_rpc_connection *sibling(const char *name, service_entry **slot, bool connected) {
        const std::string sock = std::string(name) + ".sock";
        Sibling &s =
            siblings_.emplace_back(std::vector<std::string>{"--listen", path(sock.c_str())});
        ns_rpc_connection *rpc = connect_to(s, sock.c_str(), &link());
        service_entry &e = entries_.emplace_back();
        e.name = const_cast<char *>(name);
        e.link = rpc;
        e.connected = connected ? 1 : 0;
        *slot = &e;
        return rpc;
    }
    void script(ns_rpc_connection *rpc, const char *method, const std::string &result) {
        const std::string params =
            std::string("{\"method\":\"") + method + "\",\"result\":" + result + "}";
        EXPECT_EQ("true", answered(rpc, "script", params.c_str())->result);
    }
    // The methods the stand-in was asked since the last look.
    std::vector<std::string> asked(ns_rpc_connection *rpc) {
        const std::string list = answered(rpc, "requests")->result;
        std::vector<std::string> out;
        for (size_t at = 0; (at = list.find("\\\"method\\\":\\\"", at)) != std::string::npos;) {
            at += 13;
            out.push_back(list.substr(at, list.find('\\', at) - at));
        }
        return out;
    }

    test::LogLines log_;
    std::deque<Sibling> siblings_;
    std::deque<service_entry> entries_;
};

// ---- Calendar download ----

// A certificate authority of the test, a site certificate it signs for "localhost" only, and a
// self-signed one for the same name that nothing vouches for.
struct Certificates {
    std::string ca, site, site_key, stranger, stranger_key;
    bool made = false;
    explicit Certificates(const test::TempDir &dir) {
        ca = dir.file("ca.pem");
        site = dir.file("site.pem");
        site_key = dir.file("site.key");
        stranger = dir.file("stranger.pem");
        stranger_key = dir.file("stranger.key");
        dir.write_file("ext.cnf", "subjectAltName=DNS:localhost\n");
        const std::vector<std::string> key{"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
        auto req = [&](std::vector<std::string> args) {
            std::vector<std::string> all{"openssl", "req"};
            all.insert(all.end(), key.begin(), key.end());
            all.insert(all.end(), args.begin(), args.end());
            const auto r = test::run(all);
            EXPECT_EQ(0, r.first) << r.second;
            return r.first == 0;
        };
        made = req({"-x509", "-keyout", dir.file("ca.key"), "-out", ca, "-subj", "/CN=Test CA",
                    "-days", "2"}) &&
               req({"-keyout", site_key, "-out", dir.file("site.csr"), "-subj", "/CN=localhost"}) &&
               req({"-x509", "-keyout", stranger_key, "-out", stranger, "-subj", "/CN=localhost",
                    "-days", "2", "-addext", "subjectAltName=DNS:localhost"});
        if (!made) return;
        const auto sign = test::run({"openssl", "x509", "-req", "-in", dir.file("site.csr"), "-CA",
                                     ca, "-CAkey", dir.file("ca.key"), "-CAcreateserial", "-out",
                                     site, "-days", "2", "-extfile", dir.file("ext.cnf")});
        EXPECT_EQ(0, sign.first) << sign.second;
        made = sign.first == 0;
    }
};

constexpr uint64_t kDay = 86400000;
const std::string kOld(96, 'A');
const std::string kNew = std::string(96, 'B') + std::string(96, 'C');

class CalendarTest : public StatTest {
   protected:
    void SetUp() override {
        StatTest::SetUp();
        calendar_ = path("calendar.txt");
        dir_.write_file("calendar.txt", kOld);
        param_calendar_file = calendar_.c_str();
        param_sync_calendar_enabled = 1;
        param_sync_calendar_apikey = "calendar-key-1234567";
        reply(200, "{}");
    }
    void TearDown() override {
        ns_param_ssl_root_file = nullptr;
        param_calendar_file = "../../data/calendar/calendar.txt";
        param_sync_calendar_url = "https://calendar.quorduvoze.com";
        param_sync_calendar_apikey = nullptr;
        StatTest::TearDown();
    }

    // The calendar service's next answers.
    void reply(int status, const std::string &body) {
        std::string quoted;
        for (char c : body) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        dir_.write_file("reply.json",
                        "{\"status\":" + std::to_string(status) + ",\"body\":\"" + quoted + "\"}");
    }
    // A stand-in calendar service with the certificate and key; its port, 0 when it did not start.
    uint16_t service(const std::string &cert, const std::string &key) {
        Sibling &s = siblings_.emplace_back(std::vector<std::string>{
            "--calendar", "0", "--cert", cert, "--key", key, "--reply", path("reply.json")});
        return s.ready() ? s.port() : 0;
    }
    // A day later on the monotonic clock: the routine runs; whether its answer was handled.
    bool download() {
        log_.clear();
        mono_now += kDay;
        sync_calendar_routine();
        return wait(
            [&] { return log_.text().find("response sync calendar") != std::string::npos; });
    }
    std::string calendar() const { return dir_.read_file("calendar.txt"); }

    std::string calendar_;
};

// The timer starts at 0 and the monotonic clock at the machine's start: on a machine up one hour
// the first request waits 23 more hours, and then comes once a day.
TEST_F(CalendarTest, FirstDownloadAfterADayOfUptime) {
    param_sync_calendar_url = "http://127.0.0.1:1";
    mono_now = 3600000;
    sync_calendar_last_time = 0;
    for (uint64_t at : {uint64_t{3600000}, kDay - 1}) {
        mono_now = at;
        sync_calendar_routine();
        EXPECT_EQ(0u, sync_calendar_last_time) << at;
    }
    const auto answered = [&] {
        return wait(
            [&] { return log_.text().find("response sync calendar error") != std::string::npos; });
    };
    mono_now = kDay;
    wall_now = 1700000123000;
    sync_calendar_routine();
    EXPECT_EQ(1700000123u, sync_calendar_last_time);
    EXPECT_TRUE(answered());
    log_.clear();
    wall_now = 1700000999000;
    mono_now = 2 * kDay - 1;
    sync_calendar_routine();
    EXPECT_EQ(1700000123u, sync_calendar_last_time);
    param_sync_calendar_enabled = 0;
    mono_now = 3 * kDay;
    sync_calendar_routine();
    EXPECT_EQ(1700000123u, sync_calendar_last_time);
    param_sync_calendar_enabled = 1;
    sync_calendar_routine();
    EXPECT_EQ(1700000999u, sync_calendar_last_time);
    EXPECT_TRUE(answered());
}

// Over a verified TLS link: the key travels in the query and never shows in the log; a new
// calendar replaces the file, the same one leaves it untouched; a refusal keeps the file and
// leaves a code that is never 0.
TEST_F(CalendarTest, AnswersOfTheCalendarService) {
    const Certificates certs(dir_);
    ASSERT_TRUE(certs.made);
    ns_param_ssl_root_file = certs.ca.c_str();
    const uint16_t port = service(certs.site, certs.site_key);
    ASSERT_NE(0, port);
    const std::string url = "https://localhost:" + std::to_string(port);
    param_sync_calendar_url = url.c_str();

    reply(200, "{\"calendar\":\"" + kNew + "\"}");
    sync_calendar_last_error = 9999;
    ASSERT_TRUE(download());
    EXPECT_EQ(0, sync_calendar_last_error);
    EXPECT_EQ(kNew, calendar());
    EXPECT_EQ("get /api/system_get_calendar?quor_apikey=calendar-key-1234567",
              siblings_.back().line().value_or(""));
    EXPECT_NE(log_.text().find("request sync calendar: " + url +
                               "/api/system_get_calendar?quor_apikey=<apikey>"),
              std::string::npos)
        << log_.text();
    EXPECT_NE(log_.text().find("response sync calendar: {\"calendar\":\"BBBB"), std::string::npos);
    EXPECT_EQ(log_.text().find("calendar-key-1234567"), std::string::npos) << log_.text();

    // The same calendar again: the file is not written (a replacement would be a new file).
    struct stat before {};
    ASSERT_EQ(0, stat(calendar_.c_str(), &before));
    sync_calendar_last_error = 9999;
    ASSERT_TRUE(download());
    struct stat after {};
    ASSERT_EQ(0, stat(calendar_.c_str(), &after));
    EXPECT_EQ(0, sync_calendar_last_error);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    struct Case {
        int status;
        std::string body;
        uint16_t error;
        const char *logged;
    };
    const Case kRefusals[] = {
        {400, "{\"code\":4107,\"message\":\"unknown key\"}", 4107, "error: unknown key"},
        {400, "key?", NS_HTTP_ERROR_RESPONSE, "error: server respond with code 400"},
        {400, "{\"message\":\"no code\"}", NS_HTTP_ERROR_RESPONSE, "respond with code 400"},
        {500, "{\"calendar\":\"" + std::string(96, 'D') + "\"}", NS_HTTP_ERROR_RESPONSE,
         "error: server respond with code 500"},
    };
    for (const Case &c : kRefusals) {
        SCOPED_TRACE(c.body);
        reply(c.status, c.body);
        sync_calendar_last_error = 0;
        ASSERT_TRUE(download());
        EXPECT_EQ(c.error, sync_calendar_last_error);
        EXPECT_NE(log_.text().find(c.logged), std::string::npos) << log_.text();
        EXPECT_EQ(kNew, calendar());
    }
}

// A certificate for another name, or one nothing vouches for, fails the download before any
// request is made, and the old calendar stays.
TEST_F(CalendarTest, PeerMustBeVerified) {
    const Certificates certs(dir_);
    ASSERT_TRUE(certs.made);
    ns_param_ssl_root_file = certs.ca.c_str();
    reply(200, "{\"calendar\":\"" + kNew + "\"}");
    const uint16_t site = service(certs.site, certs.site_key);
    const uint16_t stranger = service(certs.stranger, certs.stranger_key);
    ASSERT_NE(0, site);
    ASSERT_NE(0, stranger);
    for (const std::string &url : {"https://127.0.0.1:" + std::to_string(site),
                                   "https://localhost:" + std::to_string(stranger)}) {
        SCOPED_TRACE(url);
        param_sync_calendar_url = url.c_str();
        sync_calendar_last_error = 0;
        ASSERT_TRUE(download());
        EXPECT_NE(0, sync_calendar_last_error);
        EXPECT_NE(log_.text().find("response sync calendar error: "), std::string::npos);
        EXPECT_EQ(kOld, calendar());
    }
    // The same service under its own name is taken: the refusals above were the checks'.
    const std::string good = "https://localhost:" + std::to_string(site);
    param_sync_calendar_url = good.c_str();
    ASSERT_TRUE(download());
    EXPECT_EQ(0, sync_calendar_last_error);
    EXPECT_EQ(kNew, calendar());
}

// ---- Statistics polling ----

// Only connected siblings are asked, at most once per interval; the core's and the gateway's
// rates come from two answers, the gateway's only within one run of the service.
TEST_F(StatTest, PollsConnectedSiblingsAndTakesRates) {
    param_stat_polling_interval = 1000;
    ns_rpc_connection *core = sibling("core", &srv_core, true);
    ns_rpc_connection *gateway = sibling("drv_gateway", &srv_drv_gateway, true);
    ns_rpc_connection *supervisor = sibling("supervisor", &srv_supervisor, false);
    script(core, "info", "{\"vars\":12,\"changes\":1000}");
    script(gateway, "driver_stat",
           "{\"startup_time\":5,\"incoming_traffic\":100,\"outgoing_traffic\":10}");
    mono_now += 1000000;
    stat_routine();
    ASSERT_TRUE(wait([] { return stat_core_changes == 1000; }));
    EXPECT_EQ(12, stat_core_vars);
    EXPECT_EQ((std::vector<std::string>{"info"}), asked(core));
    EXPECT_EQ((std::vector<std::string>{"driver_stat"}), asked(gateway));
    EXPECT_TRUE(asked(supervisor).empty());

    // Within the interval nobody is asked.
    mono_now += 999;
    stat_routine();
    EXPECT_TRUE(asked(core).empty());

    script(core, "info", "{\"vars\":12,\"changes\":3000}");
    script(gateway, "driver_stat",
           "{\"startup_time\":5,\"incoming_traffic\":500,\"outgoing_traffic\":30}");
    mono_now += 1001;  // two seconds after the first answers
    stat_routine();
    ASSERT_TRUE(wait([] { return stat_core_changes == 3000; }));
    EXPECT_DOUBLE_EQ(1000.0, stat_signals_per_second);
    ASSERT_TRUE(wait([] { return stat_gateway_incoming_traffic == 400; }));
    EXPECT_EQ(20, stat_gateway_outgoing_traffic);
    EXPECT_DOUBLE_EQ(200.0, stat_gateway_incoming_traffic_per_second);
    EXPECT_DOUBLE_EQ(10.0, stat_gateway_outgoing_traffic_per_second);
    EXPECT_EQ((std::vector<std::string>{"driver_stat"}), asked(gateway));

    // A restarted gateway service only sets the new baseline; an error answer changes nothing
    // (the supervisor, now up, knows no "info"). Each link answers in order, so once the
    // stand-in has told what it was asked, its answer to the poll has been handled.
    script(gateway, "driver_stat",
           "{\"startup_time\":9,\"incoming_traffic\":50,\"outgoing_traffic\":5}");
    srv_supervisor->connected = 1;
    stat_supervisor_app_count = 77;
    mono_now += 1000;
    stat_routine();
    EXPECT_EQ((std::vector<std::string>{"info"}), asked(supervisor));
    EXPECT_EQ(77, stat_supervisor_app_count);
    EXPECT_EQ((std::vector<std::string>{"driver_stat"}), asked(gateway));
    EXPECT_EQ(400, stat_gateway_incoming_traffic);
    EXPECT_EQ(20, stat_gateway_outgoing_traffic);
    EXPECT_DOUBLE_EQ(200.0, stat_gateway_incoming_traffic_per_second);
    script(gateway, "driver_stat",
           "{\"startup_time\":9,\"incoming_traffic\":150,\"outgoing_traffic\":5}");
    mono_now += 1000;
    stat_routine();
    ASSERT_TRUE(wait([] { return stat_gateway_incoming_traffic == 500; }));
    EXPECT_DOUBLE_EQ(100.0, stat_gateway_incoming_traffic_per_second);
    EXPECT_DOUBLE_EQ(0.0, stat_gateway_outgoing_traffic_per_second);
    EXPECT_EQ(3000, stat_core_changes);
}

}  // namespace

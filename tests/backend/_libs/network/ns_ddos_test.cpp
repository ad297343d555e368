#include "ns_ddos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns_ddos_record.h"
#include "ns_fixture.h"
#include "ns_http.h"
#include "time_.h"
#include "tmpdir.h"

namespace {

using nstest::NsTest;
using nstest::Recorder;

std::vector<std::string> logs;
std::vector<std::pair<std::string, int>> blocks;
std::vector<std::pair<std::string, uint8_t>> changed;

// A blocking client on loopback from the given source address (any of 127.0.0.0/8).
int client_from(const char *source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool logged(const std::string &text) {
    for (const auto &l : logs)
        if (l == "[---------] " + text) return true;
    return false;
}

class DdosTest : public NsTest {
   protected:
    void SetUp() override {
        NsTest::SetUp();
        logs.clear();
        blocks.clear();
        changed.clear();
        ns_ddos_on_log = [](const char *t) { logs.emplace_back(t); };
        ns_ddos_on_block = [](ns_ddos_ip *r, int b) { blocks.emplace_back(r->ip, b); };
        ns_ddos_on_change = [](ns_ddos_ip **recs, uint32_t n) {
            for (uint32_t i = 0; i < n; i++) changed.emplace_back(recs[i]->ip, recs[i]->flags);
        };
        db_path_ = tmp_.file("ddos.kvdb");
        ns_ddos_param_db_file = db_path_.c_str();
        ASSERT_EQ(0, ns_ddos_init());
    }
    void TearDown() override {
        ns_ddos_free();
        ns_ddos_param_enabled = 1;
        ns_ddos_param_period = 10;
        ns_ddos_param_block_time = 3600;
        ns_ddos_param_max_ip_active_connection = 0;
        ns_ddos_param_max_ip_connections_per_period = 0;
        ns_ddos_param_max_ip_recv_per_period = 0;
        ns_ddos_param_max_ip_sent_per_period = 0;
        ns_ddos_param_max_new_connections_per_period = 0;
        ns_ddos_param_db_file = nullptr;
        ns_ddos_on_log = nullptr;
        ns_ddos_on_block = nullptr;
        ns_ddos_on_change = nullptr;
        time_reset_correction();
        NsTest::TearDown();
    }

    // The next decision pass, one second of the layer's clock later.
    static void second() {
        ns_clock_offset += 1000;
        ns_ddos_routine(0);
    }
    static ns_ddos_ip *record(const std::string &ip) { return nstest::ddos_record(ip); }
    // Moves the corrected wall clock, which the block times are counted in.
    static void wall_forward(uint64_t seconds) { time_correct(int64_t(seconds) * 1000); }

    // Keeps the limits away from the many accepts of unrelated tests' total-block checks.
    static void no_total_block() { ns_ddos_param_max_new_connections_per_period = 1000000; }

    test::TempDir tmp_;
    test::WorkingDir cwd_{tmp_.path()};
    std::string db_path_;
};

TEST_F(DdosTest, SteadyAcceptsApproachTheirRatePerPeriod) {
    no_total_block();
    for (int s = 0; s < 120; s++) {
        for (int i = 0; i < 5; i++) ns_ddos_cb_accept("10.0.0.1");
        second();
    }
    ASSERT_NE(nullptr, record("10.0.0.1"));
    EXPECT_NEAR(50.0, record("10.0.0.1")->accepts.rate, 0.01);
}

TEST_F(DdosTest, RatesDecayWithinThePeriodAndNeverTurnNegative) {
    no_total_block();
    // Elapsed time since the last computation -> the rate of 10 accepts read then.
    const struct {
        int64_t gap_ms;
        double rate;
    } cases[] = {
        {0, 20.0},       // a forced pass at once: nothing decays
        {5000, 15.0},    // half a period: half of the old rate stays
        {10000, 10.0},   // a whole period: only the new count
        {500000, 10.0},  // far beyond the period: still the count, never below it
    };
    for (const auto &c : cases) {
        ns_ddos_free();
        ASSERT_EQ(0, ns_ddos_init());
        for (int i = 0; i < 10; i++) ns_ddos_cb_accept("10.0.0.1");
        ns_ddos_routine(1);  // the record's first rate: 10
        for (int i = 0; i < 10; i++) ns_ddos_cb_accept("10.0.0.1");
        ns_clock_offset += c.gap_ms;
        ns_ddos_routine(1);
        ns_ddos_ip *r = record("10.0.0.1");
        ASSERT_NE(nullptr, r) << c.gap_ms;
        EXPECT_DOUBLE_EQ(c.rate, r->accepts.rate) << c.gap_ms;
    }
}

// Connections of one address over the limit: at the next pass the address is blocked, its
// connections are closed and new ones refused, while another address is still served; after the
// block time it is let in again. Masking of client addresses must not hide it from the guard.
class DdosBlockTest : public DdosTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DdosBlockTest, TooManyConnectionsBlockTheAddressForTheBlockTime) {
    no_total_block();
    ns_param_ip_obfuscate = GetParam();
    ns_ddos_param_max_ip_active_connection = 2;
    Recorder rec;
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, nstest::record_event, &rec));
    ASSERT_NE(0, port);
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(client_from("127.0.0.1", port));
        ASSERT_GE(clients.back(), 0);
    }
    ASSERT_TRUE(pump([&] { return rec.accepted.size() == 3; }));
    ASSERT_EQ(3u, record("127.0.0.1")->active);

    second();
    EXPECT_TRUE(logged("127.0.0.1 blocked"));
    EXPECT_TRUE(logged("127.0.0.1 block reason: max_ip_active_connection exceeded (3 > 2)"));
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"127.0.0.1", 1}}), blocks);
    for (ns_connection *c : rec.accepted) EXPECT_NE(0u, c->flags & NS_F_CLOSED);
    EXPECT_EQ(0u, record("127.0.0.1")->active);

    // Refused at accept: the client sees the hang-up and no record is made.
    const int refused = client_from("127.0.0.1", port);
    const int other = client_from("127.0.0.2", port);
    ASSERT_GE(refused, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(pump([&] { return rec.accepted.size() == 4; }));
    EXPECT_EQ(0u, rec.accepted.back()->flags & NS_F_CLOSED);
    char c;
    EXPECT_EQ(0, read(refused, &c, 1));

    blocks.clear();
    changed.clear();
    wall_forward(ns_ddos_param_block_time + 2);
    second();
    EXPECT_TRUE(logged("127.0.0.1 unblocked"));
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"127.0.0.1", 0}}), blocks);
    bool reported = false;
    for (const auto &ch : changed) reported |= ch.first == "127.0.0.1";
    EXPECT_TRUE(reported);
    EXPECT_EQ(0, ns_ddos_cb_accept("127.0.0.1"));
    for (int fd : clients) close(fd);
    close(refused);
    close(other);
}

INSTANTIATE_TEST_SUITE_P(Masking, DdosBlockTest, ::testing::Values(0u, 0x01020304u));

TEST_F(DdosTest, TrafficOverTheLimitsBlocksWithTheirReasons) {
    no_total_block();
    ns_ddos_param_max_ip_recv_per_period = 100;
    ns_ddos_param_max_ip_sent_per_period = 100;
    Recorder rec;
    auto p = tcp_pair(&rec);
    ASSERT_NE(nullptr, p.server);
    const std::string big(300, 'x');
    ASSERT_EQ(ssize_t(big.size()), write(p.client, big.data(), big.size()));
    ASSERT_TRUE(pump([&] { return rec.data.size() == big.size(); }));
    ns_send(p.server, big.data(), int64_t(big.size()));
    second();
    EXPECT_TRUE(logged("127.0.0.1 block reason: max_ip_recv_per_period exceeded (300 > 100)"));
    EXPECT_TRUE(logged("127.0.0.1 block reason: max_ip_sent_per_period exceeded (300 > 100)"));
    EXPECT_NE(0u, p.server->flags & NS_F_CLOSED);
    close(p.client);
}

TEST_F(DdosTest, HttpRequestsAnswersAndWebSocketFramesAreCountedPerAddress) {
    no_total_block();
    ns_http_param_root_dir = nullptr;
    ns_param_poll_interval = 0;  // every turn a pass, none waits: the answer comes in a few
    ASSERT_EQ(0, ns_http_init());
    ns_ddos_free();  // the HTTP hooks are installed over a started HTTP layer
    ASSERT_EQ(0, ns_ddos_init());
    const uint16_t port = nstest::port_of(ns_http_listen(
        0, 0,
        [](ns_http_conn *, int event, void *data, void *) {
            if (event == NS_HTTP_EV_REQUEST)
                ns_http_respond_code(static_cast<http_request *>(data), 204, nullptr);
            return 0;
        },
        nullptr));
    ASSERT_NE(0, port);
    // Adds what fd delivers to into, turn after turn, until end is in it.
    const auto read_until = [&](int fd, std::string &into, const char *end) {
        return pump([&] {
            into += nstest::drain(fd);
            return into.find(end) != std::string::npos;
        });
    };
    const int fd = client_from("127.0.0.3", port);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(ssize_t(req.size()), write(fd, req.data(), req.size()));
    nstest::set_nonblocking(fd);
    std::string answer;
    ASSERT_TRUE(read_until(fd, answer, "\r\n\r\n"));
    ns_ddos_ip *r = record("127.0.0.3");
    ASSERT_NE(nullptr, r);
    EXPECT_GE(r->http_requests.count, 1u);
    EXPECT_EQ(1u, r->http_responses.count);
    EXPECT_EQ(req.size(), r->received.count);
    EXPECT_EQ(answer.size(), r->sent.count);
    close(fd);

    // WebSocket frames both ways: a masked soft ping in, the layer's soft pong out.
    const int ws = client_from("127.0.0.4", port);
    ASSERT_GE(ws, 0);
    const std::string up =
        "GET /live HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const std::string ping("\x81\x84\x00\x00\x00\x00PING", 10);
    ASSERT_EQ(ssize_t(up.size()), write(ws, up.data(), up.size()));
    nstest::set_nonblocking(ws);
    std::string got;
    ASSERT_TRUE(read_until(ws, got, "\r\n\r\n"));
    ASSERT_EQ(0u, got.find("HTTP/1.1 101"));
    ASSERT_EQ(ssize_t(ping.size()), write(ws, ping.data(), ping.size()));
    ASSERT_TRUE(read_until(ws, got, "PONG"));
    r = record("127.0.0.4");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1u, r->ws_frames_in.count);
    EXPECT_EQ(1u, r->ws_frames_out.count);
    close(ws);
    ns_http_free();
    ns_http_param_root_dir = "html";
}

TEST_F(DdosTest, BlockedAndAuthorizedStatesSurviveARestart) {
    ns_ddos_set_blocked("10.0.0.1", 1);
    ns_ddos_set_authorized("10.0.0.2", 1);
    ns_ddos_free();
    ASSERT_EQ(0, ns_ddos_init());
    EXPECT_EQ(nullptr, record("10.0.0.1"));
    EXPECT_EQ(-1, ns_ddos_cb_accept("10.0.0.1"));
    EXPECT_NE(0u, record("10.0.0.1")->blocked_since);
    EXPECT_EQ(0, ns_ddos_cb_accept("10.0.0.2"));
    EXPECT_NE(0u, record("10.0.0.2")->authorized_since);

    // Forgetting deletes the stored state: the next life starts clean.
    ns_ddos_forget("10.0.0.1");
    ns_ddos_routine(1);
    EXPECT_EQ(nullptr, record("10.0.0.1"));
    ns_ddos_free();
    ASSERT_EQ(0, ns_ddos_init());
    ns_ddos_set_authorized("10.0.0.3", 0);  // creates a record without changing it
    EXPECT_EQ(0, ns_ddos_cb_accept("10.0.0.1"));
}

TEST_F(DdosTest, AuthorizedAddressIsSparedButCounted) {
    ns_ddos_param_max_ip_active_connection = 1;
    ns_ddos_param_max_ip_connections_per_period = 1;
    ns_ddos_set_authorized("10.0.0.1", 1);
    EXPECT_TRUE(logged("10.0.0.1 authorized"));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(0, ns_ddos_cb_accept("10.0.0.1"));
        ns_ddos_cb_accepted("10.0.0.1");
    }
    ns_ddos_set_blocked("10.0.0.1", 1);
    second();
    ns_ddos_ip *r = record("10.0.0.1");
    EXPECT_EQ(0u, r->blocked_since);
    EXPECT_DOUBLE_EQ(5.0, r->accepts.rate);
    EXPECT_TRUE(blocks.empty());
    // Authorized accepts do not feed the total block either (its limit 0 means "any accept").
    EXPECT_FALSE(logged("total block enabled: max_new_connections_per_period exceeded (5 > 0)"));
}

TEST_F(DdosTest, AddressAuthorizedAfterItsBlockStaysBlocked) {
    no_total_block();
    ns_ddos_set_blocked("10.0.0.1", 1);
    ns_ddos_set_authorized("10.0.0.1", 1);
    EXPECT_EQ(-1, ns_ddos_cb_accept("10.0.0.1"));
    wall_forward(ns_ddos_param_block_time + 2);
    second();
    ns_ddos_set_blocked("10.0.0.1", 0);
    EXPECT_EQ(-1, ns_ddos_cb_accept("10.0.0.1"));
    ns_ddos_forget("10.0.0.1");
    ns_ddos_routine(1);
    EXPECT_EQ(0, ns_ddos_cb_accept("10.0.0.1"));
}

TEST_F(DdosTest, TotalBlockRefusesEveryUnauthorizedAddressForTheBlockTime) {
    ns_ddos_set_authorized("10.0.0.9", 1);
    EXPECT_EQ(0, ns_ddos_cb_accept("10.0.0.1"));
    second();
    EXPECT_TRUE(logged("total block enabled: max_new_connections_per_period exceeded (1 > 0)"));
    EXPECT_NE(0u, record("10.0.0.1")->blocked_since);
    EXPECT_EQ(-1, ns_ddos_cb_accept("10.0.0.2"));
    EXPECT_NE(0u, record("10.0.0.2")->blocked_since);
    EXPECT_EQ(0, ns_ddos_cb_accept("10.0.0.9"));

    ns_clock_offset += int64_t(ns_ddos_param_block_time) * 1000 + 1000;
    ns_ddos_routine(0);
    EXPECT_TRUE(logged("total block disabled"));
}

TEST_F(DdosTest, IdleAndForgottenRecordsAreReportedAndRemoved) {
    no_total_block();
    ns_ddos_cb_accept("10.0.0.1");
    ns_ddos_cb_accept("10.0.0.2");
    ns_ddos_forget("10.0.0.2");
    ns_ddos_forget("10.0.0.3");  // no record: nothing
    ns_ddos_forget(nullptr);
    ns_ddos_routine(1);
    EXPECT_TRUE(logged("10.0.0.2 forgotten"));
    EXPECT_TRUE(logged("10.0.0.2 deleted from monitoring"));
    EXPECT_FALSE(logged("10.0.0.3 forgotten"));
    EXPECT_EQ(nullptr, record("10.0.0.2"));
    ASSERT_NE(nullptr, record("10.0.0.1"));

    changed.clear();
    ns_clock_offset += int64_t(ns_ddos_param_block_time) * 1000;
    ns_ddos_routine(0);
    EXPECT_TRUE(logged("10.0.0.1 inactive"));
    EXPECT_EQ((std::vector<std::pair<std::string, uint8_t>>{{"10.0.0.1", NS_DDOS_F_REMOVE}}),
              changed);
    EXPECT_EQ(nullptr, record("10.0.0.1"));
}

// A record keeps its address in a field of 16 bytes: the longest dotted address and its NUL.
// Anything longer is no IPv4 address; whether it comes as traffic or as a program's call, it
// must neither get a record nor reach the store, where it would be written past its field.
TEST_F(DdosTest, AddressTextsLongerThanTheFieldAreIgnored) {
    no_total_block();
    const struct {
        const char *ip;
        bool kept;
    } cases[] = {
        {"255.255.255.255", true},     // 15 characters: the field's bound
        {"255.255.255.2555", false},   // 16: one past it
        {"1255.255.255.2555", false},  // 17
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        ns_ddos_cb_accept(c.ip);
        ns_ddos_set_blocked(c.ip, 1);
        EXPECT_EQ(c.kept, record(c.ip) != nullptr);
        EXPECT_EQ(c.kept ? -1 : 0, ns_ddos_cb_accept(c.ip));
    }
    uint32_t n = 0;
    ns_ddos_get_list(&n);
    EXPECT_EQ(1u, n);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"255.255.255.255", 1}}), blocks);
    // Only the address that fits was stored: a new life finds it blocked and nothing else.
    ns_ddos_free();
    ASSERT_EQ(0, ns_ddos_init());
    for (const auto &c : cases) EXPECT_EQ(c.kept ? -1 : 0, ns_ddos_cb_accept(c.ip)) << c.ip;
}

TEST_F(DdosTest, DisabledGuardCountsAndRefusesNothing) {
    ns_ddos_param_enabled = 0;
    for (int i = 0; i < 3; i++) EXPECT_EQ(0, ns_ddos_cb_accept("10.0.0.1"));
    ns_ddos_cb_accepted("10.0.0.1");
    ns_ddos_routine(1);
    uint32_t n = 7;
    EXPECT_EQ(nullptr, ns_ddos_get_list(&n));
    EXPECT_EQ(0u, n);
    ns_ddos_param_enabled = 1;
    EXPECT_EQ(nullptr, record("10.0.0.1"));
}

TEST_F(DdosTest, PeriodOfZeroIsRefused) {
    ns_ddos_free();
    ns_ddos_param_period = 0;
    EXPECT_EQ(EINVAL, ns_ddos_init());
    ns_ddos_param_period = 10;
    ASSERT_EQ(0, ns_ddos_init());
    // Set to 0 while running, it leaves rates without memory rather than undefined.
    no_total_block();
    ns_ddos_param_period = 0;
    for (int i = 0; i < 3; i++) ns_ddos_cb_accept("10.0.0.1");
    second();
    ASSERT_NE(nullptr, record("10.0.0.1"));
    EXPECT_EQ(3.0, record("10.0.0.1")->accepts.rate);
}

}  // namespace

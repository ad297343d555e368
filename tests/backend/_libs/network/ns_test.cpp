// Records, buffers, socket I/O and the small utilities of the network layer.
#include "ns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "err.h"
#include "ns_fixture.h"
#include "tmpdir.h"

namespace {

using nstest::lifecycle;
using nstest::NsTest;
using nstest::record_event;
using nstest::Recorder;

TEST(NsAddress, StrToIpTakesOnlyStrictDottedQuads) {
    struct Case {
        const char *in;
        uint32_t want;
    };
    const Case cases[] = {
        {"1.2.3.4", 0x01020304},
        {"127.0.0.1", 0x7F000001},
        {"localhost", 0x7F000001},
        {"255.255.255.255", ~0u},
        {"001.02.3.004", 0x01020304},
        {"1.2.3", 0},
        {"1..2.3", 0},
        {".1.2.3", 0},
        {"1.2.3.4.", 0},
        {"1.2.3.4.5", 0},
        {"256.1.1.1", 0},
        {"1.2.3.4a", 0},
        {" 1.2.3.4", 0},
        {"", 0},
        {"example.com", 0},
        {"4294967297.1.1.1", 0},
        {"Localhost", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.want, ns_strtoip(c.in));
    }
    EXPECT_EQ(0u, ns_strtoip(nullptr));
    char buf[16];
    EXPECT_STREQ("1.2.3.4", ns_iptostr_ex(buf, 0x01020304));
    EXPECT_EQ(ns_temp_buf, ns_iptostr(0xFF00007F));
    EXPECT_STREQ("255.0.0.127", ns_temp_buf);
}

TEST(NsByteOrder, NetworkOrderBytesReadAsTheirValue) {
    const uint8_t wire[4] = {0x01, 0x02, 0x03, 0x04};
    uint32_t l;
    uint16_t s;
    memcpy(&l, wire, sizeof l);
    memcpy(&s, wire, sizeof s);
    EXPECT_EQ(0x01020304u, ns_ntohl(l));
    EXPECT_EQ(0x0102u, ns_ntohs(s));
}

TEST(NsHex, DumpsBytesAndMarksACutWithDots) {
    const std::string ten("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10);
    struct Case {
        std::string in;
        int n;
        char sep;
        size_t size;
        const char *want;
    };
    const Case cases[] = {
        {"\x01\xAB", 2, ' ', 64, "01 AB"},
        {"\x01\xAB", 2, 0, 64, "01AB"},
        {"AB", 0, ':', 64, "41:42"},  // n <= 0: a text up to its NUL
        {"", -1, ' ', 64, ""},
        {ten, 3, ' ', 9, "00 01 02"},  // exactly fits
        {ten, 3, ' ', 8, "00 ..."},
        {ten, 10, ' ', 12, "00 01 02..."},
        {ten, 10, 0, 8, "0001..."},
        {ten, 10, 0, 3, ".."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " bytes into " << c.size);
        std::vector<char> out(c.size, 'z');
        EXPECT_EQ(int(strlen(c.want)), ns_hexbuf(out.data(), c.size, c.in.data(), c.n, c.sep));
        EXPECT_STREQ(c.want, out.data());
    }
    EXPECT_STREQ("0A-0B", ns_hexstr("\x0A\x0B", 2, '-'));
}

TEST(NsBuffer, AppendsWalksShiftsAndTrims) {
    ns_buffer b{};
    ASSERT_EQ(0, ns_write_buffer(&b, "abc", 3));
    ASSERT_EQ(0, ns_write_buffer(&b, "de", -1));
    ASSERT_EQ(0, ns_write_buffer(&b, nullptr, 5));
    EXPECT_GE(b.capacity, 5u);
    EXPECT_STREQ("abcde", reinterpret_cast<char *>(b.data));

    EXPECT_EQ(5u, ns_walk_buffer(&b, 2));
    EXPECT_EQ(2u, b.pos);
    ns_shift_buffer(&b);
    EXPECT_EQ(0u, b.pos);
    EXPECT_STREQ("cde", reinterpret_cast<char *>(b.data));
    ns_trim_buffer(&b, 1);
    EXPECT_STREQ("cd", reinterpret_cast<char *>(b.data));

    EXPECT_EQ(2u, ns_walk_buffer(&b, 100));  // walking past the end empties it
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(0u, b.pos);
    EXPECT_EQ(0u, ns_walk_buffer(&b, 1));
    ns_trim_buffer(&b, 10);
    EXPECT_EQ(0u, b.length);
    ns_free_buffer(&b);
    ns_free_buffer(nullptr);
}

// A stream of small pushes grows the buffer by doubling: the reallocations grow with the
// logarithm of what is held, not with the pushes, whether the front is taken or not, and what
// the front gave back is used again rather than growing the buffer past a few times the most
// held at once.
TEST(NsBuffer, GrowsGeometricallyAndReusesWhatWasTaken) {
    struct Case {
        const char *name;
        uint32_t walk;  // bytes taken from the front after each push of 90
    };
    const Case cases[] = {
        {"nothing taken", 0},
        {"taken at half the pace", 45},
        {"taken as it comes", 90},
        {"taken a little slower", 89},
    };
    constexpr int kPushes = 100000;
    constexpr uint32_t kPush = 90;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ns_buffer b{};
        std::string pushed;  // everything pushed; the buffer holds it from taken on
        size_t taken = 0;
        int reallocs = 0;
        size_t most = 0;
        for (int i = 0; i < kPushes; i++) {
            const std::string push(kPush, char('a' + i % 26));
            const uint32_t cap = b.capacity;
            ASSERT_EQ(0, ns_write_buffer(&b, push.data(), kPush));
            reallocs += b.capacity != cap;
            pushed += push;
            most = std::max(most, pushed.size() - taken);
            ns_walk_buffer(&b, k.walk);
            taken = std::min(taken + k.walk, pushed.size());
        }
        EXPECT_EQ(pushed.substr(taken),
                  std::string(reinterpret_cast<char *>(b.data) + b.pos, b.length - b.pos));
        EXPECT_EQ(0, b.data[b.length]);
        EXPECT_LE(reallocs, 4 + int(std::log2(double(kPushes))));
        EXPECT_LE(b.capacity, 4 * (most + kPush));
        ns_free_buffer(&b);
    }
}

TEST(NsBuffer, RefusesToPassThe32BitLength) {
    ns_buffer b{nullptr, 0, UINT32_MAX - 10, 0};
    EXPECT_EQ(NS_ERROR_OVERFLOW, ns_write_buffer(&b, "0123456789ab", 12));
    EXPECT_EQ(UINT32_MAX - 10, b.length);
    EXPECT_EQ(nullptr, b.data);
}

TEST_F(NsTest, StartRegistersTheNamesOfTheLayersCodes) {
    struct Case {
        int code;
        const char *want;
    };
    const Case cases[] = {
        {NS_ERROR_OVERFLOW, "NS_ERROR_OVERFLOW"},
        {NS_ERROR_CONNECTION_CLOSED, "NS_ERROR_CONNECTION_CLOSED"},
        {NS_ERROR_INACTIVITY_TIMEOUT, "NS_ERROR_INACTIVITY_TIMEOUT"},
        {2313, "ERROR_UNREGISTERED"},  // the gap between the two blocks stays empty
        {NS_ERROR_SSL_INIT_CERT_FILE, "NS_ERROR_SSL_INIT_CERT_FILE"},
        {NS_ERROR_SSL_HANDSHAKE_TIMEOUT, "NS_ERROR_SSL_HANDSHAKE_TIMEOUT"},
    };
    ns_init_errors();  // a second registration is harmless
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.want, errstr(c.code));
    }
}

TEST_F(NsTest, IdsWrapFromTheLastToOne) {
    ns_next_id = UINT32_MAX;
    ns_connection *a = ns_unix_create("a", 0, 0, nullptr, nullptr);
    ns_connection *b = ns_unix_create("b", 0, 0, nullptr, nullptr);
    EXPECT_EQ(UINT32_MAX, a->id);
    EXPECT_EQ(1u, b->id);
    EXPECT_EQ(2u, ns_next_id);
}

TEST_F(NsTest, CreationFillsTheRecordBeforeCreatedIsDelivered) {
    Recorder r;
    bool complete = false;
    r.react = [&](ns_connection *c, int ev, void *) {
        if (ev != NS_EV_CREATED || ns_kind_of(c) != NS_KIND_TCP) return;
        const auto *a = static_cast<ns_tcp_address *>(c->address);
        complete = a != nullptr && strcmp(a->host, "127.0.0.1") == 0 && a->port == 8080 &&
                   c->timeout == 1000 && (c->flags & NS_F_RECONNECT);
    };
    const uint32_t tcp_before = ns_stat_active_tcp_connections;
    ns_connection *t = ns_tcp_create(nullptr, 8080, 1, 1, 0, 1, record_event, &r);
    EXPECT_TRUE(complete);
    EXPECT_EQ(NS_F_OUTGOING | NS_F_TCP | NS_F_SSL | NS_F_VERIFY | NS_F_RECONNECT | NS_F_KEEP |
                  (NS_KIND_TCP << NS_F_KIND_SHIFT),
              t->flags);
    EXPECT_EQ(tcp_before + 1, ns_stat_active_tcp_connections);
    EXPECT_EQ(-1, t->fd);

    ns_connection *u = ns_unix_create(nullptr, 250, 0, record_event, &r);
    EXPECT_EQ(NS_F_OUTGOING | NS_F_UNIX | NS_F_LOCAL | (NS_KIND_UNIX << NS_F_KIND_SHIFT), u->flags);
    EXPECT_EQ(250, u->timeout);
    EXPECT_EQ(nullptr, static_cast<ns_unix_address *>(u->address)->path);

    // Closed before any pass, so the reconnecting record never tries to connect.
    const uint32_t tid = t->id, uid = u->id;
    ns_close(t);
    ns_close(u);
    pass();
    EXPECT_EQ(1, r.count(tid, NS_EV_FREE));
    EXPECT_EQ(1, r.count(uid, NS_EV_FREE));
    EXPECT_EQ(tcp_before, ns_stat_active_tcp_connections);
}

TEST_F(NsTest, SendWhileConnectingIsFlushedAfterConnected) {
    Recorder srv, cli;
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, record_event, &srv));
    ASSERT_NE(0, port);
    ns_connection *c = ns_tcp_create("127.0.0.1", port, 0, 0, 0, 0, record_event, &cli);
    ns_connect(c);
    ASSERT_TRUE(c->flags & NS_F_CONNECTING);
    EXPECT_TRUE(c->flags & NS_F_LOCAL);
    ns_send(c, "hello", -1);
    EXPECT_EQ(5u, c->wbuf.length);
    ASSERT_TRUE(pump([&] { return srv.data == "hello"; }));
    EXPECT_EQ((std::vector<int>{NS_EV_CREATED, NS_EV_CONNECTING, NS_EV_CONNECTED, NS_EV_SENT}),
              lifecycle(cli.of(c->id)));
    EXPECT_EQ(0u, c->wbuf.length);
}

// Consumes the bytes four at a time and asks for more when fewer are left.
int four_at_a_time(ns_connection *c, uint8_t *data, uint32_t n) {
    if (n < 4) return 0;
    static_cast<Recorder *>(c->user)->data.append(reinterpret_cast<char *>(data), 4);
    return 4;
}

TEST_F(NsTest, ParserThatNeedsMoreFindsTheRestAtTheStartOfTheBuffer) {
    Recorder srv;
    srv.react = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED) c->parser = four_at_a_time;
    };
    const auto p = tcp_pair(&srv);
    ASSERT_NE(nullptr, p.server);
    // The accept already looked for input, and found none: no read block is held yet.
    EXPECT_EQ(nullptr, p.server->rbuf.data);
    ASSERT_EQ(10, write(p.client, "abcdefghij", 10));
    ASSERT_TRUE(pump([&] { return srv.data.size() == 8; }));
    EXPECT_EQ(0u, p.server->rbuf.pos);
    ASSERT_EQ(2u, p.server->rbuf.length);
    EXPECT_STREQ("ij", reinterpret_cast<char *>(p.server->rbuf.data));
    ASSERT_EQ(2, write(p.client, "kl", 2));
    ASSERT_TRUE(pump([&] { return srv.data.size() == 12; }));
    EXPECT_EQ("abcdefghijkl", srv.data);
    close(p.client);
}

TEST_F(NsTest, ReadNestedInAHandlerLeavesTheBytesBeingParsedIntact) {
    Recorder srv;
    const auto a = tcp_pair(&srv);
    ASSERT_NE(nullptr, a.server);
    const int second = nstest::tcp_client(nstest::port_of(a.listener));
    ASSERT_GE(second, 0);
    ASSERT_TRUE(pump([&] { return srv.accepted.size() == 2; }));
    ns_connection *b = srv.accepted.back();
    std::map<uint32_t, std::string> got;
    srv.react = [&](ns_connection *c, int ev, void *data) {
        if (ev != NS_EV_DATA) return;
        // The other record reads while this one's bytes are still being handled (its input
        // may not have been reported yet, so it is told to look).
        ns_connection *other = c == a.server ? b : a.server;
        other->flags |= NS_F_READABLE;
        ns_read(other);
        const auto *d = static_cast<ns_data *>(data);
        got[c->id].append(reinterpret_cast<const char *>(d->data), d->length);
    };
    ASSERT_EQ(5, write(a.client, "first", 5));
    ASSERT_EQ(6, write(second, "second", 6));
    ASSERT_TRUE(pump([&] { return got[a.server->id].size() == 5 && got[b->id].size() == 6; }));
    EXPECT_EQ("first", got[a.server->id]);
    EXPECT_EQ("second", got[b->id]);
    close(a.client);
    close(second);
}

TEST_F(NsTest, FailingParserBecomesTheRecordsErrorAndClosesIt) {
    struct Case {
        int result;
        uint16_t code;
        uint16_t want;
    };
    const Case cases[] = {{-1, 0, NS_ERROR_PARSER}, {-7, 4242, 4242}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.want);
        static const Case *current;
        current = &k;
        Recorder srv;
        srv.react = [](ns_connection *c, int ev, void *) {
            if (ev != NS_EV_CREATED) return;
            c->parser = [](ns_connection *conn, uint8_t *, uint32_t) {
                conn->parser_error = current->code;
                return current->result;
            };
        };
        const auto p = tcp_pair(&srv);
        ASSERT_NE(nullptr, p.server);
        ASSERT_EQ(1, write(p.client, "x", 1));
        ASSERT_TRUE(pump([&] { return p.server->pending_error != 0; }));
        const uint32_t sid = p.server->id;
        pass();
        EXPECT_EQ(std::vector<uint16_t>{k.want}, srv.errors);
        const auto life = lifecycle(srv.of(sid));
        EXPECT_EQ((std::vector<int>{NS_EV_CREATED, NS_EV_ACCEPTED, NS_EV_CONNECTED, NS_EV_ERROR,
                                    NS_EV_CLOSING, NS_EV_DISCONNECTED, NS_EV_FREE}),
                  life);
        ns_close(p.listener);
        close(p.client);
        pass();
    }
}

// A failed parse is final until its error acts at the next pass: the parser's state may refer to
// bytes that are gone (those of the shared read block are dropped at once), so what arrives
// meanwhile is neither read nor handed to the parser.
TEST_F(NsTest, RecordWhoseParserFailedReadsNothingMoreBeforeItsErrorActs) {
    static int calls;
    calls = 0;
    Recorder srv;
    srv.react = [](ns_connection *c, int ev, void *) {
        if (ev != NS_EV_CREATED) return;
        c->parser = [](ns_connection *, uint8_t *, uint32_t) {
            calls++;
            return -1;
        };
    };
    const auto p = tcp_pair(&srv);
    ASSERT_NE(nullptr, p.server);
    ASSERT_EQ(3, write(p.client, "bad", 3));
    ASSERT_TRUE(pump([&] { return p.server->pending_error != 0; }));
    const uint64_t read = ns_stat_received;
    const int ready = srv.count(p.server->id, NS_EV_READABLE);
    ASSERT_EQ(4, write(p.client, "more", 4));
    ASSERT_TRUE(pump([&] { return srv.count(p.server->id, NS_EV_READABLE) > ready; }));
    EXPECT_EQ(read, ns_stat_received);
    EXPECT_EQ(1, calls);
    pass();
    EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_PARSER}, srv.errors);
    EXPECT_EQ(1, calls);
    close(p.client);
}

TEST_F(NsTest, ReadBufferGrowsByItsStepAndReportsEveryMove) {
    ns_param_buffer_size = 16;
    struct Seen {
        std::vector<uint32_t> capacities;
        int moves = 0;
        int unreported = 0;
        uint8_t *last = nullptr;
    } seen;
    Recorder srv;
    srv.react = [&](ns_connection *c, int ev, void *data) {
        if (ev == NS_EV_CREATED)
            c->parser = [](ns_connection *, uint8_t *, uint32_t n) { return n < 100 ? 0 : int(n); };
        if (ev == NS_EV_BUFFER_MOVED) {
            EXPECT_EQ(seen.last, data);
            EXPECT_NE(c->rbuf.data, data);
            // The old block is still readable, so pointers into it can be rebased.
            EXPECT_EQ(0, memcmp(data, c->rbuf.data, c->rbuf.length));
            seen.moves++;
            seen.last = c->rbuf.data;
        }
        if (ev == NS_EV_RECEIVED) {
            if (seen.last != nullptr && seen.last != c->rbuf.data) seen.unreported++;
            seen.last = c->rbuf.data;
            if (seen.capacities.empty() || seen.capacities.back() != c->rbuf.capacity)
                seen.capacities.push_back(c->rbuf.capacity);
        }
    };
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, record_event, &srv));
    ASSERT_NE(0, port);
    const int client = nstest::tcp_client(port);
    ASSERT_GE(client, 0);
    const std::string msg(100, 'm');
    ns_stat_received = 0;
    ASSERT_EQ(100, write(client, msg.data(), msg.size()));
    ASSERT_TRUE(pump([&] { return ns_stat_received >= 100 && seen.capacities.size() == 3; }));
    EXPECT_EQ((std::vector<uint32_t>{16, 48, 112}), seen.capacities);
    EXPECT_EQ(0, seen.unreported);
    ASSERT_EQ(1u, srv.accepted.size());
    EXPECT_EQ(0u, srv.accepted[0]->rbuf.length);  // consumed once whole
    close(client);
}

TEST_F(NsTest, ReadBufferStopsAtTheMaxReadSize) {
    ns_param_buffer_size = 16;
    Recorder srv;
    srv.react = [](ns_connection *c, int ev, void *) {
        if (ev != NS_EV_CREATED) return;
        c->max_read = 40;
        c->parser = [](ns_connection *, uint8_t *, uint32_t) { return 0; };
    };
    const auto p = tcp_pair(&srv);
    ASSERT_NE(nullptr, p.server);
    const std::string msg(100, 'm');
    ASSERT_EQ(100, write(p.client, msg.data(), msg.size()));
    ASSERT_TRUE(pump([&] { return p.server->pending_error != 0; }));
    EXPECT_EQ(16u, p.server->rbuf.capacity);
    pass();
    EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_OVERFLOW}, srv.errors);
    close(p.client);
}

TEST_F(NsTest, LastMessageOfAUnixPeerThatClosesIsReadBeforeTheHangUp) {
    test::TempDir dir;
    Recorder srv;
    const auto p = unix_pair(&srv, dir.file("s.sock"));
    ASSERT_NE(nullptr, p.server);
    EXPECT_TRUE(p.server->flags & NS_F_LOCAL);
    // Written and closed before the loop looks, so input and hang-up arrive in one report.
    ASSERT_EQ(3, write(p.client, "bye", 3));
    close(p.client);
    ASSERT_TRUE(pump([&] { return p.server->pending_error != 0; }));
    EXPECT_EQ("bye", srv.data);
    const uint32_t sid = p.server->id;
    pass();
    EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_CONNECTION_CLOSED}, srv.errors);
    EXPECT_LT(srv.index(sid, NS_EV_DATA), srv.index(sid, NS_EV_ERROR));
    EXPECT_EQ(1, srv.count(sid, NS_EV_FREE));
}

// A peer that keeps its socket full does not hold the loop: a turn reads a block's worth of it,
// in reads of no more than that however large the record's buffer has grown for what it keeps,
// and serves the other ready records, and the rest is read in the turns after, although no new
// byte arrives to report it.
uint32_t g_most_read;  // the most bytes one call read of the big peer
int keep_all(ns_connection *, uint8_t *, uint32_t);

TEST_F(NsTest, OneTurnReadsABlockOfASocketAndTheRestFollows) {
    ns_param_buffer_size = 4096;
    for (const bool keeps : {false, true}) {
        SCOPED_TRACE(keeps ? "the record keeps what it read" : "the record takes what it read");
        Recorder big_rec, small_rec;
        g_most_read = 0;
        big_rec.react = keeps ? [](ns_connection *c, int ev, void *data) {
            if (ev == NS_EV_CREATED) c->parser = keep_all;
            if (ev == NS_EV_RECEIVED)
                g_most_read = std::max(g_most_read, *static_cast<uint32_t *>(data));
        } : [](ns_connection *, int ev, void *data) {
            if (ev == NS_EV_RECEIVED)
                g_most_read = std::max(g_most_read, *static_cast<uint32_t *>(data));
        };
        const auto big = tcp_pair(&big_rec);
        const auto small = tcp_pair(&small_rec);
        ASSERT_NE(nullptr, big.server);
        ASSERT_NE(nullptr, small.server);
        // As much as the socket takes, many blocks.
        const std::string bytes(1u << 20, 'b');
        const ssize_t sent = send(big.client, bytes.data(), bytes.size(), MSG_DONTWAIT);
        ASSERT_GT(sent, 16 * 4096);
        ASSERT_EQ(1, write(small.client, "s", 1));
        const auto held = [&] {
            return keeps ? size_t(big.server->rbuf.length) : big_rec.data.size();
        };
        // The small peer's byte is on its way through loopback; one turn sees both ready.
        ASSERT_TRUE(pump([&] { return !small_rec.data.empty(); }));
        EXPECT_LE(held(), 2u * 4096);
        ASSERT_TRUE(pump([&] { return held() == size_t(sent); }));
        EXPECT_LE(g_most_read, 4096u);
        close(big.client);
        close(small.client);
        ns_close(big.listener);
        ns_close(small.listener);
        pass();
    }
}

TEST_F(NsTest, PrintfCutsAt1023BytesAndSendTakesATextToItsNul) {
    Recorder srv;
    const auto p = tcp_pair(&srv);
    ASSERT_NE(nullptr, p.server);
    nstest::set_nonblocking(p.client);
    const std::string big(2000, 'x');
    ns_printf(p.server, "%s", big.c_str());
    ns_printf(p.server, "%s", "");  // an empty text sends nothing
    ns_send(p.server, "tail\0hidden", -1);
    std::string got;
    ASSERT_TRUE(pump([&] {
        got += nstest::drain(p.client);
        return got.size() >= 1027;
    }));
    EXPECT_EQ(std::string(1023, 'x') + "tail", got);
    close(p.client);
}

TEST_F(NsTest, WritingToAPeerThatIsGoneIsAnErrorNotASignal) {
    test::TempDir dir;
    Recorder srv;
    const auto p = unix_pair(&srv, dir.file("s.sock"));
    ASSERT_NE(nullptr, p.server);
    close(p.client);
    // The layer ignores the signal at start; take that away to see that sends never raise it.
    signal(SIGPIPE, SIG_DFL);
    ns_send(p.server, "after", 5);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(EPIPE, p.server->pending_error);
}

uint32_t unsent(const ns_connection *c) {
    return c->wbuf.length - c->wbuf.pos;
}

TEST_F(NsTest, SendThatWouldPassTheBoundIsRefusedAndTheRecordCloses) {
    ns_param_max_unsent = 1000;
    struct Case {
        const char *name;
        std::vector<int> sends;  // lengths, in order
        uint32_t want_unsent;
        uint16_t want;
    };
    const Case cases[] = {
        {"up to the bound", {600, 400}, 1000, 0},
        {"one byte past it", {1001}, 0, NS_ERROR_OVERFLOW},
        {"a later send that would fit leaves no gap", {600, 401, 1}, 600, NS_ERROR_OVERFLOW},
    };
    Recorder srv, cli;
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, record_event, &srv));
    ASSERT_NE(0, port);
    const std::string bytes(2000, 'b');
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Bytes given while connecting all wait in the buffer, so the count is exact.
        ns_connection *c = ns_tcp_create("127.0.0.1", port, 0, 0, 0, 0, record_event, &cli);
        const uint32_t id = c->id;
        ns_connect(c);
        for (int n : k.sends) ns_send(c, bytes.data(), n);
        EXPECT_EQ(k.want_unsent, unsent(c));
        EXPECT_EQ(k.want, c->pending_error);
        cli.errors.clear();
        pass();
        EXPECT_EQ(k.want != 0, cli.count(id, NS_EV_FREE) == 1);
        EXPECT_EQ(k.want != 0 ? std::vector<uint16_t>{k.want} : std::vector<uint16_t>{},
                  cli.errors);
        if (k.want == 0) ns_close(c);
    }
}

TEST_F(NsTest, PeerThatNeverReadsIsClosedAtTheBoundWhileOthersAreServed) {
    ns_param_max_unsent = 256 * 1024;
    Recorder srv;
    srv.react = [](ns_connection *c, int ev, void *data) {
        if (ev != NS_EV_DATA) return;
        const auto *d = static_cast<ns_data *>(data);
        ns_send(c, d->data, d->length);
    };
    const auto stuck = tcp_pair(&srv);
    ASSERT_NE(nullptr, stuck.server);
    const int served = nstest::tcp_client(nstest::port_of(stuck.listener));
    ASSERT_GE(served, 0);
    ASSERT_TRUE(pump([&] { return srv.accepted.size() == 2; }));
    nstest::set_nonblocking(served);
    const auto echo = [&](const std::string &msg) {
        EXPECT_EQ(ssize_t(msg.size()), write(served, msg.data(), msg.size()));
        std::string got;
        pump([&] {
            got += nstest::drain(served);
            return got.size() >= msg.size();
        });
        return got;
    };

    // The kernel's buffers take megabytes first; after that only the bound holds.
    const std::string chunk(64 * 1024, 's');
    for (int i = 0; i < 10000 && stuck.server->pending_error == 0; i++) {
        ns_send(stuck.server, chunk.data(), int64_t(chunk.size()));
        ASSERT_LE(unsent(stuck.server), ns_param_max_unsent);
    }
    EXPECT_EQ(NS_ERROR_OVERFLOW, stuck.server->pending_error);
    EXPECT_EQ("ping", echo("ping"));

    const uint32_t sid = stuck.server->id;
    pass();
    EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_OVERFLOW}, srv.errors);
    EXPECT_EQ(1, srv.count(sid, NS_EV_FREE));
    EXPECT_EQ("pong", echo("pong"));
    close(served);
    close(stuck.client);
}

int keep_all(ns_connection *, uint8_t *, uint32_t) {
    return 0;
}

// A connected pair whose accepted record parses with parser, its client non-blocking.
NsTest::Pair parsing_pair(Recorder *srv, ns_parser parser) {
    srv->react = [parser](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED) c->parser = parser;
    };
    const NsTest::Pair p = NsTest::tcp_pair(srv);
    if (p.client >= 0) nstest::set_nonblocking(p.client);
    return p;
}

// Each record's memory (its read buffer's partial message, its write buffer) counts toward its
// own bound and toward the bound of all records, at every growth: the record whose growth would
// pass either is refused and closed with its log line, while those that grew before keep what
// they hold, even when each is far under its own bound.
TEST_F(NsTest, MemoryPastTheBoundOfTheRecordOrOfAllClosesTheRecordThatGrows) {
    enum How { push, read };
    struct Case {
        const char *name;
        How how;
        uint32_t link;               // ns_param_max_unsent
        uint64_t all;                // ns_param_max_unsent_total
        std::vector<uint32_t> held;  // bytes each link takes, in order
        std::vector<bool> refused;
        const char *line;  // the refusal's log line
    };
    const Case cases[] = {
        {"pushes whose sum meets the bound of all",
         push,
         0,
         300000,
         {100000, 100000, 120000},
         {false, false, true},
         "memory of all records"},
        {"pushes under the bound of all",
         push,
         0,
         400000,
         {100000, 100000, 120000},
         {false, false, false},
         nullptr},
        {"a push past its own bound",
         push,
         150000,
         0,
         {100000, 160000},
         {false, true},
         "memory of the record"},
        // A read block grows by what it holds plus a step, and keeps its old block until its
        // bytes are copied: 250,000 bytes take 458,752, and 655,360 while they move.
        {"partial messages whose sum meets the bound of all",
         read,
         0,
         1200000,
         {250000, 250000, 250000},
         {false, false, true},
         "memory of all records"},
        {"a partial message past its own bound",
         read,
         700000,
         0,
         {250000, 500000},
         {false, true},
         "memory of the record"},
        {"no bounds", push, 0, 0, {200000, 200000}, {false, false}, nullptr},
    };
    ns_on_log = nstest::keep_log_line;
    const std::string bytes(600000, 'm');
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ns_param_max_unsent = k.link;
        ns_param_max_unsent_total = k.all;
        Recorder srv;
        srv.react = [](ns_connection *c, int ev, void *) {
            if (ev == NS_EV_CREATED) c->parser = keep_all;
        };
        std::vector<Pair> links;
        for (size_t i = 0; i < k.held.size(); i++) {
            links.push_back(tcp_pair(&srv));
            ASSERT_NE(nullptr, links.back().server);
        }
        nstest::log_lines.clear();
        for (size_t i = 0; i < links.size(); i++) {
            ns_connection *c = links[i].server;
            if (k.how == push) {
                // Pushed bytes wait in the write buffer until a flush.
                ns_push(c, bytes.data(), k.held[i]);
            } else {
                ASSERT_EQ(ssize_t(k.held[i]), write(links[i].client, bytes.data(), k.held[i]));
                ASSERT_TRUE(
                    pump([&] { return c->pending_error != 0 || c->rbuf.length >= k.held[i]; }));
            }
            EXPECT_EQ(k.refused[i] ? NS_ERROR_OVERFLOW : 0, c->pending_error);
            if (!k.refused[i]) {
                EXPECT_GE(c->memory, k.held[i]);
            }
            if (k.link != 0) {
                EXPECT_LE(c->memory, k.link);
            }
            if (k.all != 0) {
                EXPECT_LE(ns_stat_memory, k.all);
            }
        }
        uint64_t sum = 0;
        for (ns_connection *c = ns_connections; c != nullptr; c = c->next) sum += c->memory;
        EXPECT_EQ(sum, ns_stat_memory);
        std::vector<uint32_t> ids;
        for (const auto &p : links) ids.push_back(p.server->id);
        pass();
        for (size_t i = 0; i < links.size(); i++)
            EXPECT_EQ(k.refused[i] ? 1 : 0, srv.count(ids[i], NS_EV_FREE));
        const auto refusals = std::count(k.refused.begin(), k.refused.end(), true);
        if (k.line != nullptr) {
            EXPECT_EQ(int(refusals), nstest::logged_count(k.line));
        }
        for (ns_connection *c = ns_connections; c != nullptr; c = c->next) {
            c->handler = nullptr;
            ns_close(c);
        }
        pass();
        EXPECT_EQ(0u, ns_stat_memory);
        for (const auto &p : links) close(p.client);
    }
}

// A parser of messages behind a 4-byte length, as a framing with a header does: it announces each
// message's length (ns_expect_read) once it has the header, and takes the message whole.
int announce_length(ns_connection *c, uint8_t *data, uint32_t length) {
    if (length < 4) return 0;
    uint32_t n;
    memcpy(&n, data, 4);
    if (length - 4 >= n) return int(4 + n);
    ns_expect_read(c, 4 + n);
    return 0;
}

// What a growing read block holds is what the record is judged for: a block copied into a larger
// one holds both until it is freed, and both count at its growth; a block past a mebibyte moves
// its pages and only the new one counts. A message whose length its parser announced takes its
// room in one growth, with nothing held twice; one the bounds cannot hold is refused at its
// header, before its bytes come.
TEST_F(NsTest, AReadBlockIsJudgedForWhatItHoldsAsItGrows) {
    struct Case {
        const char *name;
        bool announced;
        uint32_t message;  // bytes of the message (announced ones behind their 4-byte length)
        uint32_t sent;     // of them
        uint32_t bound;    // ns_param_max_unsent
        bool refused;
    };
    const Case cases[] = {
        // 250,000 bytes grow the block to 196,608 and then 458,752 while it holds the other.
        {"blocks copied: both count", false, 250000, 250000, 600000, true},
        {"blocks copied, within the bound", false, 250000, 250000, 700000, false},
        // 3,000,000 bytes take 4,128,768, moved from 2,031,616: both would pass the bound.
        {"blocks past a mebibyte move: the new one counts", false, 3000000, 3000000, 5000000,
         false},
        // Doubling would take 4,128,768: the announcement takes what the message needs.
        {"an announced message takes its room once", true, 3000000, 3000004, 3100000, false},
        {"an announced message past the bound, refused at its header", true, 3000000, 100, 2000000,
         true},
    };
    ns_on_log = nstest::keep_log_line;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ns_param_max_unsent = k.bound;
        Recorder srv;
        const auto p = parsing_pair(&srv, k.announced ? announce_length : keep_all);
        ASSERT_NE(nullptr, p.server);
        ns_connection *c = p.server;
        std::string bytes(k.sent, 'b');
        if (k.announced) memcpy(bytes.data(), &k.message, 4);
        nstest::log_lines.clear();
        const uint64_t read = ns_stat_received;
        size_t at = 0;
        const uint8_t *block = nullptr;
        bool moved = false;
        ASSERT_TRUE(pump([&] {
            const ssize_t n = send(p.client, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT);
            if (n > 0) at += size_t(n);
            // Once it holds more than a read's worth, an announced message stays in its block.
            if (c->rbuf.length > 65536 && block == nullptr) block = c->rbuf.data;
            if (block != nullptr && c->rbuf.data != block && c->rbuf.length != 0) moved = true;
            return c->pending_error != 0 ||
                   (at == bytes.size() && ns_stat_received >= read + k.sent &&
                    c->rbuf.length == (k.announced && k.sent == k.message + 4 ? 0 : k.sent));
        }));
        EXPECT_EQ(k.refused ? NS_ERROR_OVERFLOW : 0, c->pending_error);
        EXPECT_EQ(k.refused ? 1 : 0, nstest::logged_count("memory of the record"));
        EXPECT_LE(c->memory, k.bound);
        if (k.announced) {
            EXPECT_FALSE(moved);
        }
        if (!k.refused && !k.announced) {
            EXPECT_EQ(bytes, std::string(reinterpret_cast<char *>(c->rbuf.data), c->rbuf.length));
        }
        close(p.client);
        ns_close(p.listener);
        ns_close(c);
        pass();
        EXPECT_EQ(0u, ns_stat_memory);
    }
}

// A record whose read block grew past a mebibyte is listed until a turn finds its bytes
// consumed; one closed and freed with its bytes still kept must leave the list, or the next turn
// reads the freed record (the sanitizer build reports it).
TEST_F(NsTest, AFreedRecordLeavesTheListOfLargeReadBlocks) {
    Recorder srv;
    const auto p = parsing_pair(&srv, keep_all);
    ASSERT_NE(nullptr, p.server);
    const std::string bytes(3u << 20, 'b');
    size_t at = 0;
    ns_connection *c = p.server;
    ASSERT_TRUE(pump([&] {
        const ssize_t n = send(p.client, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT);
        if (n > 0) at += size_t(n);
        return c->rbuf.capacity > (1u << 20);
    }));
    const uint32_t id = c->id;
    // The pass that acts on the error closes the record and frees it at once, between two ends
    // of turns.
    ns_error(c, NS_ERROR_PARSER);
    pass();
    ASSERT_EQ(1, srv.count(id, NS_EV_FREE));
    turns(2);
    EXPECT_EQ(0u, ns_stat_memory);
    close(p.client);
}

TEST_F(NsTest, WriteBufferThatGrewPastAMebibyteIsReleasedOnceDrained) {
    struct Case {
        size_t size;
        bool keeps_block;
    };
    const Case cases[] = {{600 * 1024, true}, {3 << 20, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.size);
        Recorder srv;
        const auto p = tcp_pair(&srv);
        ASSERT_NE(nullptr, p.server);
        // Small kernel buffers, so that most of the bytes wait in the record's own buffer.
        const int small = 16 * 1024;
        setsockopt(p.server->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        nstest::set_nonblocking(p.client);
        const std::string big(k.size, 'g');
        ns_send(p.server, big.data(), int64_t(big.size()));
        ASSERT_GT(unsent(p.server), k.size / 2);
        size_t got = 0;
        ASSERT_TRUE(pump([&] {
            got += nstest::drain(p.client).size();
            return got == k.size;
        }));
        EXPECT_EQ(0u, unsent(p.server));
        EXPECT_EQ(k.keeps_block, p.server->wbuf.data != nullptr);
        ns_close(p.listener);
        ns_close(p.server);
        close(p.client);
    }
}

// An accepted record whose unsent bytes pass their bound is not read, and a parser's hold
// (ns_hold_read) is apart from that one: the read waits until both have ended, in either order.
TEST_F(NsTest, ReadsHeldByUnsentOutputAndByTheParserWaitForBoth) {
    ns_param_max_unsent_read = 4096;
    Recorder srv;
    const auto p = tcp_pair(&srv);
    ASSERT_NE(nullptr, p.server);
    ns_connection *c = p.server;
    const int small = 16 * 1024;
    setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    nstest::set_nonblocking(p.client);
    const std::string out(1000, 'o');
    size_t sent = 0, got = 0;
    // Sends until the record holds far more than the bound: more than the sockets' buffers could
    // still take off it while the test waits on other things.
    const auto fill = [&] {
        while (unsent(c) <= ns_param_max_unsent_read + (256u << 10)) {
            ns_send(c, out.data(), int64_t(out.size()));
            sent += out.size();
        }
    };
    // The client writes, and the record learns its socket has input.
    const auto client_writes = [&](const char *text) {
        c->flags &= ~NS_F_READABLE;
        ASSERT_EQ(1, write(p.client, text, 1));
        ASSERT_TRUE(pump([&] { return (c->flags & NS_F_READABLE) != 0; }));
    };
    const auto client_reads_all = [&] {
        return pump([&] {
            got += nstest::drain(p.client).size();
            return got == sent && unsent(c) == 0;
        });
    };

    // The parser's hold ends first: the output still holds the read.
    fill();
    ns_hold_read(c);
    client_writes("a");
    ns_resume_read(c);
    EXPECT_EQ("", srv.data);
    ASSERT_TRUE(client_reads_all());
    ASSERT_TRUE(pump([&] { return srv.data == "a"; }));

    // The output drains first: the parser's hold, which began while the output held the read,
    // still holds it when more comes.
    fill();
    client_writes("b");
    ns_hold_read(c);
    ASSERT_TRUE(client_reads_all());
    client_writes("c");
    EXPECT_EQ("a", srv.data);
    ns_resume_read(c);
    EXPECT_EQ("abc", srv.data);
    close(p.client);
}

// A parser that answers each one-byte message with 2,000 bytes and, as the WebSocket layer does,
// leaves the answers of the messages it takes for one write once it is done.
int answer_in_one_write(ns_connection *c, uint8_t *, uint32_t length) {
    static const std::string answer(2000, 'r');
    ns_push(c, answer.data(), int64_t(answer.size()));
    if (length == 1) ns_flush(c);
    return 1;
}

// A parse that the read hold stops, outside any event of the record (here the end of the
// parser's own hold), first sends the answers the parser left for one write: nothing else would.
TEST_F(NsTest, AParseStoppedByTheReadHoldSendsTheAnswersLeftForOneWrite) {
    ns_param_max_unsent_read = 1024;
    Recorder srv;
    srv.react = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED) c->parser = answer_in_one_write;
    };
    const auto p = tcp_pair(&srv);
    ASSERT_NE(nullptr, p.server);
    ns_connection *c = p.server;
    nstest::set_nonblocking(p.client);
    ns_hold_read(c);
    c->flags &= ~NS_F_READABLE;
    ASSERT_EQ(3, write(p.client, "abc", 3));
    ASSERT_TRUE(pump([&] { return (c->flags & NS_F_READABLE) != 0; }));
    ns_resume_read(c);
    size_t got = 0;
    EXPECT_TRUE(pump([&] {
        got += nstest::drain(p.client).size();
        return got == 6000;
    }));
    close(p.client);
}

// What a read buffer costs a record that takes its messages whole: its block grows by doubling,
// so one large message moves its bytes a bounded number of times, never once a read; and once
// they are all consumed, a block past 1 MiB goes back after the turn.
uint32_t g_unit;   // bytes of one message: the parser takes them once all are held
uint64_t g_moved;  // bytes the read buffer's moves carried
int g_moves;       // moves of the read buffer
int take_whole(ns_connection *, uint8_t *, uint32_t length) {
    return length >= g_unit ? int(length - length % g_unit) : 0;
}

TEST_F(NsTest, ReadBufferGrowsByDoublingAndGivesItsBlockBackAfterTheTurn) {
    struct Case {
        const char *name;
        uint32_t unit;
        uint32_t total;
    };
    const Case cases[] = {
        {"one message of 16 MiB", 16u << 20, 16u << 20},
        {"16 MiB of messages of 1000 bytes", 1000, 16000000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        g_unit = k.unit;
        g_moved = 0;
        g_moves = 0;
        Recorder srv;
        srv.react = [](ns_connection *c, int ev, void *) {
            if (ev == NS_EV_CREATED) c->parser = take_whole;
            if (ev == NS_EV_BUFFER_MOVED) {
                g_moves++;
                g_moved += c->rbuf.length;
            }
        };
        const auto p = tcp_pair(&srv);
        ASSERT_NE(nullptr, p.server);
        nstest::set_nonblocking(p.client);
        ns_stat_received = 0;
        const std::string bytes(k.total, 'm');
        size_t at = 0;
        ASSERT_TRUE(pump([&] {
            const ssize_t n = send(p.client, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT);
            if (n > 0) at += size_t(n);
            return at == bytes.size() && ns_stat_received >= k.total && p.server->rbuf.length == 0;
        }));
        EXPECT_LE(g_moves, 12);
        EXPECT_LE(g_moved, 2 * uint64_t(k.total));
        ns_poll();
        EXPECT_LE(p.server->rbuf.capacity, 1u << 20);
        // The record reads on as before.
        g_unit = 1;
        ASSERT_EQ(2, write(p.client, "ok", 2));
        ASSERT_TRUE(pump([&] { return ns_stat_received >= uint64_t(k.total) + 2; }));
        close(p.client);
        ns_close(p.listener);
        ns_close(p.server);
        ns_poll();
    }
}

std::vector<std::string> g_lines;

TEST_F(NsTest, LogLinesCarryTheIdAndTransportTag) {
    g_lines.clear();
    ns_on_log = [](const char *t) { g_lines.emplace_back(t); };
    ns_on_log_data = [](const char *t) { g_lines.emplace_back(t); };
    ns_connection *u = ns_unix_create("p", 0, 0, nullptr, nullptr);
    char want[64];
    snprintf(want, sizeof want, "[%09u] UNIX | create connection", u->id);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(want, g_lines.back());
    ns_log(nullptr, "x %d", 5);
    EXPECT_EQ("[---------] x 5", g_lines.back());
    ns_log(u, "%s", std::string(400, 'y').c_str());
    EXPECT_EQ(255u, g_lines.back().size());

    Recorder srv;
    const auto p = tcp_pair(&srv);
    ASSERT_NE(nullptr, p.server);
    ns_send(p.server, "ABC", 3);
    snprintf(want, sizeof want, "[%09u] <- 3 B | 414243", p.server->id);
    EXPECT_NE(g_lines.end(), std::find(g_lines.begin(), g_lines.end(), want));
    ASSERT_EQ(2, write(p.client, "hi", 2));
    snprintf(want, sizeof want, "[%09u] -> 2 B | 6869", p.server->id);
    ASSERT_TRUE(
        pump([&] { return std::find(g_lines.begin(), g_lines.end(), want) != g_lines.end(); }));
    snprintf(want, sizeof want, "[%09u]  TCP | read 2 bytes", p.server->id);
    EXPECT_NE(g_lines.end(), std::find(g_lines.begin(), g_lines.end(), want));
    close(p.client);
}

}  // namespace

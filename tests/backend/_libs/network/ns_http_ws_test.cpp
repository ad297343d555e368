// WebSocket: the server's upgrade and the client's handshake, frames and messages read in place,
// keep-alive (native heartbeats on the driven clock, soft "PING"/"PONG"), bounded and malformed
// frames from raw sockets, and both sides against Python's independent websockets library.
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "ns_http.h"
#include "ns_http_fixture.h"
#include "ws_raw.h"

namespace {

using httptest::HttpTest;

constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";  // the handshake example of RFC 6455
constexpr char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// What a WebSocket handler saw; messages are echoed back unless told otherwise.
struct Peer {
    std::vector<int> events;
    std::vector<std::pair<int, std::string>> messages;  // (opcode, payload)
    std::vector<uint16_t> errors;
    bool terminated = true;  // every message arrived with a NUL behind it
    bool echo = true;
    ns_http_conn *conn = nullptr;
    const uint8_t *data = nullptr;  // where the last message was handed over
    int count(int ev) const { return int(std::count(events.begin(), events.end(), ev)); }
};

int peer_handler(ns_http_conn *conn, int event, void *data, void *user) {
    auto *p = static_cast<Peer *>(user);
    if (event == NS_HTTP_EV_POLL || event == NS_HTTP_EV_WS_POLL) return 0;
    p->events.push_back(event);
    if (event == NS_HTTP_EV_WS_CONNECTED) p->conn = conn;
    if (event == NS_HTTP_EV_WS_ERROR) p->errors.push_back(*static_cast<uint16_t *>(data));
    if (event == NS_HTTP_EV_WS_MESSAGE) {
        auto *ws = static_cast<ws_state *>(data);
        const std::string text(reinterpret_cast<char *>(ws->data), ws->length);
        p->messages.emplace_back(int(ws->message_opcode), text);
        p->data = ws->data;
        if (ws->data[ws->length] != 0) p->terminated = false;
        if (p->echo) ns_http_ws_send(conn, ws->message_opcode, text.data(), uint32_t(text.size()));
    }
    if (event == NS_HTTP_EV_REQUEST)
        ns_http_respond_code(static_cast<http_request *>(data), 404, nullptr);
    return 0;
}

// One frame; a masked one with the key 1 2 3 4.
std::string frame(int opcode, const std::string &payload, bool fin = true, bool mask = true) {
    return test::ws_frame(opcode, payload, fin, mask);
}

// A frame head announcing a 64-bit length and no payload behind it.
std::string head64(uint64_t n) {
    std::string f = "\x81\xFF";
    for (int i = 7; i >= 0; i--) f += char(n >> (8 * i));
    return f + std::string("\x01\x02\x03\x04", 4);
}

std::string handshake(const std::string &extra = "") {
    return std::string("GET /live HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n") +
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + kKey +
           "\r\n" + extra + "\r\n";
}

// A raw server on loopback; the test reads and writes its one accepted connection by hand.
struct RawServer {
    int listener = -1;
    int fd = -1;
    uint16_t port = 0;
    RawServer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 &&
            listen(listener, 4) == 0)
            port = test::bound_port(listener);
        if (port == 0) ADD_FAILURE() << "raw server: " << strerror(errno);
        nstest::set_nonblocking(listener);
    }
    ~RawServer() {
        if (fd >= 0) close(fd);
        close(listener);
    }
};

// The head of a 101 answer that carries accept.
std::string upgrade_answer(const char *accept) {
    return std::string("HTTP/1.1 101 Switching Protocols\r\n") +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
           "\r\n\r\n";
}

class WsTest : public HttpTest {
   protected:
    void SetUp() override {
        HttpTest::SetUp();
        ws_port_ = nstest::port_of(ns_http_listen(0, 0, peer_handler, &server_));
        ASSERT_NE(0, ws_port_);
    }
    void TearDown() override {
        ns_http_ws_on_log = nullptr;
        ns_http_ws_on_inc_frame = nullptr;
        ns_http_ws_on_out_frame = nullptr;
        ns_clock_source = saved_source_;
        HttpTest::TearDown();
        ns_http_param_ws_max_message_size = 16u << 20;
    }
    // A raw client upgraded on the WebSocket listener (or on port); the answer head in *answer.
    int upgraded(const std::string &extra = "", std::string *answer = nullptr, uint16_t port = 0) {
        const int fd = nstest::tcp_client(port != 0 ? port : ws_port_);
        if (fd < 0) {
            ADD_FAILURE() << "connect: " << strerror(errno);
            return -1;
        }
        nstest::set_nonblocking(fd);
        // Small frames go out at once rather than waiting for the server's delayed ack.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string got = exchange(fd, handshake(extra), [](const std::string &s) {
            return s.find("\r\n\r\n") != std::string::npos;
        });
        if (answer != nullptr) *answer = got;
        return fd;
    }
    // Turns of the loop, each waiting briefly for events, until done() or the patience ran out.
    static bool pump_until(const std::function<bool()> &done) {
        ns_param_poll_interval = 10;
        const bool ok = serve_until(done);
        ns_param_poll_interval = 0;
        return ok;
    }
    // Turns until the raw server has accepted and holds a whole handshake request.
    static std::string handshake_request(RawServer &srv) {
        std::string req;
        pump_until([&] {
            if (srv.fd < 0 && (srv.fd = accept(srv.listener, nullptr, nullptr)) >= 0)
                nstest::set_nonblocking(srv.fd);
            if (srv.fd >= 0) req += nstest::drain(srv.fd);
            return req.find("\r\n\r\n") != std::string::npos;
        });
        return req;
    }
    // Serves until the client holds n bytes or was closed.
    std::string read_n(int fd, const std::string &bytes, size_t n, bool *eof = nullptr) {
        return exchange(
            fd, bytes, [n](const std::string &s) { return s.size() >= n; }, eof);
    }

    // Holds the layer's clock still; only ns_clock_offset moves it.
    void freeze_clock() {
        frozen_ = ns_clock_source();
        ns_clock_source = [] { return frozen_; };
    }

    Peer server_;
    Peer clients_[2];  // of our client connections, which live until the layer stops
    uint16_t ws_port_ = 0;
    int64_t (*saved_source_)() = ns_clock_source;
    static inline int64_t frozen_ = 0;
};

TEST(WsAccept, MatchesTheHandshakeExample) {
    char out[32];
    get_sec_websocket_accept(out, kKey);
    EXPECT_STREQ(kAccept, out);
}

TEST_F(WsTest, UpgradeAnswers101WithTheAcceptKeyAndEchoes) {
    std::string answer;
    const int fd = upgraded("", &answer);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_EQ("Upgrade", httptest::header(answer, "Connection"));
    EXPECT_EQ("websocket", httptest::header(answer, "Upgrade"));
    EXPECT_EQ(kAccept, httptest::header(answer, "Sec-WebSocket-Accept"));
    EXPECT_EQ((std::vector<int>{NS_HTTP_EV_CREATED, NS_HTTP_EV_CONNECTED, NS_HTTP_EV_WS_CREATED,
                                NS_HTTP_EV_WS_CONNECTED}),
              server_.events);
    ASSERT_NE(nullptr, server_.conn);
    EXPECT_EQ(3u, server_.conn->connection->proto);
    // The request outlives the read buffer it came in.
    ASSERT_NE(nullptr, server_.conn->request);
    EXPECT_STREQ("live", server_.conn->request->uri->path);
    EXPECT_STREQ(kKey,
                 ns_http_get_header_str(&server_.conn->request->headers, "Sec-WebSocket-Key"));
    EXPECT_EQ(frame(1, "hi", true, false), read_n(fd, frame(1, "hi"), 4));
    EXPECT_STREQ("live", server_.conn->request->uri->path);
    close(fd);
}

TEST_F(WsTest, UpgradeWithoutKeyIsRefused) {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    bool eof = false;
    const int wfd = nstest::tcp_client(ws_port_);
    ASSERT_GE(wfd, 0);
    nstest::set_nonblocking(wfd);
    const std::string got = exchange(
        wfd, req, [](const std::string &s) { return s.find("\r\n\r\n") != s.npos; }, &eof);
    EXPECT_EQ(0u, got.find("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(0, server_.count(NS_HTTP_EV_WS_CREATED));
    close(wfd);
}

int g_in_frames = 0, g_out_frames = 0;

TEST_F(WsTest, FragmentsInSeparateReadsMakeOneMessage) {
    g_in_frames = g_out_frames = 0;
    ns_http_ws_on_inc_frame = [](ns_http_conn *) { g_in_frames++; };
    ns_http_ws_on_out_frame = [](ns_http_conn *) { g_out_frames++; };
    server_.echo = false;
    const int fd = upgraded();
    quiet(fd, frame(1, "ab", false));
    EXPECT_TRUE(server_.messages.empty());
    // A ping between the fragments is answered at once and leaves the message whole.
    const std::string pong = read_n(fd, frame(9, "x"), 3);
    EXPECT_EQ(std::string("\x8A\x01x", 3), pong);
    exchange(fd, frame(0, "cd"), [&](const std::string &) { return !server_.messages.empty(); });
    ASSERT_EQ(1u, server_.messages.size());
    EXPECT_EQ(std::make_pair(1, std::string("abcd")), server_.messages[0]);
    EXPECT_TRUE(server_.terminated);
    // The next message starts clean, and two in one read come one after the other.
    exchange(fd, frame(2, std::string("\0\1", 2)) + frame(1, "z", true, false),
             [&](const std::string &) { return server_.messages.size() >= 3; });
    ASSERT_EQ(3u, server_.messages.size());
    EXPECT_EQ(std::make_pair(2, std::string("\0\1", 2)), server_.messages[1]);
    EXPECT_EQ(std::make_pair(1, std::string("z")), server_.messages[2]);
    EXPECT_TRUE(server_.terminated);
    // Every frame counts on its way in, the pong on its way out.
    EXPECT_EQ(5, g_in_frames);
    EXPECT_EQ(1, g_out_frames);
    close(fd);
}

// A frame's length announced in a wider field than it needs, as a peer may write it.
std::string wide_frame(const std::string &payload, int field) {
    return test::ws_frame(1, payload, true, true, field);
}

TEST_F(WsTest, MessageWaitsForEveryByteOfItsFrames) {
    struct Case {
        const char *name;
        int opcode;
        size_t length;  // of the payload, or one more on every other round
        std::function<std::string(const std::string &)> bytes;
    };
    const std::vector<Case> cases = {
        {"unmasked", 2, 5, [](const std::string &p) { return frame(2, p, true, false); }},
        {"masked", 1, 5, [](const std::string &p) { return frame(1, p); }},
        {"16-bit length", 1, 5, [](const std::string &p) { return wide_frame(p, 126); }},
        {"64-bit length", 1, 5, [](const std::string &p) { return wide_frame(p, 127); }},
        {"16-bit length, unmasked", 2, 300,
         [](const std::string &p) { return frame(2, p, true, false); }},
        {"fragments", 1, 5,
         [](const std::string &p) {
             return frame(1, p.substr(0, 2), false) + frame(0, p.substr(2));
         }},
    };
    server_.echo = false;
    const int fd = upgraded();
    for (const auto &c : cases) {
        // The length changes from round to round, so that a header read before its bytes
        // arrived would not find the right ones left in the read buffer by the round before.
        for (size_t k = 1; k < c.bytes(std::string(c.length + k % 2, 'x')).size(); k++) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(k));
            const std::string payload(c.length + k % 2, char('a' + k % 26));
            const std::string bytes = c.bytes(payload);
            const size_t before = server_.messages.size();
            const uint64_t read = ns_stat_received;
            ASSERT_EQ(ssize_t(k), write(fd, bytes.data(), k));
            ASSERT_TRUE(pump_until([&] { return ns_stat_received >= read + k; }));
            ns_poll();
            EXPECT_EQ(before, server_.messages.size());
            ASSERT_EQ(ssize_t(bytes.size() - k), write(fd, bytes.data() + k, bytes.size() - k));
            ASSERT_TRUE(pump_until([&] { return server_.messages.size() > before; }));
            EXPECT_EQ(before + 1, server_.messages.size());
            EXPECT_EQ(std::make_pair(c.opcode, payload), server_.messages.back());
        }
    }
    EXPECT_TRUE(server_.terminated);
    EXPECT_EQ(0, server_.count(NS_HTTP_EV_WS_ERROR));
    close(fd);
}

TEST_F(WsTest, SoftPingsAreAnsweredAndSoftPongsDropped) {
    struct Case {
        int opcode;
        std::string text;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {1, "PING", frame(1, "PONG", true, false)},
        {1, "PINGS", frame(1, "PONG", true, false)},  // only the first four bytes count
        {1, "", frame(1, "PONG", true, false)},
        {2, "PING", frame(2, "PONG", true, false)},
        {1, "PONG", ""},
        {1, "PIN", frame(1, "PONG", true, false)},
    };
    const int fd = upgraded();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A plain message behind it shows where the answer ends.
        const std::string tail = frame(1, "end", true, false);
        const std::string got =
            read_n(fd, frame(c.opcode, c.text) + frame(1, "end"), c.answer.size() + tail.size());
        EXPECT_EQ(c.answer + tail, got);
    }
    EXPECT_EQ(size_t(cases.size()), server_.messages.size());  // only the "end" messages
    close(fd);
}

TEST_F(WsTest, SentFramesChooseTheirLengthField) {
    struct Case {
        uint32_t length;
        std::string head;
    };
    const std::vector<Case> cases = {
        {125, "\x81\x7D"},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, "\x81\x7E\xFF\xFF"},
        {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    const int fd = upgraded();
    for (const auto &c : cases) {
        const std::string payload(c.length, 'x');
        ns_http_ws_send_text(server_.conn, payload.data(), c.length);
        const std::string got = read_n(fd, "", c.head.size() + c.length);
        EXPECT_EQ(c.head, got.substr(0, c.head.size())) << c.length;
        EXPECT_EQ(c.head.size() + c.length, got.size()) << c.length;
    }
    close(fd);
}

TEST_F(WsTest, BadAndOversizedFramesEndTheConnection) {
    ns_http_param_ws_max_message_size = 1000;
    const std::string too_big = std::string("\x88\x02\x03\xF1", 4);  // close, 1009
    const std::string broken = std::string("\x88\x02\x03\xEA", 4);   // close, 1002
    struct Case {
        std::string name;
        std::string bytes;
        std::string answer;  // what the server writes before it closes
    };
    std::vector<Case> cases = {
        {"continuation first", frame(0, "x"), broken},
        {"new message inside a fragmented one", frame(1, "a", false) + frame(1, "b"), broken},
        {"close frame", frame(8, std::string("\x03\xE8", 2)), ""},
        {"16-bit length past the bound, head only", std::string("\x81\xFE\x03\xE9\1\2\3\4", 8),
         too_big},
        {"64-bit length past the bound", head64(1001), too_big},
        {"64-bit length that would wrap", head64(~0ull), too_big},
        {"fragments that together pass the bound",
         frame(1, std::string(600, 'a'), false) + frame(0, std::string(401, 'b')), too_big},
        // A control frame is one frame of at most 125 bytes.
        {"fragmented ping", frame(9, "a", false) + frame(0, "b"), broken},
        {"fragmented ping inside a fragmented message",
         frame(1, "a", false) + frame(9, "p", false) + frame(0, "b"), broken},
        {"ping of 126 bytes", frame(9, std::string(126, 'p')), broken},
        {"pong of 126 bytes", frame(10, std::string(126, 'p')), broken},
        {"close of 126 bytes", frame(8, std::string(126, 'c')), broken},
        {"fragmented close", frame(8, std::string("\x03\xE8", 2), false), broken},
    };
    // Reserved opcodes, data (0x3-0x7) and control (0xB-0xF) alike, alone and between the
    // fragments of a message.
    for (const int op : {3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
        cases.push_back({"reserved opcode " + std::to_string(op), frame(op, "x"), broken});
        cases.push_back({"reserved opcode " + std::to_string(op) + " inside a fragmented message",
                         frame(1, "a", false) + frame(op, "") + frame(0, "b"), broken});
    }
    // Ended for its size, a link has its line with the shipped log switches (the trace off).
    ns_on_log_end = nstest::keep_log_line;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_.events.clear();
        server_.messages.clear();
        nstest::log_lines.clear();
        const int fd = upgraded();
        bool eof = false;
        const std::string got = exchange(
            fd, c.bytes, [](const std::string &) { return false; }, &eof);
        EXPECT_TRUE(eof);
        EXPECT_EQ(c.answer, got);
        EXPECT_TRUE(server_.messages.empty());
        EXPECT_EQ(1, server_.count(NS_HTTP_EV_WS_ERROR));
        EXPECT_EQ(1, server_.count(NS_HTTP_EV_WS_DISCONNECTED));
        EXPECT_EQ(c.answer == too_big ? 1 : 0,
                  nstest::logged_count("past its bound 1000: NS_ERROR_OVERFLOW"));
        close(fd);
    }
    // A message of exactly the bound passes; reserved bits are not looked at.
    const int fd = upgraded();
    std::string f = frame(1, std::string(1000, 'y'));
    f[0] = char(f[0] | 0x70);
    exchange(fd, f, [&](const std::string &) { return server_.messages.size() == 1; });
    ASSERT_EQ(1u, server_.messages.size());
    EXPECT_EQ(1000u, server_.messages[0].second.size());
    // A ping of 125 bytes is answered with all of them.
    const std::string ping(125, 'q');
    EXPECT_EQ(std::string("\x8A\x7D", 2) + ping, read_n(fd, frame(9, ping), 127));
    close(fd);
}

// A frame's header tells how long it is: the read buffer takes its payload into one block of
// that size, grown once, and unmasks it as it comes; or, when the bounds on memory cannot hold it,
// the link is refused at the header, before its payload comes.
TEST_F(WsTest, AFrameTakesTheRoomItsHeaderAnnouncesOrIsRefusedAtIt) {
    struct Case {
        const char *name;
        uint32_t link;  // ns_param_max_unsent
        uint64_t all;   // ns_param_max_unsent_total
        bool refused;
    };
    const Case cases[] = {
        {"within the bounds", 64u << 20, 256u << 20, false},
        {"past the link's bound", 1u << 20, 0, true},
        {"past the bound of all links", 0, 1u << 20, true},
    };
    std::string payload(2u << 20, 0);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = char('a' + i % 23);
    const std::string bytes = frame(1, payload);
    const size_t head = bytes.size() - payload.size();
    server_.echo = false;
    const uint32_t saved_link = ns_param_max_unsent;
    const uint64_t saved_all = ns_param_max_unsent_total;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ns_param_max_unsent = k.link;
        ns_param_max_unsent_total = k.all;
        server_.messages.clear();
        server_.errors.clear();
        const int fd = upgraded();
        ASSERT_GE(fd, 0);
        ns_connection *c = server_.conn->connection;
        bool eof = false;
        const uint64_t read = ns_stat_received;
        exchange(
            fd, bytes.substr(0, head + 1000),
            [&](const std::string &) { return ns_stat_received >= read + head + 1000; }, &eof);
        if (k.refused) {
            if (!eof)
                exchange(
                    fd, "", [](const std::string &) { return false; }, &eof);
            EXPECT_TRUE(eof);
            EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_OVERFLOW}, server_.errors);
            EXPECT_TRUE(server_.messages.empty());
        } else {
            EXPECT_EQ(head + payload.size(), c->rbuf.capacity);
            EXPECT_EQ(0, memcmp(c->rbuf.data + head, payload.data(), 1000));
            const uint8_t *block = c->rbuf.data;
            exchange(fd, bytes.substr(head + 1000),
                     [&](const std::string &) { return !server_.messages.empty(); });
            ASSERT_EQ(1u, server_.messages.size());
            EXPECT_TRUE(server_.messages[0].second == payload);
            EXPECT_EQ(block + head, server_.data);
        }
        close(fd);
    }
    ns_param_max_unsent = saved_link;
    ns_param_max_unsent_total = saved_all;
}

TEST_F(WsTest, CloseFromThePeerReportsParserErrorThenDisconnect) {
    const int fd = upgraded();
    bool eof = false;
    exchange(
        fd, frame(8, ""), [](const std::string &) { return false; }, &eof);
    EXPECT_TRUE(eof);
    ASSERT_EQ(1u, server_.errors.size());
    EXPECT_EQ(NS_ERROR_PARSER, server_.errors[0]);
    const auto &ev = server_.events;
    const auto at = [&](int e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    EXPECT_LT(at(NS_HTTP_EV_WS_ERROR), at(NS_HTTP_EV_WS_DISCONNECTED));
    EXPECT_LT(at(NS_HTTP_EV_WS_DISCONNECTED), at(NS_HTTP_EV_DISCONNECTED));
    // The record's end comes before its WebSocket state's, which is the last word.
    EXPECT_LT(at(NS_HTTP_EV_DISCONNECTED), at(NS_HTTP_EV_DELETED));
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(NS_HTTP_EV_WS_DELETED, ev.back());
    EXPECT_EQ(1, server_.count(NS_HTTP_EV_DELETED));
    close(fd);
}

TEST_F(WsTest, HeartbeatHeaderSetsPongIntervalAndInactivityTime) {
    freeze_clock();  // every turn is still a pass
    const int fd = upgraded("X-WebSocket-Heartbeat: 5000\r\n");
    ASSERT_NE(nullptr, server_.conn);
    EXPECT_EQ(10000, server_.conn->connection->timeout);
    const std::string pong("\x8A\x00", 2);
    EXPECT_EQ("", quiet(fd));
    for (int round = 0; round < 2; round++) {
        ns_clock_offset += 4900;
        EXPECT_EQ("", quiet(fd));
        ns_clock_offset += 100;
        EXPECT_EQ(pong, read_n(fd, "", 2));
    }
    close(fd);
    // Values the 16-bit fields cannot carry are held to them; others are not taken.
    struct Case {
        const char *value;
        uint16_t heartbeat, timeout;
    };
    for (const Case &c : {Case{"70000", 65535, 65535}, Case{"40000", 40000, 65535},
                          Case{"-5", 0, 30000}, Case{"x", 0, 30000}}) {
        SCOPED_TRACE(c.value);
        server_.conn = nullptr;
        const int other = upgraded(std::string("X-WebSocket-Heartbeat: ") + c.value + "\r\n");
        ASSERT_NE(nullptr, server_.conn);
        EXPECT_EQ(c.heartbeat, server_.conn->ws->heartbeat);
        EXPECT_EQ(c.timeout, server_.conn->connection->timeout);
        close(other);
    }
}

// Between its heartbeats an upgraded link waits for its own times: the one that stays silent is
// closed once its inactivity time (and the countdown's passes) is over, the one that spoke in
// between is kept until the same time after its message, and one the program closes goes at
// once.
TEST_F(WsTest, IdleLinksAreClosedByTheirOwnInactivityTime) {
    freeze_clock();  // every turn is still a pass
    ns_http_param_keepalive_time = 3000;
    static std::vector<std::string> *lines;
    std::vector<std::string> ws_lines;
    lines = &ws_lines;
    ns_http_ws_on_log = [](const char *l) { lines->push_back(l); };
    const auto closed_for_inactivity = [&] {
        return std::count_if(ws_lines.begin(), ws_lines.end(), [](const std::string &l) {
            return l.find("close after inactivity 3 s") != std::string::npos;
        });
    };
    const int silent = upgraded();
    const int speaks = upgraded();
    EXPECT_EQ("", quiet(silent));
    ns_clock_offset += 2000;
    EXPECT_EQ(std::string("\x81\x02hi", 4), read_n(speaks, frame(1, "hi"), 4));
    ns_clock_offset += 1000;
    EXPECT_TRUE(closes(silent));
    EXPECT_EQ(1, closed_for_inactivity());
    bool eof = false;
    EXPECT_EQ("", quiet(speaks, "", &eof));
    EXPECT_FALSE(eof);
    ns_clock_offset += 2000;
    EXPECT_TRUE(closes(speaks));
    EXPECT_EQ(2, closed_for_inactivity());
    close(silent);
    close(speaks);

    server_.conn = nullptr;
    const int closed = upgraded();
    ASSERT_NE(nullptr, server_.conn);
    EXPECT_EQ("", quiet(closed, "", &eof));
    EXPECT_FALSE(eof);
    ns_http_close(server_.conn);
    EXPECT_TRUE(closes(closed));
    close(closed);
}

TEST_F(WsTest, TunnelAddressIsTakenOnlyFromLocalLinks) {
    // A client bound to 127.0.0.2 reaches the listener on loopback too, but is no local peer.
    for (const char *from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        server_.conn = nullptr;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, from, &sin.sin_addr);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin));
        sin.sin_port = htons(ws_port_);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin));
        nstest::set_nonblocking(fd);
        exchange(fd, handshake("X-WebSocket-Tunnel-IP: 10.1.2.3\r\n"),
                 [&](const std::string &) { return server_.conn != nullptr; });
        ASSERT_NE(nullptr, server_.conn);
        EXPECT_STREQ(strcmp(from, "127.0.0.1") == 0 ? "10.1.2.3" : from,
                     ns_ip(server_.conn->connection));
        close(fd);
    }
}

// A message handler takes the messages instead of event 14; one that does not take the whole
// message ends the connection.
int32_t g_handler_result = -1;  // -1: the message's length
std::vector<std::string> g_handled;
int32_t take_message(ns_http_conn *, uint8_t *data, uint32_t length) {
    g_handled.emplace_back(reinterpret_cast<char *>(data), length);
    return g_handler_result < 0 ? int32_t(length) : g_handler_result;
}

TEST_F(WsTest, MessageHandlerTakesMessagesAndItsResultCounts) {
    for (const int32_t result : {-1, 0}) {
        SCOPED_TRACE(result);
        g_handler_result = result;
        g_handled.clear();
        server_.events.clear();
        server_.messages.clear();
        const int fd = upgraded();
        server_.conn->ws->message_handler = take_message;
        bool eof = false;
        exchange(fd, frame(1, "json"), [](const std::string &) { return !g_handled.empty(); });
        if (result == 0)
            eof = closes(fd);
        else
            quiet(fd, "", &eof);
        EXPECT_EQ(std::vector<std::string>{"json"}, g_handled);
        EXPECT_TRUE(server_.messages.empty());
        EXPECT_EQ(result == 0, eof);
        close(fd);
    }
}

TEST_F(WsTest, ClientWithABadUrlGetsTheUriError) {
    Peer &client = clients_[0];
    ns_http_conn *hc = ns_http_ws_connect("ws://", 0, 1000, peer_handler, &client);
    ASSERT_NE(nullptr, hc);
    EXPECT_EQ(nullptr, hc->ws);
    EXPECT_EQ(NS_HTTP_ERROR_URI, hc->connection->pending_error);
}

// ---- Our client ----

TEST_F(WsTest, ClientHandshakeIsCheckedAndLocalFramesGoUnmasked) {
    for (const bool good : {false, true}) {
        SCOPED_TRACE(good);
        RawServer srv;
        Peer &client = clients_[good ? 0 : 1];
        std::vector<std::string> log;
        static std::vector<std::string> *lines;
        lines = &log;
        ns_http_ws_on_log = [](const char *l) { lines->push_back(l); };
        const auto invalid = [&] {
            for (const auto &l : log)
                if (l.find("invalid Sec-WebSocket-Key") != std::string::npos) return true;
            return false;
        };
        const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port) + "/svc?a=1";
        ns_http_conn *hc = ns_http_ws_connect(url.c_str(), 0, 8000, peer_handler, &client);
        const std::string req = handshake_request(srv);
        ASSERT_NE(std::string::npos, req.find("\r\n\r\n"));
        EXPECT_EQ(0u, req.find("GET /svc?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"));
        EXPECT_NE(std::string::npos, req.find("\r\nX-WebSocket-Heartbeat: 4000\r\n"));
        const std::string key = httptest::header(req, "Sec-WebSocket-Key");
        EXPECT_EQ(24u, key.size());
        char accept[32];
        get_sec_websocket_accept(accept, key.c_str());
        const std::string answer =
            upgrade_answer(good ? accept : kAccept) + frame(1, "hello", true, false);
        ASSERT_EQ(ssize_t(answer.size()), write(srv.fd, answer.data(), answer.size()));
        pump_until([&] { return client.count(NS_HTTP_EV_WS_CONNECTED) > 0 || invalid(); });
        if (!good) {
            EXPECT_EQ(0, client.count(NS_HTTP_EV_WS_CONNECTED));
            EXPECT_TRUE(invalid());
            continue;
        }
        // The frame behind the answer's head in the same read is read as well.
        pump_until([&] { return !client.messages.empty(); });
        ASSERT_EQ(1u, client.messages.size());
        EXPECT_EQ("hello", client.messages[0].second);
        EXPECT_EQ(4000, hc->ws->heartbeat);
        std::string got;
        pump_until([&] {
            got += nstest::drain(srv.fd);
            return got.size() >= 7;
        });
        EXPECT_EQ(frame(1, "hello", true, false), got);  // the echo, unmasked on loopback
        // The client pings once half its time-out has passed (every turn is a pass here).
        freeze_clock();
        ns_clock_offset += int64_t(hc->ws->last_heartbeat) + 3999 - ns_clock();
        got.clear();
        for (int i = 0; i < 5; i++) ns_poll();
        EXPECT_EQ("", nstest::drain(srv.fd));
        ns_clock_offset += 1;
        ns_poll();
        // No pass runs while the clock stands; the turns only wait for the bytes.
        pump_until([&] {
            got += nstest::drain(srv.fd);
            return got.size() >= 2;
        });
        EXPECT_EQ(std::string("\x89\x00", 2), got);
    }
}

// What our client saw of an answer that refused its upgrade.
struct Refusal {
    int events = 0;
    int status = 0;
    uint16_t error = 0;
    std::string body;
    bool lost = false;
    bool websocket = true;  // the connection's WebSocket flag when the answer came
};

// The connection may be gone by the time the test looks again, so what matters is kept here.
int refusal_handler(ns_http_conn *conn, int event, void *data, void *user) {
    auto *r = static_cast<Refusal *>(user);
    if (event == NS_HTTP_EV_WS_DISCONNECTED) r->lost = true;
    if (event != NS_HTTP_EV_RESPONSE) return 0;
    const auto *resp = static_cast<http_response *>(data);
    r->websocket = (conn->flags & NS_HTTP_F_WS) != 0;
    r->events++;
    r->status = resp->status_code;
    r->error = resp->error;
    r->body.assign(resp->body != nullptr ? resp->body : "", resp->body_length);
    return 0;
}

TEST_F(WsTest, ClientRefusedGetsTheAnswerAsEventEight) {
    RawServer srv;
    Refusal seen;
    const std::string url = "ws://127.0.0.1:" + std::to_string(srv.port) + "/";
    ASSERT_NE(nullptr, ns_http_ws_connect(url.c_str(), 0, 8000, refusal_handler, &seen));
    const std::string req = handshake_request(srv);
    ASSERT_NE(std::string::npos, req.find("\r\n\r\n"));
    // The body comes in a later read than the head.
    const std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nno ";
    ASSERT_EQ(ssize_t(head.size()), write(srv.fd, head.data(), head.size()));
    for (int i = 0; i < 5; i++) ns_poll();
    EXPECT_EQ(0, seen.events);
    ASSERT_EQ(6, write(srv.fd, "access", 6));
    ASSERT_TRUE(pump_until([&] { return seen.events > 0; }));
    EXPECT_EQ(1, seen.events);
    EXPECT_EQ(403, seen.status);
    EXPECT_EQ(0, seen.error);
    EXPECT_EQ("no access", seen.body);
    EXPECT_FALSE(seen.websocket);
    // The connection is closed after the answer, and not made again.
    bool eof = false;
    EXPECT_TRUE(pump_until([&] {
        nstest::drain(srv.fd, &eof);
        return eof;
    }));
    EXPECT_TRUE(seen.lost);
    EXPECT_EQ(1, seen.events);
}

// ---- Tunnels ----

int tunnel_handler(ns_http_conn *conn, int event, void *, void *user) {
    if (event == NS_HTTP_EV_WS_CREATED)
        ns_http_ws_tunnel(conn, static_cast<std::string *>(user)->c_str(), 0, 8000);
    return 0;
}

class TunnelTest : public WsTest {
   protected:
    void SetUp() override {
        WsTest::SetUp();
        tunnel_port_ = nstest::port_of(ns_http_listen(0, 0, tunnel_handler, &upstream_));
        ASSERT_NE(0, tunnel_port_);
    }
    std::string upstream_;
    uint16_t tunnel_port_ = 0;
};

TEST_F(TunnelTest, HoldsTheBrowsersFramesUntilTheUpstreamUpgradesAndClosesBothEnds) {
    for (const bool browser_leaves : {true, false}) {
        SCOPED_TRACE(browser_leaves);
        RawServer srv;
        upstream_ = "ws://127.0.0.1:" + std::to_string(srv.port) + "/svc";
        std::string answer;
        const int fd = upgraded("", &answer, tunnel_port_);
        EXPECT_EQ(0u, answer.find("HTTP/1.1 101 ")) << answer;
        const std::string req = handshake_request(srv);
        ASSERT_EQ(0u, req.find("GET /svc HTTP/1.1\r\n")) << req;
        EXPECT_EQ("127.0.0.1", httptest::header(req, "X-WebSocket-Tunnel-IP"));
        // The upstream answers slowly: what the browser sends meanwhile waits in the tunnel.
        const std::string early = frame(1, "early") + frame(2, std::string(300, 'e'));
        ASSERT_EQ(ssize_t(early.size()), write(fd, early.data(), early.size()));
        std::string up;
        for (int i = 0; i < 20; i++) {
            ns_poll();
            up += nstest::drain(srv.fd);
        }
        EXPECT_EQ("", up);
        char accept[32];
        get_sec_websocket_accept(accept, httptest::header(req, "Sec-WebSocket-Key").c_str());
        const std::string down = frame(1, "down", true, false);
        const std::string reply = upgrade_answer(accept) + down;
        ASSERT_EQ(ssize_t(reply.size()), write(srv.fd, reply.data(), reply.size()));
        // Both ways, byte for byte: masked frames up, unmasked frames down.
        EXPECT_EQ(down, read_n(fd, "", down.size()));
        const std::string later = frame(1, "later");
        ASSERT_EQ(ssize_t(later.size()), write(fd, later.data(), later.size()));
        pump_until([&] {
            up += nstest::drain(srv.fd);
            return up.size() >= early.size() + later.size();
        });
        EXPECT_EQ(early + later, up);
        // Losing either end closes the other.
        bool eof = false;
        if (browser_leaves) {
            close(fd);
            pump_until([&] {
                nstest::drain(srv.fd, &eof);
                return eof;
            });
        } else {
            close(srv.fd);
            srv.fd = -1;
            read_n(fd, "", SIZE_MAX, &eof);
            close(fd);
        }
        EXPECT_TRUE(eof);
    }
}

TEST_F(TunnelTest, UpstreamThatRefusesOrIsMissingClosesTheBrowser) {
    const nstest::RefusedPort refused;
    ASSERT_NE(0, refused.port());
    const uint16_t nobody = refused.port();
    const struct {
        const char *url;
        bool listening;
    } cases[] = {
        {"ws://127.0.0.1:%u/svc", true},   // answers 404
        {"ws://127.0.0.1:%u/svc", false},  // nothing listens there
        {"ws://", false},                  // a URL that does not parse
    };
    for (const auto &k : cases) {
        RawServer srv;
        char url[64];
        snprintf(url, sizeof url, k.url, k.listening ? srv.port : nobody);
        SCOPED_TRACE(url);
        upstream_ = url;
        std::string answer;
        const int fd = upgraded("", &answer, tunnel_port_);
        if (k.listening) {
            handshake_request(srv);
            const std::string no = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            ASSERT_EQ(ssize_t(no.size()), write(srv.fd, no.data(), no.size()));
        }
        bool eof = false;
        read_n(fd, frame(1, "lost"), SIZE_MAX, &eof);
        EXPECT_TRUE(eof);
        close(fd);
    }
}

// ---- Python's websockets library ----

// Serves the loop until the child ends (or prints until).
void serve(test::Child &child, const std::string &until = "") {
    ns_param_poll_interval = 10;
    for (const test::Deadline deadline;;) {
        ns_poll();
        const bool done = child.finished();
        if (done || (!until.empty() && child.output().find(until) != std::string::npos)) break;
        if (deadline.passed()) {
            ADD_FAILURE() << "the child did not end: " << child.output();
            break;
        }
    }
    ns_param_poll_interval = 0;
}

constexpr char kPyClient[] = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send("hello"); print("text", await ws.recv())
        await ws.send(b"\x00\x01\xff"); print("binary", (await ws.recv()).hex())
        await ws.send(["frag", "ment", "ed"]); print("fragmented", await ws.recv())
        big = "x" * 70000
        await ws.send(big); print("big", await ws.recv() == big)
        await (await ws.ping(b"p")); print("pong")
        await ws.send("PING"); print("soft", await ws.recv())
        await ws.close(); print("closed", ws.close_code)
asyncio.run(asyncio.wait_for(main(), 20))
)";

// Runs the Python client against port, whose far end is our echoing server.
void python_client_echoes(uint16_t port, const Peer &server) {
    test::Child py(
        {"/usr/bin/python3", "-c", kPyClient, "ws://127.0.0.1:" + std::to_string(port) + "/"});
    serve(py);
    EXPECT_EQ(0, py.status()) << py.output();
    EXPECT_EQ(
        "text hello\nbinary 0001ff\nfragmented fragmented\nbig True\npong\nsoft PONG\n"
        "closed 1006\n",
        py.output());
    ASSERT_EQ(4u, server.messages.size());
    EXPECT_EQ(std::make_pair(2, std::string("\0\1\xff", 3)), server.messages[1]);
    EXPECT_EQ(std::make_pair(1, std::string("fragmented")), server.messages[2]);
    // The peer's close ended the connection from here.
    EXPECT_EQ(1, server.count(NS_HTTP_EV_WS_DISCONNECTED));
}

TEST_F(WsTest, PythonClientDrivesOurServer) {
    python_client_echoes(ws_port_, server_);
}

// The native ping and the soft one are answered by the far end, and its end closes both.
TEST_F(TunnelTest, PythonClientThroughTheTunnelToOurServer) {
    upstream_ = "ws://127.0.0.1:" + std::to_string(ws_port_) + "/";
    python_client_echoes(tunnel_port_, server_);
}

constexpr char kPyServer[] = R"(
import asyncio, sys, websockets
async def echo(ws, path=None):
    async for msg in ws:
        await ws.send(msg)
    print("close", ws.close_code, ws.close_reason, flush=True)
done = asyncio.Event()
async def run():
    async def ended(ws, path=None):
        await echo(ws)
        done.set()
    async with websockets.serve(ended, "127.0.0.2", 0) as server:
        print("ready", server.sockets[0].getsockname()[1], flush=True)
        await done.wait()
asyncio.run(asyncio.wait_for(run(), 20))
)";

TEST_F(WsTest, OurClientAgainstPythonServer) {
    // 127.0.0.2 is no local link to the client, so it masks its frames, which the Python server
    // insists on.
    test::Child py({"/usr/bin/python3", "-c", kPyServer});
    const std::string ready = py.wait_for_line("ready ");
    const uint16_t port = uint16_t(atoi(ready.c_str() + std::min<size_t>(ready.size(), 6)));
    ASSERT_NE(0, port) << py.output();
    Peer &client = clients_[0];
    client.echo = false;
    const std::string url = "ws://127.0.0.2:" + std::to_string(port) + "/";
    ns_http_conn *hc = ns_http_ws_connect(url.c_str(), 0, 10000, peer_handler, &client);
    ASSERT_TRUE(pump_until([&] { return client.count(NS_HTTP_EV_WS_CONNECTED) > 0; }));
    const std::string big(70000, 'b');
    ns_http_ws_send_text(hc, "hello", 0);
    ns_http_ws_send_data(hc, big.data(), uint32_t(big.size()));
    ASSERT_TRUE(pump_until([&] { return client.messages.size() >= 2; })) << py.output();
    EXPECT_EQ(std::make_pair(1, std::string("hello")), client.messages[0]);
    EXPECT_EQ(std::make_pair(2, big), client.messages[1]);
    ns_http_ws_close_ex(hc, 1000, "bye");
    serve(py);
    EXPECT_EQ(0, py.status()) << py.output();
    EXPECT_NE(std::string::npos, py.output().find("close 1000 bye")) << py.output();
}

}  // namespace

// WebSocket frames against every split of their bytes, through the loop on loopback links: every
// message shape (7-, 16- and 64-bit lengths, masked and not, fragments with control frames
// between them, several messages in one read) is sent in two reads cut at every byte, with
// another link's message, a periodic pass or nothing between the reads, its messages taken at
// once or held for waiting turns. After every turn the parser's state is checked against the
// bytes the record holds. Frames that end the connection are followed by more bytes in a later
// read, which comes before the pass that reports the error.
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ns_http.h"
#include "ns_http_fixture.h"
#include "ws_hold.h"
#include "ws_raw.h"

namespace {

using httptest::HttpTest;
using test::ws_frame;

// Payload bytes that no soft ping or pong could be mistaken for.
std::string text(size_t n, char first) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = char(first + i % 23);
    return s;
}

struct Msg {
    int opcode;
    std::string payload;
    bool operator==(const Msg &o) const { return opcode == o.opcode && payload == o.payload; }
};

std::ostream &operator<<(std::ostream &os, const Msg &m) {
    return os << "(" << m.opcode << ", " << m.payload.size() << " bytes)";
}

// Bytes a client sends, the messages they make, and what the server writes back.
struct Script {
    const char *name;
    std::string bytes;
    std::vector<Msg> messages;
    std::string answer;  // pongs, and the close frame of a refusal
    uint16_t error = 0;  // the error that ends the connection; 0 for none
};

// A client socket and what the server's side of it saw.
struct Link {
    int fd = -1;
    ns_http_conn *conn = nullptr;  // the server's side; null once freed
    const std::vector<Msg> *want = nullptr;
    size_t want_from = 0;  // got's size where want begins
    std::vector<Msg> got;
    std::vector<uint16_t> errors;
    test::WsHold hold;
    bool unterminated = false;
    int readable = 0;        // readiness events of the server's record
    bool unchecked = false;  // a test broke the parser's state on purpose
};

std::deque<Link> links;
Link *upgrading = nullptr;
ns_handler http_net = nullptr;

Link *link_of(const ns_http_conn *hc) {
    for (Link &l : links)
        if (l.conn == hc) return &l;
    return nullptr;
}

// Counts the record's readiness, then lets the HTTP layer have the event.
int spy(ns_connection *c, int ev, void *data, void *user) {
    if (ev == NS_EV_READABLE)
        if (Link *l = link_of(static_cast<ns_http_conn *>(c->user)); l != nullptr) l->readable++;
    return http_net(c, ev, data, user);
}

// A message waits as long as its link's requests would: the turn handler below takes it later.
int32_t take(ns_http_conn *hc, uint8_t *data, uint32_t length) {
    Link *l = link_of(hc);
    if (l == nullptr) return -1;
    if (test::ws_hold_message(&l->hold)) return NS_HTTP_WS_HOLD;
    if (data[length] != 0) l->unterminated = true;
    l->got.push_back(
        {int(hc->ws->message_opcode), std::string(reinterpret_cast<char *>(data), length)});
    return int32_t(length);
}

bool release_held() {
    bool left = false;
    for (Link &l : links) left |= test::ws_hold_turn(&l.hold, l.conn);
    return left;
}

int server_handler(ns_http_conn *hc, int event, void *data, void *) {
    if (event == NS_HTTP_EV_WS_CONNECTED && upgrading != nullptr) {
        upgrading->conn = hc;
        hc->ws->message_handler = take;
        http_net = hc->connection->handler;
        hc->connection->handler = spy;
        upgrading = nullptr;
    }
    Link *l = link_of(hc);
    if (l == nullptr) return 0;
    if (event == NS_HTTP_EV_WS_ERROR) l->errors.push_back(*static_cast<uint16_t *>(data));
    if (event == NS_HTTP_EV_DELETED) l->conn = nullptr;
    return 0;
}

// What the parser holds must be in the record's read buffer: the first frame's header and the
// payload gathered so far (the message's own bytes, unmasked), and the header of a frame under
// way behind them.
void check_state(const Link &l) {
    if (l.unchecked) return;
    const char *fault = test::ws_state_fault(l.conn);
    ASSERT_EQ(nullptr, fault) << fault;
    if (l.conn == nullptr || l.conn->ws == nullptr || l.conn->connection == nullptr) return;
    const ns_connection *c = l.conn->connection;
    const ws_state *ws = l.conn->ws;
    if (c->flags & NS_F_CLOSED) return;
    const size_t next = l.got.size() - std::min(l.got.size(), l.want_from);
    if (ws->first_header_len == 0 || l.want == nullptr || next >= l.want->size()) return;
    const std::string &payload = (*l.want)[next].payload;
    ASSERT_LE(ws->length, payload.size());
    const auto *p =
        reinterpret_cast<const char *>(c->rbuf.data + c->rbuf.pos) + ws->first_header_len;
    ASSERT_EQ(payload.substr(0, ws->length), std::string(p, ws->length));
}

class WsSplitTest : public HttpTest {
   protected:
    void SetUp() override {
        HttpTest::SetUp();
        links.clear();
        saved_source_ = ns_clock_source;
        // The clock stands still: a pass runs only where a test moves it, so the reads of a
        // split come between the same passes however slowly the machine runs.
        frozen_ = ns_clock_source();
        ns_clock_source = [] { return frozen_; };
        ns_param_poll_interval = 1000;
        ns_clock_offset += 1000;
        ns_poll();  // the first pass, which any first turn runs
        ASSERT_EQ(0, ns_listen_turn(release_held));
        port_ws_ = nstest::port_of(ns_http_listen(0, 0, server_handler, nullptr));
        ASSERT_NE(0, port_ws_);
    }
    void TearDown() override {
        for (Link &l : links)
            if (l.fd >= 0) close(l.fd);
        ns_http_ws_on_out_frame = nullptr;
        HttpTest::TearDown();
        links.clear();
        ns_clock_source = saved_source_;
    }

    // Turns until done(), the parser's state checked after each; false when the patience ran
    // out. A turn waits for events at most one poll interval.
    static bool serve(const std::function<bool()> &done) {
        for (const test::Deadline deadline; !done();) {
            if (deadline.passed() || ::testing::Test::HasFatalFailure()) return false;
            ns_poll();
            for (const Link &l : links) check_state(l);
        }
        return true;
    }
    static void pass() {
        ns_clock_offset += ns_param_poll_interval;
        ns_poll();
        for (const Link &l : links) check_state(l);
    }

    // A new client upgraded on the WebSocket listener.
    Link &connect() {
        Link &l = links.emplace_back();
        l.fd = nstest::tcp_client(port_ws_);
        EXPECT_GE(l.fd, 0);
        if (l.fd < 0) return l;
        nstest::set_nonblocking(l.fd);
        const int one = 1;
        setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string req =
            "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        upgrading = &l;
        send_all(l.fd, req);
        std::string head;
        EXPECT_TRUE(serve([&] {
            head += nstest::drain(l.fd);
            return l.conn != nullptr && head.find("\r\n\r\n") != std::string::npos;
        }));
        return l;
    }

    // Sends bytes and serves until the server has read them.
    static void send_read(const Link &l, const std::string &bytes) {
        const uint64_t before = ns_stat_received;
        send_all(l.fd, bytes);
        EXPECT_TRUE(serve([&] { return ns_stat_received >= before + bytes.size(); }));
    }

    enum class Between { nothing, other_link, pass };

    // What comes between the two reads of a split.
    void between(Between what, Link *other) {
        if (what == Between::pass) {
            pass();
        } else if (what == Between::other_link) {
            // The other link's read goes through the shared block too, so it overwrites whatever
            // bytes an earlier read of the first link left there, with bytes that read as empty
            // final continuation frames wherever a parse might look.
            const size_t n = other->got.size();
            const std::string payload(4096 + n % 7, char(0x80));
            send_all(other->fd, ws_frame(2, payload, true, false));
            EXPECT_TRUE(serve([&] { return other->got.size() > n; }));
            if (other->got.size() > n) {
                EXPECT_EQ(payload, other->got[n].payload);
            }
        }
    }

    // Runs the script on link l split after k bytes; the link is kept for the next split.
    void run_whole(Link &l, const Script &s, size_t k, Between what, Link *other) {
        l.want = &s.messages;
        l.want_from = l.got.size();
        send_read(l, s.bytes.substr(0, k));
        between(what, other);
        send_all(l.fd, s.bytes.substr(k));
        std::string answer;
        EXPECT_TRUE(serve([&] {
            answer += nstest::drain(l.fd);
            return l.got.size() >= l.want_from + s.messages.size() &&
                   answer.size() >= s.answer.size();
        }));
        const std::vector<Msg> got(l.got.begin() + long(std::min(l.want_from, l.got.size())),
                                   l.got.end());
        EXPECT_EQ(s.messages, got);
        EXPECT_EQ(s.answer, answer);
        EXPECT_TRUE(l.errors.empty());
    }

    // Runs a script that ends the connection, split after k bytes, on a link of its own: what
    // came before the bad frame is taken, nothing after it, and the error ends the link at the
    // next pass.
    void run_failing(const Script &s, size_t k, int hold, Between what, Link *other) {
        Link &l = connect();
        if (l.conn == nullptr) return;
        l.hold.turns = hold;
        l.want = &s.messages;
        // The link's own bound, as the layer above sets it for links that may send less.
        l.conn->ws->max_message = 64;
        send_read(l, s.bytes.substr(0, k));
        between(what, other);
        const int readable = l.readable;
        send_all(l.fd, s.bytes.substr(k));
        // Once the rest is announced the record may read it or not, but not before the pass.
        EXPECT_TRUE(serve([&] {
            return l.conn != nullptr && l.readable > readable &&
                   l.conn->connection->pending_error != 0;
        }));
        std::string answer;
        bool eof = false;
        pass();
        EXPECT_TRUE(serve([&] {
            answer += nstest::drain(l.fd, &eof);
            return eof;
        }));
        EXPECT_EQ(s.messages, l.got);
        EXPECT_EQ(s.answer, answer);
        EXPECT_EQ(std::vector<uint16_t>{s.error}, l.errors);
        EXPECT_FALSE(l.unterminated);
        close(l.fd);
        l.fd = -1;
    }

    // Every split point of short scripts; around the headers, the shared block's size and the
    // end for long ones.
    static std::vector<size_t> splits(const std::string &bytes) {
        std::vector<size_t> at;
        if (bytes.size() <= 1024) {
            for (size_t k = 1; k < bytes.size(); k++) at.push_back(k);
            return at;
        }
        for (size_t k :
             {size_t(1), size_t(2), size_t(9), size_t(10), size_t(13), size_t(14), size_t(15),
              size_t(65535), size_t(65536), size_t(65537), bytes.size() - 20, bytes.size() - 1})
            if (k < bytes.size()) at.push_back(k);
        return at;
    }

    uint16_t port_ws_ = 0;
    int64_t (*saved_source_)() = nullptr;
    static inline int64_t frozen_ = 0;
};

std::vector<Script> whole_scripts() {
    const std::string a = text(5, 'a'), b = text(200, 'b'), big = text(70000, 'c');
    const std::string pong = ws_frame(10, "", true, false);
    std::vector<Script> v = {
        {"7-bit masked", ws_frame(1, a), {{1, a}}, ""},
        {"7-bit unmasked binary", ws_frame(2, a, true, false), {{2, a}}, ""},
        {"16-bit", ws_frame(1, b), {{1, b}}, ""},
        {"16-bit field, short payload", ws_frame(2, a, true, true, 126), {{2, a}}, ""},
        {"64-bit field, short payload", ws_frame(1, a, true, false, 127), {{1, a}}, ""},
        {"64-bit, past the shared block", ws_frame(2, big), {{2, big}}, ""},
        {"fragments",
         ws_frame(1, a.substr(0, 2), false) + ws_frame(0, b, false, true, 127) +
             ws_frame(0, a.substr(2)),
         {{1, a.substr(0, 2) + b + a.substr(2)}},
         ""},
        {"ping and pong between fragments",
         ws_frame(2, a, false, false) + ws_frame(9, "pi") + ws_frame(0, b, false, true, 126) +
             ws_frame(10, "po", true, false) + ws_frame(0, "z"),
         {{2, a + b + "z"}},
         ws_frame(10, "pi", true, false)},
        {"several messages in one read",
         ws_frame(1, a) + ws_frame(2, b, true, false) + ws_frame(1, "x", false) + ws_frame(9, "") +
             ws_frame(0, "y") + ws_frame(1, a, true, true, 127),
         {{1, a}, {2, b}, {1, "xy"}, {1, a}},
         pong},
    };
    return v;
}

std::vector<Script> failing_scripts() {
    const std::string close = ws_frame(8, std::string("\x03\xE8", 2));
    const std::string rest = ws_frame(0, text(30, 'r')) + ws_frame(1, "next");
    return {
        {"close between fragments",
         ws_frame(1, "first") + ws_frame(1, "ab", false) + close + rest,
         {{1, "first"}},
         "",
         NS_ERROR_PARSER},
        {"new message between fragments",
         ws_frame(1, "first") + ws_frame(1, "ab", false) + ws_frame(2, "cd") + rest,
         {{1, "first"}},
         std::string("\x88\x02\x03\xEA", 4),
         NS_ERROR_PARSER},
        {"fragments past the bound",
         ws_frame(1, "first") + ws_frame(1, text(40, 'a'), false) +
             ws_frame(0, text(30, 'b'), false) + rest,
         {{1, "first"}},
         std::string("\x88\x02\x03\xF1", 4),
         NS_ERROR_OVERFLOW},
    };
}

// A message's bytes may come in any two reads, and whatever comes between them (another link's
// read through the shared block, a pass, a waiting turn) leaves the message as it was sent.
TEST_F(WsSplitTest, EveryShapeAtEverySplitPoint) {
    const std::vector<Script> scripts = whole_scripts();
    for (const int hold : {0, 2}) {
        for (const Between what : {Between::nothing, Between::other_link, Between::pass}) {
            Link &other = connect();
            Link &l = connect();
            l.hold.turns = hold;
            for (const Script &s : scripts) {
                for (const size_t k : splits(s.bytes)) {
                    SCOPED_TRACE(std::string(s.name) + ", hold " + std::to_string(hold) +
                                 ", between " + std::to_string(int(what)) + ", split at " +
                                 std::to_string(k));
                    run_whole(l, s, k, what, &other);
                    if (HasFailure()) return;
                }
            }
            EXPECT_FALSE(l.unterminated);
        }
    }
}

// A message's bytes may also come one read per byte.
TEST_F(WsSplitTest, EveryShapeByteByByte) {
    for (const int hold : {0, 1}) {
        Link &l = connect();
        l.hold.turns = hold;
        for (const Script &s : whole_scripts()) {
            if (s.bytes.size() > 1024) continue;
            SCOPED_TRACE(std::string(s.name) + ", hold " + std::to_string(hold));
            l.want = &s.messages;
            l.want_from = l.got.size();
            for (size_t k = 0; k + 1 < s.bytes.size(); k++) send_read(l, s.bytes.substr(k, 1));
            send_all(l.fd, s.bytes.substr(s.bytes.size() - 1));
            std::string answer;
            EXPECT_TRUE(serve([&] {
                answer += nstest::drain(l.fd);
                return l.got.size() >= l.want_from + s.messages.size() &&
                       answer.size() >= s.answer.size();
            }));
            EXPECT_EQ(s.messages, std::vector<Msg>(l.got.begin() + long(l.want_from), l.got.end()));
            EXPECT_EQ(s.answer, answer);
        }
        EXPECT_TRUE(l.errors.empty());
    }
}

// A frame that ends the connection in the middle of a message, with more bytes behind it in a
// later read: nothing after it is taken, and its bytes are never parsed against what the failed
// message left.
TEST_F(WsSplitTest, FailingFrameAtEverySplitPoint) {
    for (const Script &s : failing_scripts()) {
        for (const int hold : {0, 2}) {
            for (const Between what : {Between::nothing, Between::other_link}) {
                Link &other = connect();
                for (const size_t k : splits(s.bytes)) {
                    SCOPED_TRACE(std::string(s.name) + ", hold " + std::to_string(hold) +
                                 ", between " + std::to_string(int(what)) + ", split at " +
                                 std::to_string(k));
                    run_failing(s, k, hold, what, &other);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// State that disagrees with the bytes (a message under way, or one held whole, that the buffer
// does not hold) is refused with a close 1002 before a byte past the buffer is read or moved.
TEST_F(WsSplitTest, StateThatDisagreesWithTheBytesIsRefused) {
    struct Case {
        const char *name;
        std::string first;  // sent before the state is broken
        int hold;
    };
    const Case cases[] = {
        {"fragment under way", ws_frame(1, "ab", false), 0},
        {"message held whole", ws_frame(1, "ab"), 1 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link &l = connect();
        ASSERT_NE(nullptr, l.conn);
        l.hold.turns = c.hold;
        send_read(l, c.first);
        ASSERT_NE(0, l.conn->ws->first_header_len);
        l.unchecked = true;
        l.conn->ws->length += 5000;
        l.hold.turns = 0;
        send_all(l.fd, ws_frame(0, "cd"));
        EXPECT_TRUE(serve([&] { return l.conn->connection->pending_error != 0; }));
        pass();
        std::string answer;
        bool eof = false;
        EXPECT_TRUE(serve([&] {
            answer += nstest::drain(l.fd, &eof);
            return eof;
        }));
        EXPECT_EQ(std::string("\x88\x02\x03\xEA", 4), answer);
        EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_PARSER}, l.errors);
        EXPECT_TRUE(l.got.empty());
    }
}

// A control frame's answer whose hook closes the connection (the buffer is emptied, the message
// cleared) ends the parse of the bytes in hand: nothing is taken from them afterwards.
TEST_F(WsSplitTest, CloseFromTheAnswerToAControlFrameEndsTheParse) {
    static ns_http_conn *closing;
    Link &l = connect();
    ASSERT_NE(nullptr, l.conn);
    closing = l.conn;
    ns_http_ws_on_out_frame = [](ns_http_conn *hc) {
        if (hc == closing) ns_close(hc->connection);
    };
    send_all(l.fd,
             ws_frame(1, "ab", false) + ws_frame(9, "p") + ws_frame(0, "cd") + ws_frame(1, "next"));
    std::string answer;
    bool eof = false;
    EXPECT_TRUE(serve([&] {
        answer += nstest::drain(l.fd, &eof);
        return eof;
    }));
    EXPECT_EQ(ws_frame(10, "p", true, false), answer);
    EXPECT_TRUE(l.got.empty());
}

}  // namespace

// BNRY framing over real sockets: the frame parser's byte vectors, pings and the service command,
// the send calls, the event translation and the switch of a raw record.
#include "ns_bnry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ns_fixture.h"
#include "tmpdir.h"

namespace {

using nstest::drain;
using nstest::NsTest;
using nstest::set_nonblocking;
using nstest::unix_client;

using namespace std::string_literals;

struct BnryRec {
    std::vector<int> events;  // without polls and readable events
    std::vector<std::string> data;
    std::vector<uint16_t> errors;
    ns_bnry_connection *last = nullptr;
    std::function<void(ns_bnry_connection *, int, void *)> react;
};

int record(ns_bnry_connection *b, int ev, void *data, void *user) {
    auto *r = static_cast<BnryRec *>(user);
    if (ev != NS_BNRY_EV_POLL && ev != NS_BNRY_EV_READABLE) r->events.push_back(ev);
    if (ev == NS_BNRY_EV_CREATED) r->last = b;
    if (ev == NS_BNRY_EV_ERROR) r->errors.push_back(*static_cast<uint16_t *>(data));
    if (r->react) r->react(b, ev, data);
    if (ev == NS_BNRY_EV_DATA) {
        const auto *d = static_cast<ns_bnry_data *>(data);
        if (d->length != 0) r->data.emplace_back(reinterpret_cast<char *>(d->data), d->length);
    }
    return 0;
}

std::string header(uint32_t w) {
    const char h[8] = {'B', 'N', 'R', 'Y', char(w >> 24), char(w >> 16), char(w >> 8), char(w)};
    return std::string(h, 8);
}

std::string frame(const std::string &payload) {
    return header(uint32_t(payload.size())) + payload;
}

class BnryTest : public NsTest {
   protected:
    void SetUp() override {
        NsTest::SetUp();
        saved_max_ = ns_bnry_param_max_payload;
        ns_bnry_init();
    }
    void TearDown() override {
        // The framed records must still see their free event, or they would leak; only the
        // test's recorders are cut off.
        for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
            if (c->proto == 1 && c->user != nullptr)
                static_cast<ns_bnry_connection *>(c->user)->handler = nullptr;
        ns_bnry_free();
        for (int fd : fds_) close(fd);
        ns_bnry_param_max_payload = saved_max_;
        ns_bnry_on_log = nullptr;
        NsTest::TearDown();
    }

    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }

    // An accepted framed record and the raw client socket of its peer.
    ns_bnry_connection *accept_raw(BnryRec *rec, int *client) {
        // A listener per call, so that each record reports to its own recorder.
        if (listener_ != nullptr) ns_close(listener_);
        listener_ = ns_bnry_unix_listen(dir_.file("l.sock").c_str(), record, rec);
        *client = keep(unix_client(dir_.file("l.sock")));
        EXPECT_TRUE(pump([&] {
            return rec->last != nullptr && !rec->events.empty() &&
                   rec->events.back() == NS_BNRY_EV_CONNECTED;
        }));
        set_nonblocking(*client);
        return rec->last;
    }

    // Writes bytes from the raw peer and turns the loop until the record has read them.
    static void feed(int fd, const std::string &bytes) {
        const uint64_t before = ns_stat_received;
        ASSERT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size()));
        EXPECT_TRUE(pump([&] { return ns_stat_received >= before + bytes.size(); }));
    }

    test::TempDir dir_;

   private:
    ns_connection *listener_ = nullptr;
    uint32_t saved_max_ = 0;
    std::vector<int> fds_;
};

TEST_F(BnryTest, FrameParserByteVectors) {
    struct Case {
        const char *name;
        std::vector<std::string> chunks;  // written one after another
        std::vector<std::string> data;    // payloads delivered, in order
        std::string reply;                // bytes the record sent back
        uint32_t interval;                // ping interval afterwards
        uint16_t error;                   // reported by the next pass
    };
    const std::string ping = header(0);
    const Case cases[] = {
        {"header cut short", {"BNRY\0\0\0"s}, {}, "", 0, 0},
        {"payload waits for its last byte", {header(5) + "abcd", "e"}, {"abcde"}, "", 0, 0},
        {"two frames in one read", {frame("hi") + frame("you")}, {"hi", "you"}, "", 0, 0},
        {"service command 0 sets the interval", {"BNRY\x80\x00\x0D\x05"s}, {}, "", 3333, 0},
        {"other service commands are ignored", {"BNRY\x81\x00\x00\x01"s}, {}, "", 0, 0},
        {"a command consumes only its 8 bytes",
         {"BNRY\x80\x00\x00\x64"s + frame("x")},
         {"x"},
         "",
         100,
         0},
        {"ping on an accepted record is echoed", {ping}, {}, ping, 0, 0},
        {"wrong magic", {"XNRY"s + "\0\0\0\x01x"s}, {}, "", 0, NS_ERROR_PARSER},
        {"payload at the limit", {frame(std::string(16, 'm'))}, {std::string(16, 'm')}, "", 0, 0},
        {"payload above the limit is refused on its header",
         {header(17)},
         {},
         "",
         0,
         NS_ERROR_OVERFLOW},
    };
    ns_bnry_param_max_payload = 16;
    // Refused for its size, a frame's link has its line with the shipped log switches (the trace
    // off).
    ns_on_log_end = nstest::keep_log_line;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nstest::log_lines.clear();
        BnryRec rec;
        int client = -1;
        ns_bnry_connection *b = accept_raw(&rec, &client);
        ASSERT_NE(nullptr, b);
        for (const auto &chunk : c.chunks) feed(client, chunk);
        EXPECT_EQ(c.data, rec.data);
        EXPECT_EQ(c.interval, b->ping_interval);
        EXPECT_EQ(c.reply, drain(client));
        pass();
        EXPECT_EQ(c.error != 0 ? std::vector<uint16_t>{c.error} : std::vector<uint16_t>{},
                  rec.errors);
        EXPECT_EQ(c.error == NS_ERROR_OVERFLOW ? 1 : 0,
                  nstest::logged_count("BNRY frame of 17 bytes past its bound 16"));
        // A failed record was closed and freed by that pass.
        if (c.error == 0) ns_close(b->connection);
        pass();
    }
}

// A frame's header tells how long it is: the read buffer takes it in one growth, judged by the
// bounds on memory, so that one they cannot hold is refused on its header, not once its payload
// has filled the buffer to the bound.
TEST_F(BnryTest, AFrameTheMemoryBoundsCannotHoldIsRefusedOnItsHeader) {
    ns_param_max_unsent = 1u << 20;
    BnryRec rec;
    int client = -1;
    ns_bnry_connection *b = accept_raw(&rec, &client);
    ASSERT_NE(nullptr, b);
    feed(client, header(2u << 20) + "0123456789");
    EXPECT_EQ(NS_ERROR_OVERFLOW, b->connection->pending_error);
    pass();
    EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_OVERFLOW}, rec.errors);
}

TEST_F(BnryTest, FrameIsDeliveredOnlyWithItsLastByte) {
    BnryRec rec;
    int client = -1;
    accept_raw(&rec, &client);
    // Every split of a frame, alone or behind a whole frame in the same write. The payload's
    // length changes from round to round, so that a header read before its bytes arrived would
    // not find the right ones left in the read buffer by the round before.
    for (const bool behind : {false, true}) {
        const auto payload_of = [](size_t k) { return std::string(k % 2 ? "vwxyz!" : "abcde"); };
        for (size_t k = 1; k < frame(payload_of(k)).size(); k++) {
            SCOPED_TRACE(std::string(behind ? "behind a frame" : "alone") + ", split at " +
                         std::to_string(k));
            const std::string payload = payload_of(k);
            const std::string bytes = frame(payload);
            const std::vector<std::string> head =
                behind ? std::vector<std::string>{"first"} : std::vector<std::string>{};
            rec.data.clear();
            feed(client, (behind ? frame("first") : "") + bytes.substr(0, k));
            EXPECT_EQ(head, rec.data);
            feed(client, bytes.substr(k));
            std::vector<std::string> want = head;
            want.push_back(payload);
            EXPECT_EQ(want, rec.data);
        }
    }
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(BnryTest, ClientAnnouncesAThirdOfItsTimeoutAndNeverAnswersPings) {
    const int lfd = keep(test::unix_listener(dir_.file("peer.sock")));
    BnryRec rec;
    ns_bnry_connection *b =
        ns_bnry_unix_connect(dir_.file("peer.sock").c_str(), 10000, 0, record, &rec);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(b, rec.last);
    const int peer = keep(accept(lfd, nullptr, nullptr));
    set_nonblocking(peer);
    ASSERT_TRUE(pump([&] { return rec.events.size() >= 2; }));
    EXPECT_EQ((std::vector<int>{NS_BNRY_EV_CREATED, NS_BNRY_EV_CONNECTED}), rec.events);
    EXPECT_EQ("BNRY\x80\x00\x0D\x05"s, drain(peer));

    feed(peer, header(0) + frame("after ping"));
    EXPECT_EQ("", drain(peer));
    EXPECT_EQ(std::vector<std::string>{"after ping"}, rec.data);
}

TEST_F(BnryTest, AcceptedRecordPingsAtThePeersInterval) {
    BnryRec rec;
    int client = -1;
    accept_raw(&rec, &client);
    feed(client, "BNRY\x80\x00\x0B\xB8"s);  // every 3000 ms
    std::vector<size_t> pings;
    for (int i = 0; i < 7; i++) {
        pass();  // 1000 ms each
        pings.push_back(drain(client).size() / 8);
    }
    EXPECT_EQ((std::vector<size_t>{1, 0, 0, 1, 0, 0, 1}), pings);
}

TEST_F(BnryTest, DeclinedPayloadIsOfferedAgainWithTheNextBytes) {
    BnryRec rec;
    int offers = 0;
    rec.react = [&](ns_bnry_connection *, int ev, void *data) {
        if (ev == NS_BNRY_EV_DATA && offers++ == 0) static_cast<ns_bnry_data *>(data)->length = 0;
    };
    int client = -1;
    accept_raw(&rec, &client);
    feed(client, frame("first"));
    EXPECT_TRUE(rec.data.empty());
    feed(client, frame("second"));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), rec.data);
    EXPECT_EQ(3, offers);
}

TEST_F(BnryTest, SendCallsFrameWholePayloads) {
    BnryRec rec;
    int client = -1;
    ns_bnry_connection *b = accept_raw(&rec, &client);
    ns_bnry_send(b, "hello", 0);  // a text: sent without its NUL
    ns_bnry_send(b, "a\0b", 3);
    ns_bnry_push(b, "queued", 6);
    EXPECT_EQ(frame("hello") + frame("a\0b"s), drain(client));
    ns_bnry_push_header(b, 5);
    ns_bnry_push_data(b, "ab", 2);
    ns_bnry_push_data(b, "cde", 0);
    ns_bnry_flush(b);
    EXPECT_EQ(frame("queued") + frame("abcde"), drain(client));
    ns_bnry_send(b, nullptr, 4);
    EXPECT_EQ("", drain(client));
}

TEST_F(BnryTest, TcpRecordLifecycleAndCount) {
    BnryRec server, client;
    ns_bnry_on_log = [](const char *) {};  // the log lines are composed, and must not crash
    const uint16_t port = nstest::port_of(ns_bnry_tcp_listen(0, 0, record, &server));
    ASSERT_NE(0, port);
    ns_bnry_connection *c = ns_bnry_tcp_connect("127.0.0.1", port, 0, 0, 5000, 0, record, &client);
    ASSERT_TRUE(pump([&] { return server.events.size() >= 2 && client.events.size() >= 2; }));
    EXPECT_EQ(2u, ns_bnry_stat_active_connections);
    ns_bnry_send(c, "ping me", 0);
    ASSERT_TRUE(pump([&] { return !server.data.empty(); }));
    ns_bnry_close(c);
    pass();  // the sweep closes the client's socket
    ns_connection *accepted = server.last->connection;
    ASSERT_TRUE(pump([&] { return accepted->pending_error != 0; }));
    pass();
    EXPECT_EQ((std::vector<int>{NS_BNRY_EV_CREATED, NS_BNRY_EV_CONNECTED, NS_BNRY_EV_DATA,
                                NS_BNRY_EV_ERROR, NS_BNRY_EV_DISCONNECTED, NS_BNRY_EV_DELETED}),
              server.events);
    EXPECT_EQ((std::vector<uint16_t>{NS_ERROR_CONNECTION_CLOSED}), server.errors);
    EXPECT_EQ((std::vector<int>{NS_BNRY_EV_CREATED, NS_BNRY_EV_CONNECTED, NS_BNRY_EV_DISCONNECTED,
                                NS_BNRY_EV_DELETED}),
              client.events);
    EXPECT_EQ(0u, ns_bnry_stat_active_connections);
}

int hold_bytes(ns_connection *, uint8_t *, uint32_t) {
    return 0;
}

TEST_F(BnryTest, SwitchParsesWhatTheRawRecordAlreadyRead) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> data;
        uint16_t pending;
    };
    const Case cases[] = {
        {"frames read before the switch", frame("one") + frame("two"), {"one", "two"}, 0},
        {"garbage read before the switch", "GARBAGE!", {}, NS_ERROR_PARSER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nstest::Recorder raw;
        auto p = unix_pair(&raw, dir_.file("raw.sock"));
        ASSERT_NE(nullptr, p.server);
        keep(p.client);
        p.server->parser = hold_bytes;
        feed(p.client, c.bytes);
        BnryRec rec;
        ns_bnry_connection *b = ns_bnry_switch_to_bnry(p.server, record, &rec);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(b, p.server->user);
        EXPECT_EQ(c.data, rec.data);
        EXPECT_EQ(c.pending, p.server->pending_error);
        b->handler = nullptr;
        ns_close(p.listener);
        ns_close(p.server);
        pass();
    }
}

}  // namespace

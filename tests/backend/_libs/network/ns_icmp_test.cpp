// ICMP echo records against the kernel's own echo service on loopback, with lost and forged
// replies from a raw socket of the test's own. Raw sockets need CAP_NET_RAW: without it the
// tests are skipped.
#include "ns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns_fixture.h"

namespace {

using nstest::NsTest;
using nstest::record_event;
using nstest::Recorder;

int raw_socket() {
    return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
}

uint16_t checksum(const std::string &m) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < m.size(); i += 2)
        sum += uint32_t(uint8_t(m[i]) << 8 | uint8_t(m[i + 1]));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// An ICMP message: the header fields, then the data.
std::string message(uint8_t type, uint8_t code, uint16_t id, uint16_t seq,
                    const std::string &data) {
    std::string m = {char(type), char(code),     0,        0, char(id >> 8),
                     char(id),   char(seq >> 8), char(seq)};
    m += data;
    const uint16_t sum = checksum(m);
    m[2] = char(sum >> 8);
    m[3] = char(sum);
    return m;
}

// The 56 data bytes of the requests: 0x61, 0x62, ... 0x98.
std::string request_data() {
    std::string d;
    for (int i = 0; i < 56; i++) d += char(0x61 + i);
    return d;
}

std::string fill(uint8_t byte) {
    return std::string(56, char(byte));
}

sockaddr_in loopback(const char *ip) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin.sin_addr);
    return sin;
}

// The ICMP part of the next datagram on a raw socket, waiting at most a few seconds; "" when
// none came.
std::string next_message(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    uint8_t buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 20) return "";
    const size_t header = size_t(buf[0] & 0x0F) * 4;
    return std::string(reinterpret_cast<char *>(buf) + header, size_t(n) - header);
}

// Reads the socket until a message of this type, identifier and sequence came by; false when
// it does not come.
bool await(int fd, uint8_t type, uint16_t id, uint16_t seq, std::string *found = nullptr) {
    for (;;) {
        const std::string m = next_message(fd);
        if (m.empty()) return false;
        if (m.size() >= 8 && uint8_t(m[0]) == type &&
            m.substr(4, 4) == message(0, 0, id, seq, "").substr(4, 4)) {
            if (found != nullptr) *found = m;
            return true;
        }
    }
}

// The events of an ICMP record with the data of NS_EV_PONG and NS_EV_ICMP_ERROR.
struct EchoRecorder : Recorder {
    EchoRecorder() {
        react = [this](ns_connection *, int ev, void *data) {
            if (ev == NS_EV_PONG) pongs.push_back(*static_cast<uint32_t *>(data));
            if (ev == NS_EV_ICMP_ERROR) icmp_errors.push_back(*static_cast<uint16_t *>(data));
            if (ev == NS_EV_PONG) pong_dump = dumps.empty() ? "" : dumps.back();
        };
    }
    std::vector<uint32_t> pongs;
    std::vector<uint16_t> icmp_errors;
    std::string pong_dump;  // the dump of the datagram read last when the pong came
    static inline std::vector<std::string> dumps;
};

void keep_dump(const char *line) {
    EchoRecorder::dumps.emplace_back(line);
}

class IcmpTest : public NsTest {
   protected:
    void SetUp() override {
        NsTest::SetUp();
        watcher = raw_socket();
        if (watcher < 0) GTEST_SKIP() << "no raw ICMP socket here (needs CAP_NET_RAW)";
    }
    void TearDown() override {
        if (watcher >= 0) close(watcher);
        EchoRecorder::dumps.clear();
        NsTest::TearDown();
    }

    static uint16_t id_of(const ns_connection *c) { return uint16_t(c->id); }
    static uint16_t sequence_of(ns_connection *c) {
        return static_cast<ns_icmp_address *>(c->address)->sequence;
    }

    int watcher = -1;
};

TEST_F(IcmpTest, PingIsAnsweredWithTheRoundTripAndEachRequestHasItsOwnSequence) {
    EchoRecorder r;
    ns_connection *c = ns_icmp_create(nullptr, record_event, &r);
    EXPECT_EQ((std::vector<int>{NS_EV_CREATED, NS_EV_ICMP_READY}), r.of(c->id));
    EXPECT_EQ(0x7F000001u, static_cast<ns_icmp_address *>(c->address)->ip);

    for (uint32_t round_trip : {7u, 0u}) {
        SCOPED_TRACE(round_trip);
        const uint64_t sent = ns_stat_sent;
        ns_icmp_ping(c, 1000);
        ns_icmp_ping(c, 1000);  // still waiting: nothing
        EXPECT_TRUE(c->flags & NS_F_WAITING);
        EXPECT_EQ(sent + 64, ns_stat_sent);
        std::string request;
        ASSERT_TRUE(await(watcher, 8, id_of(c), sequence_of(c), &request));
        EXPECT_EQ(message(8, 0, id_of(c), sequence_of(c), request_data()), request);

        ns_clock_offset += round_trip;
        const size_t before = r.pongs.size();
        ASSERT_TRUE(pump([&] { return r.pongs.size() > before; }));
        EXPECT_EQ(round_trip, r.pongs.back());
        EXPECT_FALSE(c->flags & NS_F_WAITING);
    }
    EXPECT_EQ(2, r.count(c->id, NS_EV_PING_SENT));
    EXPECT_TRUE(r.errors.empty());
}

TEST_F(IcmpTest, UnansweredPingTimesOutAndTheNextOneWorksOnTheSameSocket) {
    EchoRecorder r;
    ns_connection *c = ns_icmp_create("127.0.0.1", record_event, &r);
    const int fd = c->fd;
    ns_icmp_ping(c, 500);
    // The reply is lost: the test takes it off the record's socket.
    ASSERT_TRUE(await(fd, 0, id_of(c), sequence_of(c)));
    pass();  // the time is up: the error is recorded
    EXPECT_TRUE(r.icmp_errors.empty());
    pass();  // and reported
    EXPECT_EQ((std::vector<uint16_t>{NS_ERROR_REQUEST_TIMEOUT}), r.errors);
    EXPECT_EQ((std::vector<uint16_t>{NS_ERROR_REQUEST_TIMEOUT}), r.icmp_errors);
    EXPECT_FALSE(c->flags & NS_F_WAITING);
    EXPECT_EQ(fd, c->fd);

    ns_icmp_ping(c, 500);
    ASSERT_TRUE(pump([&] { return r.pongs.size() == 1; }));
    pass();
    EXPECT_EQ(1u, r.errors.size());
}

// Replies that do not answer the request in flight are passed over; the forged ones carry a fill
// byte of their own, so the dump read last when the pong came tells which one it was.
TEST_F(IcmpTest, OnlyTheReplyToTheRequestInFlightCounts) {
    ns_on_log_data = keep_dump;
    EchoRecorder r;
    ns_connection *c = ns_icmp_create("127.0.0.1", record_event, &r);
    ns_icmp_ping(c, 500);
    ASSERT_TRUE(await(c->fd, 0, id_of(c), sequence_of(c)));
    pass();
    pass();  // the first request timed out
    ns_icmp_ping(c, 500);
    ASSERT_TRUE(await(c->fd, 0, id_of(c), sequence_of(c)));

    const uint16_t id = id_of(c), seq = sequence_of(c);
    struct Case {
        const char *name;
        const char *from;
        std::string m;
    };
    const Case cases[] = {
        {"late reply to the request before", "127.0.0.1",
         message(0, 0, id, uint16_t(seq - 1), fill(0xA1))},
        {"another identifier", "127.0.0.1", message(0, 0, uint16_t(id + 1), seq, fill(0xA2))},
        {"not an echo reply", "127.0.0.1", message(3, 0, id, seq, fill(0xA3))},
        {"echo reply code 1", "127.0.0.1", message(0, 1, id, seq, fill(0xA4))},
        {"from another address", "127.0.0.2", message(0, 0, id, seq, fill(0xA5))},
        {"the reply", "127.0.0.1", message(0, 0, id, seq, fill(0xA6))},
    };
    const sockaddr_in to = loopback("127.0.0.1");
    for (const auto &k : cases) {
        const int fd = raw_socket();
        const sockaddr_in from = loopback(k.from);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from)) << k.name;
        ASSERT_EQ(64, sendto(fd, k.m.data(), k.m.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                             sizeof to))
            << k.name;
        close(fd);
    }
    ASSERT_TRUE(pump([&] { return r.pongs.size() == 1; }));
    EXPECT_NE(std::string::npos, r.pong_dump.find("A6A6A6A6A6A6A6A6")) << r.pong_dump;
}

}  // namespace

// The resolver against a DNS server of the test's own on loopback (crafted answers, a silent
// server, the cache times on the driven clock) and the UDP records.
#include "ns.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ns_fixture.h"
#include "tmpdir.h"

namespace {

using nstest::NsTest;
using nstest::record_event;
using nstest::Recorder;

using nstest::logged;

// ---- DNS wire pieces ----

std::string u16(uint16_t v) {
    // Writes v in network (big-endian) order, high byte first: 0x1234 gives the two bytes 0x12,
    // 0x34.
    return {char(v >> 8), char(v & 255)};
}

// "a.bc" -> "\1a\2bc\0"
std::string wire(const std::string &dotted) {
    // Each dot-separated part gets a length byte and then its bytes. The loop runs while start <=
    // size, so the part after the last dot is written too. Tracing "a.bc": end=1 gives "\1a" and
    // start=2; end=npos becomes 4 and gives "\2bc" and start=5, which stops the loop.
    std::string out;
    size_t start = 0;
    while (start <= dotted.size()) {
        size_t end = dotted.find('.', start);
        if (end == std::string::npos) end = dotted.size();
        out += char(end - start);
        out += dotted.substr(start, end - start);
        start = end + 1;
    }
    return out + '\0';
}

// A compression pointer: the top two bits are set and the low 14 bits hold the offset. ptr(12) is
// 0xC0 0x0C, which points at the question name just after the 12-byte header.
std::string ptr(uint16_t offset) {
    return u16(uint16_t(0xC000 | offset));
}

// The four address bytes, most significant first: 0x7F010203 gives 7F 01 02 03.
std::string ipv4(uint32_t ip) {
    return u16(uint16_t(ip >> 16)) + u16(uint16_t(ip));
}

// The DNS record type codes used below: A, CNAME, TXT and AAAA.
constexpr uint16_t kA = 1, kCname = 5, kTxt = 16, kAaaa = 28;

// A resource record: name, type, class (1 is IN), a TTL of 0x3c = 60 seconds, then the data length
// and the data. After the name come 10 fixed bytes, which the offset sums below rely on.
std::string rr(const std::string &name, uint16_t type, const std::string &data, uint16_t cls = 1) {
    return name + u16(type) + u16(cls) + std::string("\0\0\0\x3c", 4) + u16(uint16_t(data.size())) +
           data;
}

// An answer to query q: its header with the answer bit, the record count and rcode, its
// question, then the records. The question name stands at offset 12.
std::string answer(const std::string &q, int count, const std::string &records, int rcode = 0) {
    // Starts from a copy of the query, so the ID and the question stay byte for byte as asked.
    std::string a = q;
    // Sets the response bit and keeps the rest of byte 2, including the recursion-desired bit.
    a[2] = char(a[2] | 0x80);
    // Byte 3 becomes the recursion-available bit plus rcode, so rcode 3 marks a name that does not
    // exist.
    a[3] = char(0x80 | rcode);
    // Bytes 6 and 7 hold the answer record count. count is written as given, even when it does not
    // match the records, which lets the cases lie about it.
    a.replace(6, 2, u16(uint16_t(count)));
    return a + records;
}

// A UDP peer socket bound on a loopback address: the test's DNS server, or a stray sender.
struct Peer {
    int fd;
    uint16_t port;
    sockaddr_in last{};

    // With at = 0 the kernel picks the port, and getsockname then reads it back into port. A
    // failed bind only leaves bound false; callers assert on it.
    explicit Peer(const char *ip, uint16_t at = 0) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(at);
        inet_pton(AF_INET, ip, &sin.sin_addr);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
        socklen_t len = sizeof sin;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~Peer() { close(fd); }
    bool bound = false;

    // The next datagram, waiting at most wait_ms for it; "" when none came.
    std::string take(int wait_ms = 5000) {
        // With wait_ms = 0 this only checks for a datagram already queued, which is how the tests
        // show that nothing was sent.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return "";
        char buf[2048];
        // recvfrom stores the sender in last, so reply() goes back to whichever socket sent the
        // latest datagram: for the server, the resolver's query socket.
        socklen_t len = sizeof last;
        const ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&last), &len);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    void send_to(const sockaddr_in &to, const std::string &d) const {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    void reply(const std::string &d) const { send_to(last, d); }
};

// The address a socket is bound to. The tests use it to send straight to the resolver's own UDP
// socket from a peer it did not query.
sockaddr_in local_address(int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return sin;
}

// The ring entry of name, or null.
dns_name *entry(const std::string &name) {
    // A linear scan over the first dns_names_size slots that returns the first name that matches
    // exactly.
    for (int i = 0; i < dns_names_size; i++)
        if (name == dns_names[i]->name) return dns_names[i];
    return nullptr;
}

// Moves the clock so that the next pass runs ms after (or, when negative, before) the entry's
// expiry. The margins are wide enough for the real time that passes meanwhile, and two moves a
// poll interval apart, so that each runs its pass.
void to_expiry(const std::string &name, int64_t ms) {
    // Adds the distance from now to expiry + ms, less one poll interval. With expiry 10000, clock
    // 4000, ms -1500 and a poll interval of 100, the offset grows by 4400. The name must still be
    // in the ring.
    ns_clock_offset += int64_t(entry(name)->expiry) + ms - ns_clock() - ns_param_poll_interval;
}

class DnsTest : public NsTest {
   protected:
    // The server is built as a member before SetUp runs, so its kernel-chosen port is known here
    // and the layer is restarted to query it.
    void SetUp() override {
        NsTest::SetUp();
        // An unbound server would make every query_for wait and fail, so the test stops at once.
        ASSERT_TRUE(server.bound);
        restart("127.0.0.1", server.port);
    }
    void TearDown() override {
        // Puts the resolver globals back to no servers and the standard DNS port 53, so settings
        // from one test do not leak into the next.
        NsTest::TearDown();
        ns_param_dns_servers = nullptr;
        ns_dns_port = 53;
        nstest::log_lines.clear();
    }

    // Starts the layer over with these servers, all listening at port.
    static void restart(const char *servers, uint16_t port, const char *resolv_conf = "") {
        // The layer is freed first, and the globals are set before ns_init, which reads them when
        // it creates the server records.
        ns_free();
        ns_param_dns_servers = servers;
        ns_dns_port = port;
        ns_dns_resolv_conf = resolv_conf;
        nstest::log_lines.clear();
        ns_on_log = nstest::keep_log_line;
        ASSERT_EQ(0, ns_init());
    }

    // A TCP record that asks for name (to a port where nothing listens).
    static ns_connection *ask(Recorder *r, const char *name) {
        // A connect on a name starts the lookup, so NS_F_RESOLVING is set before this returns.
        ns_connection *c = ns_tcp_create(name, 9, 0, 0, 60000, 0, record_event, r);
        ns_connect(c);
        return c;
    }

    // The query that reached the server; checks the fixed fields of the wire form.
    std::string query_for(const std::string &name) {
        // Bytes 2 to 11 must be flags 0x0100 (recursion desired) and one question, with no other
        // records. The question must be the name as wire labels, type A, class IN, and the ID must
        // be the current dns_txnid.
        const std::string q = server.take();
        EXPECT_EQ(std::string("\x01\x00\x00\x01\0\0\0\0\0\0", 10), q.substr(2, 10));
        EXPECT_EQ(wire(name) + u16(kA) + u16(1), q.substr(12));
        EXPECT_EQ(u16(dns_txnid), q.substr(0, 2));
        return q;
    }

    Peer server{"127.0.0.1"};
};

// Records the ip of NS_EV_RESOLVED next to the events.
struct IpRecorder : Recorder {
    IpRecorder() {
        // ip keeps the address of the latest NS_EV_RESOLVED and stays 0 when none came.
        react = [this](ns_connection *, int ev, void *data) {
            if (ev == NS_EV_RESOLVED) ip = *static_cast<uint32_t *>(data);
        };
    }
    uint32_t ip = 0;
};

TEST_F(DnsTest, CraftedAnswers) {
    // kResolves expects the event and the address. kFails expects NS_ERROR_DNS_RESOLVE. kNotParsed
    // and kIgnored expect their log line, with the lookup still pending.
    enum Want { kResolves, kFails, kNotParsed, kIgnored };
    struct Case {
        const char *name;
        std::function<std::string(const std::string &)> build;
        Want want;
        uint32_t ip;
    };
    const uint32_t ip = 0x7F010203;  // 127.1.2.3: a loopback address, so nothing leaves
    // The A record's name is ptr(12), the question name, so it answers the name asked.
    const auto a_rr = rr(ptr(12), kA, ipv4(ip));
    // k names chained by pointers in the data of a TXT record, the A record's name pointing at
    // the last: reading it follows k pointers.
    const auto chained = [&](const std::string &q, int k) {
        // Records start at q.size() because answer() keeps the query's bytes. The TXT record's
        // 2-byte pointer name and its 10 fixed bytes put its data at q.size() + 12.
        const size_t data_at = q.size() + 2 + 10;
        // n0 = "\1x\0" at data_at, then each ni = "\1x" + a pointer to n(i-1).
        std::string names("\1x\0", 3);
        // For k = 3: n0 at data_at (3 bytes), n1 at data_at+3 pointing to n0, n2 at data_at+7
        // pointing to n1. The A name points to n2, so the reader follows 1 + (k-1) = k pointers.
        std::vector<size_t> at{data_at};
        for (int i = 1; i < k; i++) {
            at.push_back(data_at + names.size());
            names += "\1x" + ptr(uint16_t(at[size_t(i) - 1]));
        }
        return answer(q, 2, rr(ptr(12), kTxt, names) + rr(ptr(uint16_t(at.back())), kA, ipv4(ip)));
    };
    const Case cases[] = {
        {"A record", [&](auto q) { return answer(q, 1, a_rr); }, kResolves, ip},
        {"CNAME then A",
         [&](auto q) {
             // The CNAME's data, "alias.test" in wire form, starts at q.size() + 12, so the A
             // record names the alias. The ip + 1 address shows that the alias's record was the
             // one taken.
             const auto alias_at = uint16_t(q.size() + 2 + 10);
             return answer(
                 q, 2,
                 rr(ptr(12), kCname, wire("alias.test")) + rr(ptr(alias_at), kA, ipv4(ip + 1)));
         },
         kResolves, ip + 1},
        {"other types, classes and sizes skipped",
         [&](auto q) {
             // The records to skip are an A with 16 data bytes, an A of class 3 rather than IN,
             // and an AAAA. Only the fourth record has the right type, class and 4-byte size.
             return answer(q, 4,
                           rr(ptr(12), kA, std::string(16, '\1')) + rr(ptr(12), kA, ipv4(9), 3) +
                               rr(ptr(12), kAaaa, std::string(16, '\2')) + a_rr);
         },
         kResolves, ip},
        {"A as the twelfth record",
         [&](auto q) {
             // Eleven TXT records come first, so the parser must walk past all of them to reach
             // the A.
             std::string rs;
             for (int i = 0; i < 11; i++) rs += rr(ptr(12), kTxt, "\1t");
             return answer(q, 12, rs + a_rr);
         },
         kResolves, ip},
        {"name ending at a pointer to a pointer",
         [&](auto q) {
             // ptr(q.size()) points at the first record's name, which is itself ptr(12), so the A
             // name is a pointer to a pointer.
             return answer(q, 2,
                           rr(ptr(12), kTxt, "\1t") + rr(ptr(uint16_t(q.size())), kA, ipv4(ip)));
         },
         kResolves, ip},
        {"name ending at a pointer out of the datagram",
         [&](auto q) { return answer(q, 1, rr(ptr(0x3FFF), kA, ipv4(ip))); }, kResolves, ip},
        {"five nested pointers", [&](auto q) { return chained(q, 5); }, kResolves, ip},
        {"six nested pointers", [&](auto q) { return chained(q, 6); }, kNotParsed, 0},
        {"pointer loop",
         [&](auto q) { return answer(q, 1, rr("\1a" + ptr(uint16_t(q.size())), kA, ipv4(ip))); },
         kNotParsed, 0},
        {"label of 64 bytes",
         [&](auto q) {
             // The length byte 0x40 = 64 is over the 63-byte label limit, and its top bits do not
             // form a pointer.
             return answer(q, 1, rr("\x40" + std::string(64, 'a') + '\0', kA, ipv4(ip)));
         },
         kNotParsed, 0},
        {"two questions",
         [&](auto q) {
             std::string a = answer(q, 1, a_rr);
             // Byte 5 is the low byte of the question count, making it 2 while only one question
             // is present.
             a[5] = 2;
             return a;
         },
         kNotParsed, 0},
        {"over 512 bytes",
         [&](auto q) { return answer(q, 2, rr(ptr(12), kTxt, std::string(500, 't')) + a_rr); },
         kNotParsed, 0},
        {"record data past the end",
         [&](auto q) {
             std::string a = answer(q, 1, a_rr);
             // a_rr ends in the 2-byte data length and 4 data bytes, so size-5 is the length's low
             // byte. Setting it to 5 claims one byte more than the datagram holds.
             a[a.size() - 5] = 5;
             return a;
         },
         kNotParsed, 0},
        {"only a CNAME", [&](auto q) { return answer(q, 1, rr(ptr(12), kCname, wire("x.test"))); },
         kFails, 0},
        {"no such name", [&](auto q) { return answer(q, 0, "", 3); }, kFails, 0},
        {"A of address 0", [&](auto q) { return answer(q, 1, rr(ptr(12), kA, ipv4(0))); }, kFails,
         0},
        {"wrong ID",
         [&](auto q) {
             std::string a = answer(q, 1, a_rr);
             // Flips one bit of the ID's high byte, so the ID no longer matches the query.
             a[0] = char(a[0] ^ 0x40);
             return a;
         },
         kIgnored, 0},
        {"answer bit missing",
         [&](auto q) {
             std::string a = answer(q, 1, a_rr);
             a[2] = char(a[2] & 0x7F);
             return a;
         },
         kIgnored, 0},
        {"other question name",
         [&](auto q) {
             // Swaps only the question name, keeping the 12-byte header and the last 4 bytes (type
             // and class).
             return answer(q.substr(0, 12) + wire("other.test") + q.substr(q.size() - 4), 1, a_rr);
         },
         kIgnored, 0},
        {"question for AAAA",
         [&](auto q) { return answer(q.substr(0, q.size() - 4) + u16(kAaaa) + u16(1), 1, a_rr); },
         kIgnored, 0},
        {"question name in upper case",
         [&](auto q) {
             std::string a = answer(q, 1, a_rr);
             // Only the question name's bytes are upper-cased. Its length bytes fall below 'a' and
             // stay as they are. The case expects the answer to be accepted.
             for (size_t i = 12; i < q.size() - 4; i++)
                 if (a[i] >= 'a' && a[i] <= 'z') a[i] = char(a[i] - 32);
             return a;
         },
         kResolves, ip},
    };
    // Each case asks a fresh name (host1.test, host2.test, ...) so no earlier answer is served
    // from the cache.
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = "host" + std::to_string(++n) + ".test";
        IpRecorder r;
        ns_connection *c = ask(&r, name.c_str());
        ASSERT_TRUE(c->flags & NS_F_RESOLVING);
        const std::string q = query_for(name);
        // The log is cleared before the reply, so the logged() checks see only this answer's
        // outcome.
        nstest::log_lines.clear();
        server.reply(k.build(q));
        // The wait ends on a finished lookup or on either rejection line, so every outcome stops
        // the pump.
        ASSERT_TRUE(pump([&] {
            return !(c->flags & NS_F_RESOLVING) || logged("error: not parsed") ||
                   logged("answer ignored");
        }));
        switch (k.want) {
            case kResolves:
                EXPECT_EQ(1, r.count(c->id, NS_EV_RESOLVED));
                EXPECT_EQ(k.ip, r.ip);
                break;
            case kFails:
                EXPECT_EQ(0, r.count(c->id, NS_EV_RESOLVED));
                EXPECT_EQ(NS_ERROR_DNS_RESOLVE, c->pending_error);
                break;
            case kNotParsed:
            case kIgnored:
                EXPECT_TRUE(logged(k.want == kNotParsed ? "error: not parsed" : "answer ignored"));
                // Still waiting, and the genuine answer that follows is taken.
                EXPECT_TRUE(c->flags & NS_F_RESOLVING);
                // The genuine answer reuses q, with its ID and question, and proves the rejected
                // datagram left the query open.
                server.reply(answer(q, 1, rr(ptr(12), kA, ipv4(0x7F000001))));
                ASSERT_TRUE(pump([&] { return !(c->flags & NS_F_RESOLVING); }));
                EXPECT_EQ(0x7F000001u, r.ip);
                break;
        }
    }
}

TEST_F(DnsTest, EveryTruncatedAnswerIsRefused) {
    IpRecorder r;
    ns_connection *c = ask(&r, "cut.test");
    const std::string q = query_for("cut.test");
    // The A record names the CNAME's data at q.size() + 12, so the whole answer resolves through
    // the alias.
    const std::string full = answer(q, 2,
                                    rr(ptr(12), kCname, wire("alias.test")) +
                                        rr(ptr(uint16_t(q.size() + 12)), kA, ipv4(0x7F000002)));
    // Every prefix, from 1 byte to one byte short of the whole, must be refused while the query
    // stays pending.
    for (size_t len = 1; len < full.size(); len++) {
        SCOPED_TRACE(len);
        nstest::log_lines.clear();
        server.reply(full.substr(0, len));
        ASSERT_TRUE(pump([] { return logged("error: not parsed"); }));
        ASSERT_TRUE(c->flags & NS_F_RESOLVING);
    }
    // After all those refusals the complete answer is still accepted, so no prefix used up or
    // changed the query.
    server.reply(full);
    ASSERT_TRUE(pump([&] { return !(c->flags & NS_F_RESOLVING); }));
    EXPECT_EQ(0x7F000002u, r.ip);
}

TEST_F(DnsTest, AnswerFromAnotherSenderNeverArrives) {
    IpRecorder r;
    ns_connection *c = ask(&r, "spoof.test");
    const std::string q = query_for("spoof.test");
    // A correct answer, ID and all, from another port of the same address, then the server's.
    Peer stray("127.0.0.1");
    // The datagram carries the right ID and question but comes from a port the resolver did not
    // query.
    stray.send_to(local_address(dns_servers[0]->fd),
                  answer(q, 1, rr(ptr(12), kA, ipv4(0x7F000666))));
    server.reply(answer(q, 1, rr(ptr(12), kA, ipv4(0x7F000001))));
    ASSERT_TRUE(pump([&] { return !(c->flags & NS_F_RESOLVING); }));
    EXPECT_EQ(0x7F000001u, r.ip);
    // Not even an "answer ignored" line appears, so the stray datagram is dropped before the
    // checks that log it.
    EXPECT_FALSE(logged("answer ignored"));
}

TEST_F(DnsTest, NamesThatCannotBeAskedFailAtOnce) {
    const std::string label64(64, 'a');
    std::string long_name;
    // Four parts of 63 bytes, each with a dot, make 256 characters; adding "c" makes 257.
    for (int i = 0; i < 4; i++) long_name += std::string(63, 'b') + ".";
    // The cases are the empty name, a lone dot, an empty middle part, a leading dot, a 64-byte
    // label and a name that is too long.
    const std::string cases[] = {"", ".", "a..b", ".a", label64 + ".test", long_name + "c"};
    for (const auto &name : cases) {
        SCOPED_TRACE(name);
        Recorder r;
        ns_connection *c = ask(&r, name.c_str());
        EXPECT_EQ(NS_ERROR_DNS_RESOLVE, c->pending_error);
        // No query reached the server, so each failure happened before anything was sent.
        EXPECT_EQ("", server.take(0));
    }
    // The longest name that fits: 4 parts of 63 bytes less two, 253 characters.
    Recorder r;
    // 63+1+63+1+63+1+61 characters: the first 253, ending in 61 b's and no dot.
    const std::string fits = long_name.substr(0, 253);
    ask(&r, fits.c_str());
    query_for(fits);
}

TEST_F(DnsTest, TwoRecordsAskingTheSameNameShareOneQuery) {
    IpRecorder r1, r2;
    ns_connection *c1 = ask(&r1, "shared.test");
    ns_connection *c2 = ask(&r2, "shared.test");
    const std::string q = query_for("shared.test");
    // The second ask sent no query of its own.
    EXPECT_EQ("", server.take(0));
    server.reply(answer(q, 1, rr(ptr(12), kA, ipv4(0x7F000001))));
    ASSERT_TRUE(
        pump([&] { return !(c1->flags & NS_F_RESOLVING) && !(c2->flags & NS_F_RESOLVING); }));
    EXPECT_EQ(0x7F000001u, r1.ip);
    EXPECT_EQ(0x7F000001u, r2.ip);
}

TEST_F(DnsTest, ResolvedRecordConnects) {
    Recorder lr;
    // The listener binds port 0, so the kernel picks a free port and the resolved record can
    // really connect.
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, record_event, &lr));
    ASSERT_NE(0, port);
    Recorder r;
    ns_connection *c = ns_tcp_create("svc.test", port, 0, 0, 0, 0, record_event, &r);
    ns_connect(c);
    server.reply(answer(query_for("svc.test"), 1, rr(ptr(12), kA, ipv4(0x7F000001))));
    ASSERT_TRUE(pump([&] { return r.count(c->id, NS_EV_CONNECTED) == 1; }));
    // NS_F_LOCAL is set once the resolved address is 127.0.0.1.
    EXPECT_TRUE(c->flags & NS_F_LOCAL);
    EXPECT_EQ(0x7F000001u, static_cast<ns_tcp_address *>(c->address)->ip);
}

TEST_F(DnsTest, AnswerIsCachedForTheCacheTimeAndAFailureForTheTimeout) {
    struct Case {
        const char *name;
        uint32_t ip;  // 0: the server knows no address
        uint16_t keep;
    };
    const Case cases[] = {{"good.test", 0x7F000001, ns_param_dns_cashetime},
                          {"bad.test", 0, ns_param_dns_timeout}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // For the failing name the answer has rcode 0 and no records, so the server knows no
        // address without saying the name does not exist.
        const std::string records = k.ip != 0 ? rr(ptr(12), kA, ipv4(k.ip)) : "";
        Recorder r;
        ask(&r, k.name);
        server.reply(answer(query_for(k.name), k.ip != 0 ? 1 : 0, records));
        ASSERT_TRUE(pump([&] {
            return logged(std::string("resolved: ") + k.name) ||
                   logged(std::string("lookup failed: ") + k.name);
        }));
        // Shortly before its end the entry still serves, at once and without a query.
        to_expiry(k.name, -1500);
        pass();
        nstest::log_lines.clear();
        ns_connection *c = ask(&r, k.name);
        EXPECT_TRUE(logged(std::string("resolved from cache: ") + k.name));
        EXPECT_FALSE(c->flags & NS_F_RESOLVING);
        if (k.ip != 0)
            EXPECT_EQ(1, r.count(c->id, NS_EV_RESOLVED));
        else
            EXPECT_EQ(NS_ERROR_DNS_RESOLVE, c->pending_error);
        // The cached answer was served without another query.
        EXPECT_EQ("", server.take(0));
        // At expiry the entry is used up, so the next ask goes back to the server.
        to_expiry(k.name, 0);
        pass();
        c = ask(&r, k.name);
        EXPECT_TRUE(c->flags & NS_F_RESOLVING);
        query_for(k.name);
    }
}

TEST_F(DnsTest, SilentFirstServerTimesOutAndTheNextQueryGoesToTheSecond) {
    Peer silent("127.0.0.2", server.port);
    ASSERT_TRUE(silent.bound);
    restart("127.0.0.2,127.0.0.1", server.port);
    ASSERT_EQ(2, dns_servers_count);
    IpRecorder r;
    ns_connection *c = ask(&r, "slow.test");
    // The first query goes to the first server in the list.
    const std::string q = silent.take();
    ASSERT_FALSE(q.empty());
    // The answer of a server that was not asked is no answer, even with the right ID.
    nstest::log_lines.clear();
    // The answer is sent to the socket of the second server record, which has sent nothing, so its
    // right ID does not make it count.
    server.send_to(local_address(dns_servers[1]->fd), answer(q, 1, rr(ptr(12), kA, ipv4(1))));
    ASSERT_TRUE(pump([] { return logged("answer ignored"); }));
    // The pending entry's expiry serves as the query deadline: 1.5 s before it the record is still
    // resolving.
    to_expiry("slow.test", -1500);
    pass();
    EXPECT_TRUE(c->flags & NS_F_RESOLVING);
    to_expiry("slow.test", 0);
    pass();
    EXPECT_EQ(NS_ERROR_DNS_TIMEOUT, c->pending_error);
    ns_connection *again = ask(&r, "slow.test");
    server.reply(answer(query_for("slow.test"), 1, rr(ptr(12), kA, ipv4(0x7F000001))));
    ASSERT_TRUE(pump([&] { return !(again->flags & NS_F_RESOLVING); }));
    EXPECT_EQ(0x7F000001u, r.ip);
    EXPECT_EQ("", silent.take(0));
}

TEST_F(DnsTest, WithoutServersEveryNameTimesOut) {
    restart(nullptr, server.port);
    ASSERT_EQ(0, dns_servers_count);
    Recorder r;
    const uint32_t id = ask(&r, "nowhere.test")->id;
    // Lands a poll interval short of the timeout; the two passes then carry it past.
    ns_clock_offset += ns_param_dns_timeout - ns_param_poll_interval;
    pass();
    pass();
    // Exactly one error, the timeout, followed by the record being freed.
    EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_DNS_TIMEOUT}, r.errors);
    EXPECT_EQ(1, r.count(id, NS_EV_FREE));
}

TEST_F(DnsTest, ServersComeFromTheSettingThenTheResolvConfFile) {
    test::TempDir dir;
    // The file has a commented-out server, a search line, two servers (one padded with tabs and
    // followed by a comment) and a bare nameserver line.
    dir.write_file("resolv.conf",
                   "# nameserver 127.0.0.9\n"
                   "search example.test\n"
                   "nameserver 127.0.0.7\n"
                   "nameserver\t 127.0.0.8 \t# trailing\n"
                   "nameserver\n");
    const std::string path = dir.file("resolv.conf");
    restart("127.0.0.5,ns.example.test,,localhost", server.port, path.c_str());
    std::vector<std::string> hosts;
    for (int i = 0; i < dns_servers_count; i++) {
        hosts.emplace_back(static_cast<ns_udp_address *>(dns_servers[i]->address)->host);
        EXPECT_EQ(server.port, static_cast<ns_udp_address *>(dns_servers[i]->address)->port);
        EXPECT_EQ(NS_KIND_DNS, ns_kind_of(dns_servers[i]));
        EXPECT_TRUE(dns_servers[i]->flags & NS_F_UDP);
    }
    EXPECT_EQ(
        (std::vector<std::string>{"127.0.0.5", "127.0.0.1", "localhost", "127.0.0.7", "127.0.0.8"}),
        hosts);
    EXPECT_TRUE(logged(" DNS | 5 dns-servers created:"));
    EXPECT_TRUE(logged(" DNS | - 127.0.0.8"));
}

TEST_F(DnsTest, The257thNameTakesTheOldestSlot) {
    // Calls the resolver directly, with no record waiting on the name.
    dns_resolve("first.test");
    const std::string first = query_for("first.test");
    // The 256 further names fill the ring, so the last one reuses the slot first.test held.
    for (int i = 0; i < 256; i++) dns_resolve(("n" + std::to_string(i) + ".test").c_str());
    EXPECT_EQ(256, dns_names_size);
    EXPECT_EQ(1, dns_names_count);
    // Slot 0 now holds the 257th name.
    EXPECT_STREQ("n255.test", dns_names[0]->name);
    // The late answer for the name that left the ring finds nobody.
    nstest::log_lines.clear();
    // The reply to the first query still matches its ID and question, but no entry holds the name
    // any more.
    server.reply(answer(first, 1, rr(ptr(12), kA, ipv4(0x7F000001))));
    ASSERT_TRUE(pump([] { return logged("answer ignored: first.test"); }));
}

// ---- UDP records ----

struct DatagramRecorder : Recorder {
    DatagramRecorder() {
        react = [this](ns_connection *, int ev, void *data) {
            if (ev != NS_EV_DATA) return;
            const auto *d = static_cast<ns_data *>(data);
            // Each NS_EV_DATA payload is stored as its own string, so merged or split datagrams
            // would show.
            datagrams.emplace_back(reinterpret_cast<const char *>(d->data), d->length);
        };
    }
    std::vector<std::string> datagrams;
};

TEST_F(DnsTest, UdpRecordsKeepDatagramBoundariesBothWays) {
    DatagramRecorder br, cr;
    ns_connection *bound = ns_udp_bind(0, record_event, &br);
    const uint16_t port = test::bound_port(bound->fd);
    ASSERT_NE(0, port);
    // A bound record reports NS_EV_UDP_BOUND instead of NS_EV_CREATED.
    EXPECT_EQ(1, br.count(bound->id, NS_EV_UDP_BOUND));
    EXPECT_EQ(0, br.count(bound->id, NS_EV_CREATED));
    ns_connection *client = ns_udp_create("127.0.0.1", port, record_event, &cr);
    EXPECT_EQ(1, cr.count(client->id, NS_EV_UDP_READY));
    EXPECT_TRUE(client->flags & NS_F_LOCAL);
    // With length -1 each string is sent whole, as the three separate datagrams received below
    // show.
    for (const char *d : {"one", "two", "three"}) ns_send(client, d, -1);
    ASSERT_TRUE(pump([&] { return br.datagrams.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), br.datagrams);
    // The bound record answers its last sender.
    const sockaddr_in from = local_address(client->fd);
    const auto *a = static_cast<ns_udp_address *>(bound->address);
    EXPECT_EQ(ntohs(from.sin_port), a->port);
    EXPECT_EQ(0x7F000001u, a->ip);
    // With that address stored, sends on the bound record reach the client.
    ns_send(bound, "four", -1);
    ns_send(bound, "five", -1);
    ASSERT_TRUE(pump([&] { return cr.datagrams.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"four", "five"}), cr.datagrams);
}

TEST_F(DnsTest, DatagramsQueuedWhileTheNameResolvesGoOutOneByOne) {
    Peer peer("127.0.0.1");
    Recorder r;
    ns_connection *c = ns_udp_create("peer.test", peer.port, record_event, &r);
    // A host name puts the record into resolving first; a dotted address does not.
    ASSERT_TRUE(c->flags & NS_F_RESOLVING);
    for (const char *d : {"alpha", "beta", "gamma"}) ns_send(c, d, -1);
    // A zero-length send is queued with the rest, but below it yields no datagram.
    ns_send(c, "", 0);
    // Nothing leaves while the name is still unresolved.
    EXPECT_EQ("", peer.take(0));
    server.reply(answer(query_for("peer.test"), 1, rr(ptr(12), kA, ipv4(0x7F000001))));
    ASSERT_TRUE(pump([&] { return r.count(c->id, NS_EV_UDP_READY) == 1; }));
    // The queued data waits for NS_EV_RESOLVED before NS_EV_UDP_READY is reported.
    EXPECT_LT(r.index(c->id, NS_EV_RESOLVED), r.index(c->id, NS_EV_UDP_READY));
    EXPECT_EQ("alpha", peer.take());
    EXPECT_EQ("beta", peer.take());
    EXPECT_EQ("gamma", peer.take());
    EXPECT_EQ("", peer.take(0));
    // The write buffer is empty once the queue has been flushed.
    EXPECT_EQ(0u, c->wbuf.length);
}

TEST_F(DnsTest, DirectSendSwitchesBroadcastOnAndOff) {
    Peer peer("127.0.0.1");
    Recorder r;
    ns_connection *c = ns_udp_create("127.0.0.1", peer.port, record_event, &r);
    const auto broadcast_on = [&] {
        int on = 0;
        socklen_t len = sizeof on;
        // Reads the socket's current SO_BROADCAST setting, 0 or 1.
        getsockopt(c->fd, SOL_SOCKET, SO_BROADCAST, &on, &len);
        return on;
    };
    // Without the switch the kernel refuses a broadcast address, so nothing leaves the machine.
    EXPECT_EQ(-1, ns_udp_send(c, 0xFFFFFFFF, peer.port, 0, "x", 1));
    EXPECT_EQ(0, broadcast_on());
    // Flag 1 turns SO_BROADCAST on for the send, and it stays on afterwards.
    EXPECT_EQ(5, ns_udp_send(c, 0x7F000001, peer.port, 1, "hello", 5));
    EXPECT_EQ(1, broadcast_on());
    EXPECT_EQ("hello", peer.take());
    // Flag 0 turns it off again, even for a unicast address.
    EXPECT_EQ(2, ns_udp_send(c, 0x7F000001, peer.port, 0, "hi", 2));
    EXPECT_EQ(0, broadcast_on());
    EXPECT_EQ("hi", peer.take());
    // The log names the destination port and the byte count of the 5-byte send.
    EXPECT_TRUE(logged(":" + std::to_string(peer.port) + " <- 5 bytes | sent"));
}

}  // namespace

// An ICMP record with a host name pings the address the resolver found; one whose name has no
// address is told so by its ping.
TEST_F(DnsTest, IcmpRecordPingsTheAddressItsNameResolvesTo) {
    // Raw ICMP sockets need privileges, so the test is skipped where one cannot be opened.
    const int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "no raw ICMP socket here (needs CAP_NET_RAW)";
    close(probe);
    IpRecorder r;
    ns_connection *c = ns_icmp_create("echo.test", record_event, &r);
    EXPECT_TRUE(c->flags & NS_F_RESOLVING);
    server.reply(answer(query_for("echo.test"), 1, rr(ptr(12), kA, ipv4(0x7F000001))));
    ASSERT_TRUE(pump([&] { return r.count(c->id, NS_EV_ICMP_READY) == 1; }));
    // Resolution is reported before the ICMP record becomes ready.
    EXPECT_LT(r.index(c->id, NS_EV_RESOLVED), r.index(c->id, NS_EV_ICMP_READY));
    EXPECT_EQ(0x7F000001u, r.ip);
    ns_icmp_ping(c, 1000);
    ASSERT_TRUE(pump([&] { return r.count(c->id, NS_EV_PONG) == 1; }));

    Recorder nr;
    ns_connection *n = ns_icmp_create("nowhere.test", record_event, &nr);
    // rcode 3 says the name does not exist.
    server.reply(answer(query_for("nowhere.test"), 0, "", 3));
    ASSERT_TRUE(pump([&] { return n->pending_error != 0; }));
    pass();
    // A ping on the failed record reports the same resolve error again, as an ICMP error.
    ns_icmp_ping(n, 1000);
    pass();
    EXPECT_EQ((std::vector<uint16_t>{NS_ERROR_DNS_RESOLVE, NS_ERROR_DNS_RESOLVE}), nr.errors);
    EXPECT_EQ(2, nr.count(n->id, NS_EV_ICMP_ERROR));
    // The failed record never became ready.
    EXPECT_EQ(0, nr.count(n->id, NS_EV_ICMP_READY));
}

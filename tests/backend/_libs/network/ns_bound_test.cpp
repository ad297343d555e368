// The memory bounds between records (a sibling's link against the clients' links), and the lines
// of the records the layer ends for memory or inactivity.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns.h"
#include "ns_fixture.h"
#include "ns_internal.h"
#include "tmpdir.h"

namespace {

using nstest::NsTest;
using nstest::record_event;
using nstest::Recorder;

int keep_all(ns_connection *, uint8_t *, uint32_t) {
    return 0;
}

std::string id_of(const ns_connection *c) {
    char text[16];
    snprintf(text, sizeof text, "[%09u]", c->id);
    return text;
}

// The layer's lines of one record that hold part.
int lines_of(const ns_connection *c, const std::string &part) {
    int n = 0;
    for (const std::string &l : nstest::log_lines)
        n += l.rfind(id_of(c), 0) == 0 && l.find(part) != std::string::npos;
    return n;
}

// A link of one of the process's siblings is judged against its own bound alone: when its growth
// meets the bound of all records, the client links holding the most are ended for it, each with
// its line, and it keeps what it grew by. Any other link that grows past that bound is the one
// refused, as a client is.
TEST_F(NsTest, ASiblingsLinkThatMeetsTheBoundOfAllEndsTheLargestClientLinks) {
    enum Side { outgoing, incoming };
    enum Growth { read, push, hold, try_hold };
    struct Case {
        const char *name;
        Side side;
        bool sibling;
        Growth how;
        uint32_t grows;
        uint32_t own_bound;             // ns_param_max_unsent, 0 none
        std::vector<uint32_t> clients;  // bytes each client link holds
        std::vector<bool> ended;        // the client links ended for the growth
        bool refused;                   // the growing link is refused instead
    };
    // A read block that grows by a copy counts both blocks while both live: reading 200000 bytes
    // takes the sibling's link through some 650 KB at its peak, which the largest client's room
    // alone makes up for here.
    const Case cases[] = {
        {"a sibling's outgoing link reads a message",
         outgoing,
         true,
         read,
         200000,
         0,
         {600000, 200000},
         {true, false},
         false},
        {"an outgoing link of no sibling is refused, the clients keep theirs",
         outgoing,
         false,
         read,
         200000,
         0,
         {450000, 400000},
         {false, false},
         true},
        {"memory held for a sibling's incoming link by the layer above",
         incoming,
         true,
         hold,
         200000,
         0,
         {400000, 450000},
         {false, true},
         false},
        {"memory a layer could do without, for a sibling's outgoing link",
         outgoing,
         true,
         try_hold,
         200000,
         0,
         {450000, 400000},
         {true, false},
         false},
        {"a sibling's output that needs the room of two clients ends the two largest",
         outgoing,
         true,
         push,
         600000,
         0,
         {100000, 450000, 400000},
         {false, true, true},
         false},
        {"a sibling past its own bound is refused, no client ends",
         incoming,
         true,
         hold,
         600000,
         500000,
         {450000, 400000},
         {false, false},
         true},
    };
    ns_on_log = nstest::keep_log_line;
    ns_param_max_unsent_total = 1000000;
    const test::TempDir dir;
    const std::string bytes(600000, 's');
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ns_param_max_unsent = k.own_bound;
        Recorder rec;
        rec.react = [](ns_connection *c, int ev, void *) {
            if (ev == NS_EV_CREATED) c->parser = keep_all;
        };
        std::vector<Pair> clients;
        for (const uint32_t held : k.clients) {
            clients.push_back(tcp_pair(&rec));
            ASSERT_NE(nullptr, clients.back().server);
            ns_push(clients.back().server, bytes.data(), held);
            ASSERT_EQ(0, clients.back().server->pending_error);
        }
        const std::string path = dir.file("link" + std::to_string(n++) + ".us");
        ns_connection *link = nullptr;
        int peer = -1, raw_listener = -1;
        if (k.side == outgoing) {
            raw_listener = test::unix_listener(path);
            ASSERT_GE(raw_listener, 0);
            link = ns_unix_create(path.c_str(), 60000, 0, record_event, &rec);
            if (k.sibling) link->flags2 |= NS_F_SIBLING;
            ns_connect(link);
            ASSERT_TRUE(pump([&] { return (link->flags & NS_F_CONNECTED) != 0; }));
            peer = accept(raw_listener, nullptr, nullptr);
        } else {
            ns_connection *l = ns_unix_listen(path.c_str(), record_event, &rec);
            if (k.sibling) l->flags2 |= NS_F_SIBLING;
            peer = nstest::unix_client(path);
            ASSERT_TRUE(pump([&] { return rec.accepted.size() > clients.size(); }));
            link = rec.accepted.back();
        }
        ASSERT_GE(peer, 0);
        nstest::log_lines.clear();
        if (k.how == read) {
            nstest::set_nonblocking(peer);
            size_t at = 0;
            ASSERT_TRUE(pump([&] {
                const ssize_t w = write(peer, bytes.data() + at, k.grows - at);
                if (w > 0) at += size_t(w);
                return link->pending_error != 0 || link->rbuf.length >= k.grows;
            }));
        } else if (k.how == push) {
            ns_push(link, bytes.data(), k.grows);
        } else {
            const int rc = k.how == hold
                               ? ns_hold_memory(link, k.grows)
                               : ns_try_hold_memory(link, k.grows, "the test's call not kept");
            EXPECT_EQ(k.refused ? NS_ERROR_OVERFLOW : 0, rc);
        }
        EXPECT_EQ(k.refused ? NS_ERROR_OVERFLOW : 0, link->pending_error);
        if (!k.refused) {
            const uint64_t kept = k.how == read   ? link->rbuf.length
                                  : k.how == push ? link->wbuf.length - link->wbuf.pos
                                                  : link->memory_above;
            EXPECT_EQ(k.grows, kept);
            if (k.how == read && kept == k.grows) {
                EXPECT_EQ(0, memcmp(link->rbuf.data, bytes.data(), k.grows));
            }
        }
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < clients.size(); i++) {
            ns_connection *c = clients[i].server;
            ids.push_back(c->id);
            EXPECT_EQ(k.ended[i] ? NS_ERROR_OVERFLOW : 0, c->pending_error) << i;
            EXPECT_EQ(k.ended[i] ? 1 : 0, lines_of(c, "memory of all records")) << i;
        }
        const uint32_t link_id = link->id;
        pass();
        for (size_t i = 0; i < clients.size(); i++)
            EXPECT_EQ(k.ended[i] ? 1 : 0, rec.count(ids[i], NS_EV_FREE)) << i;
        EXPECT_EQ(k.refused ? 1 : 0, rec.count(link_id, NS_EV_FREE));
        if (!k.refused) {
            EXPECT_LE(ns_stat_memory, ns_param_max_unsent_total);
        }
        for (ns_connection *c = ns_connections; c != nullptr; c = c->next) {
            c->handler = nullptr;
            ns_close(c);
        }
        pass();
        EXPECT_EQ(0u, ns_stat_memory);
        for (const auto &p : clients) close(p.client);
        close(peer);
        if (raw_listener >= 0) close(raw_listener);
    }
}

// Whether the page that holds p is mapped in the process: mincore tells an unmapped one by
// ENOMEM.
bool mapped(const uint8_t *p) {
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    unsigned char in_core = 0;
    return mincore(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) & ~(page - 1)), 1,
                   &in_core) == 0;
}

// A block a record gave up goes back to the system over the next turns, yet until it has, the
// process holds it: a growth that fits under the bound of all records only without those pages
// has as many given back before it is let in, and one that fits beside them, or is refused
// anyway, leaves them to the turns.
TEST_F(NsTest, PagesGivenUpButNotYetGivenBackCountUnderTheBoundOfAll) {
    constexpr uint32_t kMiB = 1u << 20;
    constexpr uint32_t kBlock = 8 * kMiB;
    struct Case {
        const char *name;
        uint32_t grows;
        bool refused;
        bool first_page_back, last_page_back;  // of the given-up block, right after the growth
    };
    // The bound of all is 16 MiB, and the given-up block holds 8 MiB of it.
    const Case cases[] = {
        {"a growth that fits beside the block", 4 * kMiB, false, false, false},
        {"a growth that needs about half of its room", 12 * kMiB + 100, false, true, false},
        {"a growth that needs all of its room", 16 * kMiB, false, true, true},
        {"a growth past the bound without it", 16 * kMiB + 1, true, false, false},
    };
    ns_param_max_unsent = 0;
    ns_param_max_unsent_total = 16 * kMiB;
    Recorder rec;
    const Pair pair = tcp_pair(&rec);
    ASSERT_NE(nullptr, pair.server);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(0u, ns_stat_memory);
        uint8_t *block = ns_detail::alloc_read_block(kBlock);
        memset(block, 'b', kBlock);
        ns_detail::free_read_block(block, kBlock);
        const uint8_t *last = block + kBlock - 1;
        ASSERT_TRUE(mapped(block));
        ASSERT_TRUE(mapped(last));
        const int rc = ns_try_hold_memory(pair.server, k.grows, "the test's growth not kept");
        EXPECT_EQ(k.refused ? NS_ERROR_OVERFLOW : 0, rc);
        EXPECT_EQ(k.first_page_back, !mapped(block));
        EXPECT_EQ(k.last_page_back, !mapped(last));
        if (rc == 0) ns_hold_memory(pair.server, -int64_t(k.grows));
        // What is left of it goes whole, however much went before.
        ns_detail::release_retired(true);
        EXPECT_FALSE(mapped(last));
    }
    close(pair.client);
}

// The address a peer's record names: the loopback address and the client's own port.
std::string peer_address(int client) {
    return "127.0.0.1:" + std::to_string(test::bound_port(client));
}

// With the trace off, as the server ships, every link the layer ends for memory or inactivity,
// and every piece of work refused for a bound while its link stays, still has one line, naming
// its peer's address and the bound.
TEST_F(NsTest, EveryLinkEndedOrCallRefusedForABoundHasALineWithTheTraceOff) {
    enum End {
        own_bound,
        bound_of_all,
        for_a_sibling,
        inactivity,
        call_past_own,
        call_past_all,
        refused_above
    };
    struct Case {
        const char *name;
        End end;
        bool ends;         // the link ends; else it stays
        const char *says;  // besides the address
    };
    const Case cases[] = {
        {"past its own bound", own_bound, true, "memory of the record 0 + 160000 past 150000"},
        {"past the bound of all", bound_of_all, true,
         "memory of all records 200000 + 150000 past 300000"},
        {"ended for a sibling's link", for_a_sibling, true,
         "memory of all records 200000 + 150000 past 300000 for the sibling's link"},
        {"inactive", inactivity, true, "inactive for 2000 ms: NS_ERROR_INACTIVITY_TIMEOUT"},
        {"a call its link's bound refuses to keep", call_past_own, false,
         "request 7 not kept: memory of the record 0 + 160000 past 150000: NS_ERROR_OVERFLOW"},
        {"a call the bound of all refuses to keep", call_past_all, false,
         "the rest of a batch not kept: memory of all records 200000 + 150000 past 300000: "
         "NS_ERROR_OVERFLOW"},
        {"a call the layer above refuses for a bound of its own", refused_above, false,
         "fdb_copy of adm not kept waiting: the user's bound 4"},
    };
    ns_on_log_end = nstest::keep_log_line;
    ns_param_timeout = 2000;
    const std::string bytes(200000, 'e');
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const bool own = k.end == own_bound || k.end == call_past_own;
        ns_param_max_unsent = own ? 150000 : 0;
        ns_param_max_unsent_total = own ? 0 : 300000;
        nstest::log_lines.clear();
        Recorder rec;
        const Pair ended = tcp_pair(&rec);
        ASSERT_NE(nullptr, ended.server);
        Pair other{};
        if (k.end == bound_of_all || k.end == for_a_sibling || k.end == call_past_all) {
            other = tcp_pair(&rec);
            ASSERT_NE(nullptr, other.server);
        }
        switch (k.end) {
            case own_bound:
                ns_push(ended.server, bytes.data(), 160000);
                break;
            case bound_of_all:
                ns_push(other.server, bytes.data(), 200000);
                ns_push(ended.server, bytes.data(), 150000);
                break;
            case for_a_sibling:
                ns_push(ended.server, bytes.data(), 200000);
                other.server->flags2 |= NS_F_SIBLING;
                EXPECT_EQ(0, ns_hold_memory(other.server, 150000));
                break;
            case inactivity:
                break;
            case call_past_own:
                EXPECT_EQ(NS_ERROR_OVERFLOW,
                          ns_try_hold_memory(ended.server, 160000, "request 7 not kept"));
                break;
            case call_past_all:
                ns_push(other.server, bytes.data(), 200000);
                EXPECT_EQ(NS_ERROR_OVERFLOW,
                          ns_try_hold_memory(ended.server, 150000, "the rest of a batch not kept"));
                break;
            case refused_above:
                ns_log_refusal(ended.server,
                               "fdb_copy of adm not kept waiting: the user's bound %d", 4);
                break;
        }
        const uint32_t id = ended.server->id;
        const std::string prefix = id_of(ended.server) + "  TCP | " + peer_address(ended.client);
        if (k.ends) {
            for (int i = 0; i < 10 && rec.count(id, NS_EV_FREE) == 0; i++) pass();
            EXPECT_EQ(1, rec.count(id, NS_EV_FREE));
        } else {
            pass();
            EXPECT_EQ(0, ended.server->pending_error);
            EXPECT_EQ(0u, ended.server->memory_above);
            EXPECT_EQ(0, rec.count(id, NS_EV_FREE));
        }
        ASSERT_EQ(1u, nstest::log_lines.size());
        const std::string &line = nstest::log_lines[0];
        EXPECT_EQ(0u, line.find(prefix + " " + k.says)) << line;
        for (ns_connection *c = ns_connections; c != nullptr; c = c->next) {
            c->handler = nullptr;
            ns_close(c);
        }
        pass();
        close(ended.client);
        if (other.server != nullptr) close(other.client);
    }
}

// A burst of ends and refusals writes a few lines a second; the rest are counted in a line of
// their own once that second is over.
TEST_F(NsTest, EndLinesPastAFewASecondAreCountedOnceTheSecondIsOver) {
    ns_on_log_end = nstest::keep_log_line;
    ns_param_max_unsent = 1000;
    Recorder rec;
    std::vector<Pair> pairs;
    for (int i = 0; i < 12; i++) {
        pairs.push_back(tcp_pair(&rec));
        ASSERT_NE(nullptr, pairs.back().server);
    }
    const std::string bytes(2000, 'b');
    for (int i = 0; i < 10; i++) ns_push(pairs[size_t(i)].server, bytes.data(), 2000);
    EXPECT_EQ(NS_ERROR_OVERFLOW, ns_try_hold_memory(pairs[10].server, 2000, "a call not kept"));
    ns_log_refusal(pairs[10].server, "a call refused");
    EXPECT_EQ(4, nstest::logged_count("memory of the record"));
    EXPECT_EQ(0, nstest::logged_count("more lines"));
    pass();
    EXPECT_EQ(4, nstest::logged_count("memory of the record"));
    EXPECT_EQ(1, nstest::logged_count("[---------] 8 more lines in that second: 6 links ended for "
                                      "memory, 0 for inactivity, 2 calls refused"));
    // A new second shows its ends again.
    ns_push(pairs[11].server, bytes.data(), 2000);
    EXPECT_EQ(5, nstest::logged_count("memory of the record"));
    pass();
    EXPECT_EQ(1, nstest::logged_count("more lines"));
    for (const auto &p : pairs) close(p.client);
}

}  // namespace

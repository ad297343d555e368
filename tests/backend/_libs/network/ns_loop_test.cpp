// The poll loop: the periodic pass, its time-outs and reconnects, closing and the sweep.
#include "ns.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "deadline.h"
#include "ns_fixture.h"
#include "tmpdir.h"

namespace {

using nstest::lifecycle;
using nstest::NsTest;
using nstest::record_event;
using nstest::Recorder;

// The first turn runs a pass; a later one only when a whole poll interval has passed since the
// previous pass.
TEST_F(NsTest, PassRunsAtTheFirstTurnThenOncePerInterval) {
    Recorder r;
    ns_connection *c = ns_unix_create("x", 0, 0, record_event, &r);
    ns_poll();
    EXPECT_EQ(1, r.count(c->id, NS_EV_POLL));
    ns_clock_offset += ns_param_poll_interval - 1;
    ns_poll();
    EXPECT_EQ(1, r.count(c->id, NS_EV_POLL));
    ns_clock_offset += 1;
    ns_poll();
    EXPECT_EQ(2, r.count(c->id, NS_EV_POLL));
}

TEST_F(NsTest, FailedConnectIsReportedByThePassThenClosedOrKept) {
    test::TempDir dir;
    const std::string missing = dir.file("missing.sock");
    const std::string too_long = dir.file(std::string(200, 'p'));
    const nstest::RefusedPort refused;
    ASSERT_NE(0, refused.port());
    struct Case {
        const char *name;
        bool tcp;
        const char *target;
        uint16_t want;
    };
    const Case cases[] = {
        {"unix without path", false, nullptr, NS_ERROR_UNIX_PATH},
        {"unix missing file", false, missing.c_str(), ENOENT},
        {"unix path too long", false, too_long.c_str(), ENAMETOOLONG},
        {"tcp refused", true, "127.0.0.1", NS_ERROR_CONNECTION_CLOSED},
    };
    for (const auto &k : cases) {
        for (const int reconnect : {0, 1}) {
            SCOPED_TRACE(testing::Message() << k.name << (reconnect ? ", reconnecting" : ""));
            Recorder r;
            const uint32_t tcp_before = ns_stat_active_tcp_connections;
            ns_connection *c = k.tcp ? ns_tcp_create(k.target, refused.port(), 0, 0, 0,
                                                     uint8_t(reconnect), record_event, &r)
                                     : ns_unix_create(k.target, 0, reconnect, record_event, &r);
            const uint32_t id = c->id;
            ns_connect(c);
            ASSERT_TRUE(pump([&] { return c->pending_error != 0; }));
            pass();
            EXPECT_EQ(std::vector<uint16_t>{k.want}, r.errors);
            if (reconnect == 0) {
                EXPECT_EQ((std::vector<int>{NS_EV_CREATED, NS_EV_CONNECTING, NS_EV_ERROR,
                                            NS_EV_CLOSING, NS_EV_FREE}),
                          lifecycle(r.of(id)));
                EXPECT_EQ(tcp_before, ns_stat_active_tcp_connections);
            } else {
                EXPECT_EQ((std::vector<int>{NS_EV_CREATED, NS_EV_CONNECTING, NS_EV_ERROR}),
                          lifecycle(r.of(id)));
                EXPECT_EQ(-1, c->fd);
                EXPECT_EQ(0u, c->flags & (NS_F_CONNECTING | NS_F_CLOSED | NS_F_DISCONNECT));
                c->handler = nullptr;
                ns_close(c);
                pass();
            }
        }
    }
}

// Each time-out test runs a record the pass visits every time and a quiet one, which it visits
// only when due: both must meet their time-outs at the same pass.
const uint32_t kQuietOrNot[] = {0, NS_F_QUIET};

TEST_F(NsTest, ReconnectWaitsTheTimeoutSinceThePreviousAttemptStarted) {
    const nstest::RefusedPort refused;
    ASSERT_NE(0, refused.port());
    for (const uint32_t quiet : kQuietOrNot) {
        SCOPED_TRACE(quiet != 0 ? "quiet" : "visited every pass");
        Recorder r;
        int pass_no = 0;
        std::vector<int> attempts;
        r.react = [&](ns_connection *, int ev, void *) {
            if (ev == NS_EV_CONNECTING) attempts.push_back(pass_no);
        };
        ns_connection *c =
            ns_tcp_create("127.0.0.1", refused.port(), 0, 0, 2500, 1, record_event, &r);
        c->flags2 |= quiet;
        for (pass_no = 1; pass_no <= 7; pass_no++) {
            pass();
            // A refused connect comes back as a hang-up in one of the next turns.
            pump([&] { return c->pending_error != 0 || !(c->flags & NS_F_CONNECTING); });
        }
        // The first pass connects a record that never tried; each refusal is reported one pass
        // later, and the next attempt waits until 2500 ms have passed since the last one began.
        EXPECT_EQ((std::vector<int>{1, 4, 7}), attempts);
        EXPECT_EQ(2u, r.errors.size());
        EXPECT_FALSE(c->flags & NS_F_CLOSED);
        c->handler = nullptr;
        ns_close(c);
        pass();
    }
}

TEST_F(NsTest, ConnectThatNobodyAnswersTimesOutAndReconnects) {
    // A listener whose one-place queue is taken drops further handshakes, so the next
    // connect stays in progress.
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin));
    socklen_t len = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
    ASSERT_EQ(0, listen(lfd, 0));
    const int filler = nstest::tcp_client(ntohs(sin.sin_port));
    ASSERT_GE(filler, 0);

    for (const uint32_t quiet : kQuietOrNot) {
        SCOPED_TRACE(quiet != 0 ? "quiet" : "visited every pass");
        Recorder r;
        ns_connection *c =
            ns_tcp_create("127.0.0.1", ntohs(sin.sin_port), 0, 0, 500, 1, record_event, &r);
        c->flags2 |= quiet;
        pass();  // connects
        ASSERT_TRUE(c->flags & NS_F_CONNECTING);
        pass();  // 1000 ms later: past the time-out
        EXPECT_EQ(NS_ERROR_CONNECT_TIMEOUT, c->pending_error);
        pass();  // reported, then the socket is dropped
        EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_CONNECT_TIMEOUT}, r.errors);
        EXPECT_EQ(-1, c->fd);
        pass();  // and a new attempt starts
        EXPECT_EQ(
            (std::vector<int>{NS_EV_CREATED, NS_EV_CONNECTING, NS_EV_ERROR, NS_EV_CONNECTING}),
            lifecycle(r.of(c->id)));
        c->handler = nullptr;
        ns_close(c);
        pass();
    }
    close(filler);
    close(lfd);
}

TEST_F(NsTest, DisconnectKeepsTheRecordAndAReconnectingOneComesBack) {
    test::TempDir dir;
    Recorder srv, cli;
    ns_unix_listen(dir.file("s.sock").c_str(), record_event, &srv);
    ns_connection *c = ns_unix_create(dir.file("s.sock").c_str(), 500, 1, record_event, &cli);
    pass();
    ASSERT_TRUE(pump([&] { return cli.count(c->id, NS_EV_CONNECTED) == 1; }));
    ns_disconnect(c);
    pass();
    EXPECT_EQ(1, cli.count(c->id, NS_EV_DISCONNECTED));
    EXPECT_EQ(-1, c->fd);
    EXPECT_FALSE(c->flags & NS_F_CLOSED);
    pass();
    ASSERT_TRUE(pump([&] { return cli.count(c->id, NS_EV_CONNECTED) == 2; }));
    EXPECT_TRUE(cli.errors.empty());
}

TEST_F(NsTest, HandlerThatClosesOrReconnectsMidConnectLeavesNoSocketBehind) {
    struct Case {
        const char *name;
        bool tcp;
        bool connected_first;  // else the handler acts inside ns_connect
        int event;             // CONNECTING: the handler closes; DISCONNECTED: it connects again
    };
    const Case cases[] = {
        {"unix record closed on connecting", false, false, NS_EV_CONNECTING},
        {"tcp record closed on connecting", true, false, NS_EV_CONNECTING},
        {"connect from the disconnect of a close", false, true, NS_EV_DISCONNECTED},
    };
    test::TempDir dir;
    const std::string path = dir.file("s.sock");
    Recorder srv;
    ns_unix_listen(path.c_str(), record_event, &srv);
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, record_event, &srv));
    ASSERT_NE(0, port);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder cli;
        ns_connection *c = k.tcp ? ns_tcp_create("127.0.0.1", port, 0, 0, 0, 0, record_event, &cli)
                                 : ns_unix_create(path.c_str(), 0, 0, record_event, &cli);
        const uint32_t id = c->id;
        if (k.connected_first) {
            ns_connect(c);
            ASSERT_TRUE(pump([&] { return cli.count(id, NS_EV_CONNECTED) == 1; }));
        }
        cli.react = [&k](ns_connection *conn, int ev, void *) {
            if (ev != k.event) return;
            if (ev == NS_EV_CONNECTING) ns_close(conn);
            if (ev == NS_EV_DISCONNECTED) ns_connect(conn);
        };
        if (k.connected_first)
            ns_close(c);
        else
            ns_connect(c);
        EXPECT_TRUE(c->flags & NS_F_CLOSED);
        EXPECT_EQ(-1, c->fd);
        pass();
        EXPECT_EQ(1, cli.count(id, NS_EV_FREE));
        pass();  // a socket left behind would now report to the freed record
    }
}

TEST_F(NsTest, AwaitedAnswerTimesOutAfterTheLastSend) {
    for (const uint32_t quiet : kQuietOrNot) {
        SCOPED_TRACE(quiet != 0 ? "quiet" : "visited every pass");
        Recorder srv;
        const auto p = tcp_pair(&srv);
        ASSERT_NE(nullptr, p.server);
        p.server->timeout = 5000;
        p.server->flags |= NS_F_WAITING;
        p.server->flags2 |= quiet;
        ns_send(p.server, "q", 1);
        int reported = 0;
        for (int k = 1; k <= 8 && reported == 0; k++) {
            pass();
            if (!srv.errors.empty()) reported = k;
        }
        // Pending at the fifth pass (5000 ms), reported by the sixth.
        EXPECT_EQ(6, reported);
        EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_REQUEST_TIMEOUT}, srv.errors);
        ns_close(p.listener);
        pass();
        close(p.client);
    }
}

// A record whose reads are held by its output, or one that answers (NS_F_ANSWERING) with output
// pending, lives only while its peer makes progress: it sends bytes (read, or more of them
// waiting unread) or takes what waits in the send queue; its own writes do not count. Any other
// record counts what it receives, and what it writes unless receive-only.
TEST_F(NsTest, InactivityCountsDownThreePassesAfterTheRecordFirstLooksIdle) {
    enum Output {
        kNone,
        kHeld,    // 4 MiB unsent through a small send buffer: its reads are held
        kQueued,  // 1 MiB in the socket's send queue, none in memory (a unix socket)
    };
    enum Peer {
        kSilent,
        kWroteOnce,     // one byte before the first pass (unread while held)
        kKeepsWriting,  // one byte before every pass
        kDrains,        // takes 128 KiB before every pass, so that the record writes more
        kTakes,         // takes a little of the send queue before every pass
    };
    struct Case {
        const char *name;
        bool recv_only;
        bool sends;             // the record sends a byte before every pass
        int peer_writes_after;  // the pass after which the peer sends a byte; 0 = never
        int want;               // pass that reports 2312, 0 = none within ten
        Output output = kNone;
        Peer peer = kSilent;
        bool answering = false;
    };
    const Case cases[] = {
        {"silent", false, false, 0, 6},
        {"its own sending keeps it alive", false, true, 0, 0},
        {"receive-only ignores its sending", true, true, 0, 6},
        {"a received byte starts the time again", false, false, 1, 7},
        {"a received byte after it looked idle stops the countdown", false, false, 3, 9},
        {"held by its output, a peer that takes it", true, false, 0, 0, kHeld, kDrains},
        {"held, a peer that keeps writing", true, false, 0, 0, kHeld, kKeepsWriting},
        {"held, a peer that wrote once and stopped", true, false, 0, 6, kHeld, kWroteOnce},
        {"output that does not drain, a silent peer", true, false, 0, 6, kHeld, kSilent},
        {"held, not receive-only, a peer that wrote once", false, false, 0, 6, kHeld, kWroteOnce},
        {"answering, a peer that takes the send queue", false, false, 0, 0, kQueued, kTakes, true},
        {"answering, its own writes to a peer that takes nothing", false, true, 0, 6, kQueued,
         kSilent, true},
        {"not answering, a peer that takes the send queue", false, false, 0, 6, kQueued, kTakes},
        {"answering without output: its own sending", false, true, 0, 0, kNone, kSilent, true},
    };
    ns_param_timeout = 2000;
    ns_param_max_unsent_read = 4096;
    for (const uint32_t quiet : kQuietOrNot) {
        for (const auto &k : cases) {
            SCOPED_TRACE(testing::Message()
                         << k.name << (quiet != 0 ? ", quiet" : ", visited every pass"));
            Recorder srv;
            srv.react = [&k, quiet](ns_connection *c, int ev, void *) {
                if (ev != NS_EV_CREATED) return;
                if (k.recv_only) c->flags |= NS_F_RECV_ONLY;
                if (k.answering) c->flags2 |= NS_F_ANSWERING;
                c->flags2 |= quiet;
            };
            // A unix socket's queue moves as soon as the peer reads: a TCP window this small
            // opens only at the sender's probes.
            test::TempDir dir;
            const auto p = k.output == kQueued ? unix_pair(&srv, dir.file("s")) : tcp_pair(&srv);
            ASSERT_NE(nullptr, p.server);
            if (k.output == kHeld) {
                const int small = 16 * 1024;
                setsockopt(p.server->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                const std::string out(4 << 20, 'o');
                ns_send(p.server, out.data(), int64_t(out.size()));
            } else if (k.output == kQueued) {
                const int big = 4 << 20;
                setsockopt(p.server->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
                const std::string out(1 << 20, 'o');
                ns_send(p.server, out.data(), int64_t(out.size()));
                ASSERT_EQ(p.server->wbuf.pos, p.server->wbuf.length);
            }
            // A read that finds the output past its bound is what holds the record.
            if (k.peer == kWroteOnce || (k.output == kHeld && k.peer != kSilent)) {
                p.server->flags &= ~NS_F_READABLE;
                ASSERT_EQ(1, write(p.client, "y", 1));
                ASSERT_TRUE(pump([&] { return (p.server->flags & NS_F_READABLE) != 0; }));
            }
            if (k.output == kHeld) {
                ASSERT_EQ("", srv.data);
            }
            int reported = 0;
            for (int pass_no = 1; pass_no <= 10 && reported == 0; pass_no++) {
                if (k.sends) ns_send(p.server, "x", 1);
                if (k.peer == kKeepsWriting && pass_no > 1) {
                    int before = 0;
                    ioctl(p.server->fd, FIONREAD, &before);
                    ASSERT_EQ(1, write(p.client, "y", 1));
                    const test::Deadline deadline;
                    int now = before;
                    while (ioctl(p.server->fd, FIONREAD, &now) == 0 && now == before &&
                           !deadline.passed())
                        usleep(1000);
                    ASSERT_GT(now, before);
                }
                if (k.peer == kDrains) {
                    // Enough to open the peer's window by more than a segment, far less than
                    // what is held.
                    char buf[128 * 1024];
                    const uint64_t sent = ns_stat_sent;
                    size_t got = 0;
                    ASSERT_TRUE(pump([&] {
                        const ssize_t n = recv(p.client, buf, sizeof buf - got, MSG_DONTWAIT);
                        if (n > 0) got += size_t(n);
                        return got == sizeof buf && ns_stat_sent > sent;
                    }));
                }
                if (k.peer == kTakes) {
                    // The queue moves, the record writes nothing.
                    const auto queued = [&] {
                        int n = 0;
                        return ioctl(p.server->fd, TIOCOUTQ, &n) == 0 ? n : -1;
                    };
                    const int before = queued();
                    const uint64_t written = p.server->written;
                    char buf[4096];
                    const test::Deadline deadline;
                    while (queued() >= before && !deadline.passed())
                        ASSERT_GT(recv(p.client, buf, sizeof buf, MSG_DONTWAIT), 0);
                    ASSERT_LT(queued(), before);
                    ASSERT_EQ(written, p.server->written);
                }
                pass();
                if (!srv.errors.empty()) reported = pass_no;
                if (pass_no == k.peer_writes_after) {
                    ASSERT_EQ(1, write(p.client, "y", 1));
                    ASSERT_TRUE(pump([&] { return !srv.data.empty(); }));
                }
            }
            EXPECT_EQ(k.want, reported);
            if (reported != 0) {
                EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_INACTIVITY_TIMEOUT}, srv.errors);
            }
            ns_close(p.listener);
            if (reported == 0) ns_close(p.server);
            close(p.client);
            pass();
        }
    }
}

// A quiet record is left alone by the pass until something is due, and then served at the next
// pass: whatever is asked of it through the layer's calls, or a visit its handler asks for.
TEST_F(NsTest, QuietRecordIsVisitedOnlyWhenSomethingIsDue) {
    struct Case {
        const char *name;
        std::function<void(ns_connection *)> act;
        int event;            // that the record must get
        int want_at;          // at this pass after the act (1 = the next one), and not before
        int polls_after = 1;  // NS_EV_POLL the record gets in three passes after the act
    };
    const Case cases[] = {
        {"an error", [](ns_connection *c) { ns_error(c, 77); }, NS_EV_ERROR, 1},
        {"a disconnect", ns_disconnect, NS_EV_DISCONNECTED, 1},
        {"a soft close", ns_close_softly, NS_EV_FREE, 1},
        {"a wake", ns_wake, NS_EV_POLL, 1},
        {"a visit asked for 2500 ms on", [](ns_connection *c) { ns_wake_at(c, ns_clock() + 2500); },
         NS_EV_POLL, 3},
        {"the mark taken away",
         [](ns_connection *c) {
             c->flags2 &= ~NS_F_QUIET;
             ns_wake(c);
         },
         NS_EV_POLL, 1, 3},
    };
    ns_param_timeout = 60000;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder srv;
        srv.react = [](ns_connection *c, int ev, void *) {
            if (ev == NS_EV_CREATED) c->flags2 |= NS_F_QUIET;
        };
        const auto p = tcp_pair(&srv);
        ASSERT_NE(nullptr, p.server);
        const uint32_t id = p.server->id;
        pass();  // the first visit reckons when the record is next due
        const int polls = srv.count(id, NS_EV_POLL);
        pass();
        pass();
        EXPECT_EQ(polls, srv.count(id, NS_EV_POLL));
        const int before = srv.count(id, k.event);
        k.act(p.server);
        for (int n = 1; n < k.want_at; n++) {
            pass();
            EXPECT_EQ(before, srv.count(id, k.event)) << "pass " << n;
        }
        pass();
        EXPECT_EQ(before + 1, srv.count(id, k.event));
        if (k.event == NS_EV_POLL) {
            pass();
            pass();
            EXPECT_EQ(polls + k.polls_after, srv.count(id, NS_EV_POLL));
        }
        ns_close(p.listener);
        if (srv.count(id, NS_EV_FREE) == 0) ns_close(p.server);
        pass();
        close(p.client);
    }
}

TEST_F(NsTest, SoftCloseWaitsUntilTheWriteBufferHasDrained) {
    test::TempDir dir;
    Recorder srv;
    const auto p = unix_pair(&srv, dir.file("s.sock"));
    ASSERT_NE(nullptr, p.server);
    const uint32_t sid = p.server->id;
    nstest::set_nonblocking(p.client);
    const std::string big(1 << 20, 'b');
    ns_send(p.server, big.data(), int64_t(big.size()));
    ASSERT_GT(p.server->wbuf.length, 0u);  // the socket took only part of it
    ns_close_softly(p.server);
    pass();
    EXPECT_EQ(0, srv.count(sid, NS_EV_CLOSING));
    std::string got;
    ASSERT_TRUE(pump([&] {
        got += nstest::drain(p.client);
        return got.size() == big.size();
    }));
    pass();
    EXPECT_EQ(1, srv.count(sid, NS_EV_CLOSING));
    EXPECT_EQ(1, srv.count(sid, NS_EV_FREE));
    EXPECT_TRUE(got == big);
    bool eof = false;
    nstest::drain(p.client, &eof);
    EXPECT_TRUE(eof);
    close(p.client);
}

TEST_F(NsTest, SoftCloseOfARecordThatIsNotConnectedClosesAtTheNextSweep) {
    Recorder r;
    ns_connection *c = ns_unix_create("x", 0, 0, record_event, &r);
    const uint32_t id = c->id;
    ns_close_softly(c);
    EXPECT_EQ(0, r.count(id, NS_EV_CLOSING));
    pass();
    EXPECT_EQ((std::vector<int>{NS_EV_CREATED, NS_EV_CLOSING, NS_EV_FREE}), lifecycle(r.of(id)));
}

TEST_F(NsTest, SweepFreesClosedRecordsButKeepsPinnedOnes) {
    Recorder r;
    ns_connection *a = ns_unix_create("a", 0, 0, record_event, &r);
    ns_connection *b = ns_unix_create("b", 0, 0, record_event, &r);
    ns_connection *h = ns_unix_create("h", 0, 0, record_event, &r);
    const uint32_t ida = a->id, idb = b->id, idh = h->id;
    r.react = [idh](ns_connection *c, int ev, void *) {
        if (c->id == idh && ev == NS_EV_POLL) ns_close(c);
    };
    b->flags |= NS_F_PINNED;
    ns_close(a);
    ns_close(b);
    EXPECT_EQ(nullptr, ns_get_connection(ida));
    EXPECT_EQ(0, r.count(ida, NS_EV_FREE));  // never inside the call that closed it
    pass();
    EXPECT_EQ(1, r.count(ida, NS_EV_FREE));
    EXPECT_EQ(1, r.count(idh, NS_EV_FREE));  // closed by its own handler during this pass
    pass();
    ns_error(b, 77);
    pass();
    EXPECT_EQ(3, r.count(idb, NS_EV_POLL));
    EXPECT_EQ(std::vector<uint16_t>{77}, r.errors);
    EXPECT_EQ(0, r.count(idb, NS_EV_FREE));
    b->flags &= ~NS_F_PINNED;
    pass();
    EXPECT_EQ(1, r.count(idb, NS_EV_FREE));
}

TEST_F(NsTest, CloseFromTheClosingEventRunsOnce) {
    Recorder r;
    r.react = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CLOSING) ns_close(c);
    };
    ns_connection *c = ns_unix_create("x", 0, 0, record_event, &r);
    ns_close(c);
    EXPECT_EQ(1, r.count(c->id, NS_EV_CLOSING));
    EXPECT_TRUE(c->flags & NS_F_CLOSED);
}

std::vector<int> g_order;

// What a turn stamps reads the loop's one reading of the clock for the turn, however much time
// passes while it runs; the next turn reads the clock anew, and outside a turn the clock itself
// is read.
TEST_F(NsTest, ATurnStampsItsOwnTimeAndNothingOutsideItDoes) {
    static std::vector<int64_t> seen;
    seen.clear();
    ASSERT_EQ(0, ns_listen_turn([] {
                  seen.push_back(ns_turn_clock());
                  ns_clock_offset += 7;
                  seen.push_back(ns_turn_clock());
                  return false;
              }));
    const int64_t t0 = ns_clock();
    EXPECT_EQ(t0, ns_turn_clock());
    ns_poll();
    EXPECT_EQ((std::vector<int64_t>{t0, t0}), seen);
    EXPECT_EQ(t0 + 7, ns_turn_clock());
    ns_clock_offset += 100;
    EXPECT_EQ(t0 + 107, ns_turn_clock());
    seen.clear();
    ns_poll();
    EXPECT_EQ((std::vector<int64_t>{t0 + 107, t0 + 107}), seen);
}

// A record writes at most its budget of bytes in one turn, whether it sends all at once or a
// piece at a time; the rest goes at its next turns, which come by themselves while the socket
// takes output: here the peer reads nothing until all of it was written, and then gets it whole.
TEST_F(NsTest, ALinksBytesInOneTurnStayWithinTheBudget) {
    struct Case {
        const char *name;
        bool unix_socket;
        int pieces;  // sends of equal size
    };
    const Case cases[] = {
        {"TCP, one send", false, 1},
        {"unix, one send", true, 1},
        {"TCP, a send a piece", false, 64},
    };
    constexpr size_t kBytes = 1u << 20;
    // Not a multiple of the pieces: a budget runs out in the middle of one.
    ns_param_write_budget = 100000;
    std::string out(kBytes, 0);
    for (size_t i = 0; i < kBytes; i++) out[i] = char(i * 7 + i / 251);
    static uint64_t turn_bytes;
    ns_on_send = [](ns_connection *, const uint8_t *, uint32_t n) { turn_bytes += n; };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder srv;
        srv.react = [&](ns_connection *c, int ev, void *) {
            if (ev != NS_EV_DATA) return;
            const size_t piece = kBytes / size_t(k.pieces);
            for (int i = 0; i < k.pieces; i++) ns_send(c, out.data() + size_t(i) * piece, piece);
        };
        test::TempDir dir;
        const auto p = k.unix_socket ? unix_pair(&srv, dir.file("s")) : tcp_pair(&srv);
        ASSERT_NE(nullptr, p.server);
        // The socket takes all of it at once: only the budget stops a turn's writes.
        const int big = 4 << 20;
        ASSERT_EQ(0, setsockopt(p.server->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big));
        ASSERT_EQ(1, write(p.client, "g", 1));
        uint64_t most = 0;
        turn_bytes = 0;
        ASSERT_TRUE(pump([&] {
            most = std::max(most, turn_bytes);
            turn_bytes = 0;
            return p.server->written == kBytes;
        }));
        EXPECT_LE(most, ns_param_write_budget);
        std::string in;
        char buf[65536];
        for (ssize_t n; in.size() < kBytes && (n = read(p.client, buf, sizeof buf)) > 0;)
            in.append(buf, size_t(n));
        EXPECT_TRUE(in == out);
        ns_close(p.listener);
        ns_close(p.server);
        close(p.client);
        pass();
    }
}

TEST_F(NsTest, PollHandlersRunInOrderAndStopAt255) {
    g_order.clear();
    ASSERT_EQ(0, ns_listen_poll([] { g_order.push_back(1); }));
    ASSERT_EQ(0, ns_listen_poll([] { g_order.push_back(2); }));
    pass();
    EXPECT_EQ((std::vector<int>{1, 2}), g_order);
    for (int i = 2; i < 255; i++) ASSERT_EQ(0, ns_listen_poll([] {}));
    EXPECT_EQ(ENOSPC, ns_listen_poll([] {}));
}

TEST_F(NsTest, FreeClosesAndFreesEveryRecord) {
    Recorder r;
    const uint32_t tcp_before = ns_stat_active_tcp_connections;
    const auto p = tcp_pair(&r);
    ASSERT_NE(nullptr, p.server);
    const uint32_t ids[] = {p.listener->id, p.server->id,
                            ns_unix_create("u", 0, 0, record_event, &r)->id};
    ns_free();
    for (uint32_t id : ids) EXPECT_EQ(1, r.count(id, NS_EV_FREE));
    EXPECT_EQ(nullptr, ns_connections);
    EXPECT_EQ(tcp_before, ns_stat_active_tcp_connections);
    close(p.client);
    ASSERT_EQ(0, ns_init());
}

}  // namespace

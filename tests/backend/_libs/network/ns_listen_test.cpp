// Listeners: accepting, the allow list, the accept hooks, address masking and set-up failures.
#include "ns.h"

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ns_fixture.h"
#include "tmpdir.h"

namespace {

using nstest::lifecycle;
using nstest::NsTest;
using nstest::record_event;
using nstest::Recorder;

std::vector<std::string> g_hooks;

void hook_accepted(const char *a) {
    g_hooks.push_back(std::string("+") + a);
}
void hook_decepted(const char *a) {
    g_hooks.push_back(std::string("-") + a);
}
int hook_accept(const char *a) {
    g_hooks.push_back(std::string("?") + a);
    return 0;
}

TEST(NsAllowList, MatchesByEqualityPrefixWildcardAndLocalhost) {
    struct Case {
        const char *list;
        const char *address;
        int want;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1", 1},
        {"10.0.0.1", "10.0.0.15", 1},  // an entry is also a prefix
        {"10.0.0.2", "10.0.0.1", 0},
        {"192.168.", "192.168.200.7", 1},
        {"192.168.?.*", "192.168.5.20", 1},
        {"192.168.?.*", "192.168.50.20", 0},
        {"localhost", "127.0.0.1", 1},
        {"localhost", "127.0.0.2", 0},
        {"1.2.3.4,5.6.7.8", "5.6.7.8", 1},
        {" 5.6.7.8", "5.6.7.8", 0},   // entries are not trimmed
        {"10.0.0.1,", "1.2.3.4", 0},  // a stray comma admits nobody more
        {"*", "1.2.3.4", 1},
        {"", "1.2.3.4", 1},
        {nullptr, "1.2.3.4", 1},
        {"10.0.0.1", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.list ? c.list : "(null)") << " / "
                                        << (c.address ? c.address : "(null)"));
        EXPECT_EQ(c.want, ns_is_allowed_ip(c.list, c.address));
    }
}

TEST_F(NsTest, AcceptedClientGetsCreatedAcceptedAndConnectedInOneTurn) {
    g_hooks.clear();
    ns_on_accepted = hook_accepted;
    ns_on_decepted = hook_decepted;
    ns_param_timeout = 4321;
    Recorder srv;
    void *accepted_from = nullptr;
    srv.react = [&](ns_connection *, int ev, void *data) {
        if (ev == NS_EV_ACCEPTED) accepted_from = data;
    };
    // A port asked for by number, so that the records can be seen to carry it.
    ns_connection *l = nullptr;
    const uint16_t port = nstest::listen_named(
        [&](uint16_t p) { return l = ns_tcp_listen(p, 0, record_event, &srv); });
    ASSERT_NE(0, port);
    const int client = nstest::tcp_client(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(pump([&] { return !srv.accepted.empty(); }));
    ASSERT_EQ(1u, srv.accepted.size());
    ns_connection *s = srv.accepted[0];
    EXPECT_EQ((std::vector<int>{NS_EV_CREATED, NS_EV_ACCEPTED, NS_EV_CONNECTED}),
              lifecycle(srv.of(s->id)));
    EXPECT_EQ(l, accepted_from);
    EXPECT_EQ(&srv, s->user);
    const uint32_t want = NS_F_WATCH | NS_F_INCOMING | NS_F_CONNECTED | NS_F_TCP | NS_F_LOCAL;
    EXPECT_EQ(want, s->flags & (want | NS_F_CONNECTING | NS_F_OUTGOING));
    EXPECT_EQ(4321, s->timeout);
    EXPECT_EQ(port, ns_port(s));
    EXPECT_STREQ("127.0.0.1", ns_ip(s));
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(client, reinterpret_cast<sockaddr *>(&mine), &len);
    EXPECT_EQ(ntohs(mine.sin_port), static_cast<ns_tcp_address *>(s->address)->port);
    EXPECT_EQ((std::vector<std::string>{"+127.0.0.1"}), g_hooks);
    ns_close(s);
    EXPECT_EQ((std::vector<std::string>{"+127.0.0.1", "-127.0.0.1"}), g_hooks);
    close(client);
}

// Port 0 leaves the pick to the kernel; the listener and what it accepts then name that port.
TEST_F(NsTest, ListenerOnPortZeroNamesThePortTheKernelGave) {
    Recorder srv;
    ns_connection *l = ns_tcp_listen(0, 0, record_event, &srv);
    const uint16_t port = nstest::port_of(l);
    ASSERT_NE(0, port);
    EXPECT_EQ(port, ns_port(l));
    const int client = nstest::tcp_client(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(pump([&] { return !srv.accepted.empty(); }));
    EXPECT_EQ(port, ns_port(srv.accepted[0]));
    close(client);
}

// A connection the process makes to one of its own listeners is the process talking to itself:
// both of its records are marked, and the accept hooks never hear of it, while a client from
// elsewhere on the same machine is asked about and counted as ever.
// A network of the process's own, its loopback up: no other program's connection then shares a
// local port that the kernel hands this process. Needs the right to make one (root); false where
// it is not given, and the machine's network serves.
bool own_network() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

TEST_F(NsTest, LinkToAnOwnListenerIsMarkedAndHiddenFromTheAcceptHooks) {
    // The test binds a second socket to the local port of a link of its own, which a busy
    // machine's connections (in TIME_WAIT by the thousand during a test run) share readily.
    own_network();
    g_hooks.clear();
    ns_on_accept = hook_accept;
    ns_on_accepted = hook_accepted;
    ns_on_decepted = hook_decepted;
    Recorder srv, cli;
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, record_event, &srv));
    ASSERT_NE(0, port);
    ns_connection *own = ns_tcp_create("127.0.0.1", port, 0, 0, 0, 0, record_event, &cli);
    ASSERT_NE(nullptr, own);
    ns_connect(own);
    ASSERT_TRUE(pump([&] { return srv.accepted.size() == 1 && (own->flags & NS_F_CONNECTED); }));
    ns_connection *mine = srv.accepted[0];
    EXPECT_NE(0u, own->flags2 & NS_F_SELF);
    EXPECT_NE(0u, mine->flags2 & NS_F_SELF);
    EXPECT_TRUE(g_hooks.empty());

    const int other = nstest::tcp_client(port);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(pump([&] { return srv.accepted.size() == 2; }));
    ns_connection *theirs = srv.accepted[1];
    EXPECT_EQ(0u, theirs->flags2 & NS_F_SELF);
    ns_close(mine);
    ns_close(theirs);
    EXPECT_EQ((std::vector<std::string>{"?127.0.0.1", "+127.0.0.1", "-127.0.0.1"}), g_hooks);
    // Closed, the outgoing record is no longer this process's client: its mark goes.
    ns_close(own);
    EXPECT_EQ(0u, own->flags2 & NS_F_SELF);
    close(other);

    // The kernel may give one local port to connects towards different destinations: a client
    // from the very address and port of a link of ours to another listener is still a stranger
    // here. The link's socket is made to share its port for the client to take it. Where the
    // test could not have a network of its own, another program's connection may share that
    // port too, and then nobody else can bind it: the test takes a link whose port it can hold.
    g_hooks.clear();
    Recorder srv2;
    const uint16_t port2 = nstest::port_of(ns_tcp_listen(0, 0, record_event, &srv2));
    ASSERT_NE(0, port2);
    const int on = 1;
    int twin = -1;
    sockaddr_in local{};
    for (size_t attempt = 0; attempt < 20 && twin < 0; attempt++) {
        ns_connection *own2 = ns_tcp_create("127.0.0.1", port2, 0, 0, 0, 0, record_event, &cli);
        ASSERT_NE(nullptr, own2);
        ns_connect(own2);
        ASSERT_TRUE(pump(
            [&] { return srv2.accepted.size() == attempt + 1 && (own2->flags & NS_F_CONNECTED); }));
        EXPECT_NE(0u, own2->flags2 & NS_F_SELF);
        socklen_t len = sizeof local;
        ASSERT_EQ(0, getsockname(own2->fd, reinterpret_cast<sockaddr *>(&local), &len));
        ASSERT_EQ(0, setsockopt(own2->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
            twin = fd;
            break;
        }
        ASSERT_EQ(EADDRINUSE, errno) << strerror(errno);
        close(fd);
        ns_close(own2);
    }
    ASSERT_GE(twin, 0) << "no local port of a link could be held";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(twin, reinterpret_cast<sockaddr *>(&to), sizeof to)) << strerror(errno);
    ASSERT_TRUE(pump([&] { return srv.accepted.size() == 3; }));
    EXPECT_EQ(0u, srv.accepted[2]->flags2 & NS_F_SELF);
    EXPECT_EQ((std::vector<std::string>{"?127.0.0.1", "+127.0.0.1"}), g_hooks);
    close(twin);
}

std::vector<std::string> g_log;

int hook_refuse(const char *) {
    return 1;
}

TEST_F(NsTest, RefusedClientsNeverReachTheHandler) {
    struct Case {
        const char *name;
        const char *global;
        const char *own;
        bool hook_refuses;
        const char *log;  // null: the client is admitted
    };
    const Case cases[] = {
        {"global allow list", "10.0.0.1", nullptr, false,
         "[---------] accept not allowed from 127.0.0.1"},
        {"the listener's own list wins", "*", "10.*", false,
         "[---------] accept not allowed from 127.0.0.1"},
        {"accept hook", nullptr, nullptr, true, "[---------] accept blocked from 127.0.0.1"},
        {"a list that begins with a star is not tested", "*none", nullptr, false, nullptr},
        {"localhost", "10.0.0.1,localhost", nullptr, false, nullptr},
    };
    ns_on_log = [](const char *t) { g_log.emplace_back(t); };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        g_log.clear();
        ns_param_allowed_ip = k.global;
        ns_on_accept = k.hook_refuses ? hook_refuse : nullptr;
        Recorder srv;
        ns_connection *l = ns_tcp_listen(0, 0, record_event, &srv);
        const uint16_t port = nstest::port_of(l);
        ASSERT_NE(0, port);
        static_cast<ns_tcp_address *>(l->address)->allowed_ip = k.own;
        const int client = nstest::tcp_client(port);
        ASSERT_GE(client, 0);
        nstest::set_nonblocking(client);
        if (k.log == nullptr) {
            ASSERT_TRUE(pump([&] { return srv.accepted.size() == 1; }));
        } else {
            bool eof = false;
            ASSERT_TRUE(pump([&] {
                nstest::drain(client, &eof);
                return eof;
            }));
            EXPECT_TRUE(srv.accepted.empty());
            // Only the listener's own events: no record was made for the client.
            for (const auto &e : srv.events) EXPECT_EQ(l->id, e.first);
            EXPECT_NE(g_log.end(), std::find(g_log.begin(), g_log.end(), k.log));
        }
        close(client);
        ns_close(l);
        for (ns_connection *a : srv.accepted) ns_close(a);
        pass();
    }
}

TEST_F(NsTest, MaskingHidesTheAddressButNotFromTheHooks) {
    struct Case {
        const char *name;
        bool hook;
        const char *hook_text;  // what ns_on_accepted and ns_on_decepted get
    };
    const Case cases[] = {
        {"accept hook set: the real address", true, "127.0.0.1"},
        {"nothing looked at it: the stored one", false, "128.0.0.1"},
    };
    ns_param_ip_obfuscate = 0x000000FF;
    ns_on_accepted = hook_accepted;
    ns_on_decepted = hook_decepted;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        g_hooks.clear();
        ns_on_accept = k.hook ? hook_accept : nullptr;
        Recorder srv;
        const auto p = tcp_pair(&srv);
        ASSERT_NE(nullptr, p.server);
        EXPECT_STREQ("128.0.0.1", ns_ip(p.server));
        EXPECT_STREQ("128.0.0.1", static_cast<ns_tcp_address *>(p.server->address)->host);
        EXPECT_TRUE(p.server->flags & NS_F_LOCAL);  // decided from the real address
        ns_close(p.server);
        std::vector<std::string> want;
        if (k.hook) want.push_back("?127.0.0.1");
        want.push_back(std::string("+") + k.hook_text);
        want.push_back(std::string("-") + k.hook_text);
        EXPECT_EQ(want, g_hooks);
        close(p.client);
        ns_close(p.listener);
        pass();
    }
}

TEST_F(NsTest, HandlerThatClosesANewClientAtOnceClosesItsSocket) {
    g_hooks.clear();
    ns_on_accepted = hook_accepted;
    ns_on_decepted = hook_decepted;
    Recorder srv;
    srv.react = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED && (c->flags & NS_F_INCOMING)) ns_close(c);
    };
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, record_event, &srv));
    ASSERT_NE(0, port);
    const int client = nstest::tcp_client(port);
    ASSERT_GE(client, 0);
    nstest::set_nonblocking(client);
    bool eof = false;
    ASSERT_TRUE(pump([&] {
        nstest::drain(client, &eof);
        return eof;
    }));
    EXPECT_EQ((std::vector<std::string>{"+127.0.0.1", "-127.0.0.1"}), g_hooks);
    close(client);
}

TEST_F(NsTest, TakenPortIsReportedAtTheNextPassAndTheListenerClosed) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&sin), sizeof sin));
    ASSERT_EQ(0, listen(holder, 1));
    const uint16_t port = test::bound_port(holder);
    ASSERT_NE(0, port);

    Recorder r;
    ns_connection *l = ns_tcp_listen(port, 0, record_event, &r);
    const uint32_t id = l->id;
    EXPECT_EQ(EADDRINUSE, l->pending_error);
    pass();
    EXPECT_EQ(std::vector<uint16_t>{EADDRINUSE}, r.errors);
    // A socket that never listened is no source of events: left in the set it would wake
    // every turn until the pass.
    EXPECT_EQ(0, r.count(id, NS_EV_READABLE) + r.count(id, NS_EV_WRITABLE));
    EXPECT_EQ(
        (std::vector<int>{NS_EV_CREATED, NS_EV_LISTENING, NS_EV_ERROR, NS_EV_CLOSING, NS_EV_FREE}),
        lifecycle(r.of(id)));

    ns_param_exit_on_listen_port_error = 1;
    EXPECT_EXIT(ns_tcp_listen(port, 0, nullptr, nullptr), testing::ExitedWithCode(1),
                "ERROR bind port [0-9]+: Address already in use");
    close(holder);
}

TEST(NsListenDeathTest, ListeningBeforeTheLayerStartedStopsTheProcess) {
    EXPECT_DEATH(ns_tcp_listen(1, 0, nullptr, nullptr), "inited==1");
}

TEST_F(NsTest, UnixListenerReplacesAStaleFileAndRemovesItsOwn) {
    test::TempDir dir;
    const std::string path = dir.file("l.sock");
    dir.write_file("l.sock", "stale");
    Recorder srv;
    const auto p = unix_pair(&srv, path);
    ASSERT_NE(nullptr, p.server);
    EXPECT_EQ(0, p.listener->pending_error);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    const uint32_t want = NS_F_INCOMING | NS_F_UNIX | NS_F_LOCAL | NS_F_CONNECTED;
    EXPECT_EQ(want, p.server->flags & want);
    EXPECT_EQ(path, static_cast<ns_unix_address *>(p.server->address)->path);
    ns_close(p.listener);
    EXPECT_NE(0, stat(path.c_str(), &st));
    close(p.client);
}

TEST_F(NsTest, UnixListenerWithAnUnusablePathReportsIt) {
    test::TempDir dir;
    const std::string too_long = dir.file(std::string(200, 'p'));
    struct Case {
        const char *path;
        uint16_t want;
    };
    const Case cases[] = {{too_long.c_str(), ENAMETOOLONG}, {"", NS_ERROR_UNIX_PATH}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.want);
        Recorder r;
        ns_unix_listen(k.path, record_event, &r);
        pass();
        EXPECT_EQ(std::vector<uint16_t>{k.want}, r.errors);
    }
}

TEST_F(NsTest, ListenerOutOfDescriptorsTurnsTheClientAwayWithoutSpinning) {
    Recorder srv;
    ns_connection *l = ns_tcp_listen(0, 0, record_event, &srv);
    const uint16_t port = nstest::port_of(l);
    ASSERT_NE(0, port);
    ns_poll();
    const int client = socket(AF_INET, SOCK_STREAM, 0);  // made while there is room

    rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    const int probe = dup(0);
    close(probe);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(probe + 8);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    const int dup_errno = errno;

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    // The handshake may finish after connect returned: the burst begins once the queue holds it.
    pollfd queued{l->fd, POLLIN, 0};
    const int ready = poll(&queued, 1, test::Deadline().left_ms());
    const uint64_t before = ns_stat_tcp_accept_requests;
    pass();
    const uint64_t burst = ns_stat_tcp_accept_requests - before;
    pass();  // a client still waiting would be offered again
    const uint64_t again = ns_stat_tcp_accept_requests - before - burst;

    for (int fd : filler) close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    ASSERT_EQ(EMFILE, dup_errno);
    ASSERT_EQ(0, connected);
    ASSERT_EQ(1, ready);
    // The refused accept, the one that takes the client off the queue, the one that finds the
    // queue empty.
    EXPECT_EQ(3u, burst);
    EXPECT_EQ(0u, again);
    EXPECT_TRUE(srv.accepted.empty());
    nstest::set_nonblocking(client);
    bool eof = false;
    nstest::drain(client, &eof);
    EXPECT_TRUE(eof);
    close(client);
}

// The kernel reports a listener's backlog as the send queue of its listening socket: a burst of
// browsers reconnecting after a restart must find room for all of them, not 32.
TEST_F(NsTest, ListenQueueIsTheSettingUpToTheKernelsCap) {
    // A /proc file reports no size, so it is read as a stream.
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    ASSERT_GT(somaxconn, 0);
    const uint16_t saved = ns_param_listen_queue_size;
    for (const uint16_t queue : {ns_param_listen_queue_size, uint16_t{100}}) {
        SCOPED_TRACE(queue);
        ns_param_listen_queue_size = queue;
        ns_connection *l = ns_tcp_listen(0, 0, nullptr, nullptr);
        const uint16_t port = nstest::port_of(l);
        ASSERT_NE(0, port);
        const std::string cmd =
            "ss -Hltn 'sport = :" + std::to_string(port) + "' | awk '{print $3}'";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        char out[32] = "";
        const bool got = fgets(out, sizeof out, p) != nullptr;
        pclose(p);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::min<int>(queue, somaxconn), std::stoi(out));
        ns_close(l);
    }
    EXPECT_EQ(4096, saved);
    ns_param_listen_queue_size = saved;
}

}  // namespace

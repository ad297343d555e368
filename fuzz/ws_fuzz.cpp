// libFuzzer target for the WebSocket frame parser, driven through the loop on three loopback
// links. The input is a script: frames of any opcode, FIN and reserved bits, masked or not, with
// their length in any field, their payload taken from the input or made from a few of its bytes
// (a length up to 128 KiB and a pattern), so that reads fill the shared read block and messages
// run past its end; raw bytes; the reads they are sent in, either cut where the script says and
// each waited for, or written as fast as the sockets take them while the loop turns, so that
// several links are readable in one turn; waiting turns for a link's messages (as the JSON-RPC
// layer holds them while the link's requests wait); turns and periodic passes. After every turn
// the parser's state must lie within the bytes its record holds. At the end each link must have
// been handed exactly the messages that a reading of its bytes written here finds, and must have
// failed exactly where that reading fails.
//
// At the end of a run it prints how often the shapes it is meant for came about: reads that
// filled the shared block, messages left in it and moved out (it was crossed), turns with every
// link readable, and crossings in such turns.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_loop.h"
#include "ns.h"
#include "ns_http.h"
#include "ws_hold.h"
#include "ws_raw.h"

// Under ASan every block a growing buffer leaves goes to the quarantine. A read of thousands of
// small pings pushes as many pongs before anything is written; when the write buffer grew by
// exactly what each frame needed, that left blocks of every size there, and the default
// quarantine (256 MB) kept the process at 2.5 GB, past libFuzzer's RSS limit, with 32 MB live.
// The buffers double now and leave far fewer blocks; the small quarantine keeps a run's memory
// near its live memory all the same, and still holds the blocks freed over many turns.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=16";
}

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "ws_fuzz: %s\n", what);
    abort();
}

constexpr uint32_t kBound = 1u << 20;  // the process's message bound
constexpr uint32_t kSmallBound = 300;  // the bound of a link that may send less
constexpr int kPatience = 20000;       // turns a wait may take before it counts as a hang
constexpr int kLinks = 3;
constexpr size_t kMaxMade = 128 * 1024;  // the longest payload made from a pattern
// The made bytes of one link in one input: with the script's own bytes, a link's bytes stay
// below the message bound, so that a held message and the bytes behind it never reach the read
// bound of the link (twice the message bound), which the reading of the bytes does not know.
constexpr size_t kMadeBudget = kBound - 64 * 1024;

struct Msg {
    int opcode;
    std::string payload;
    bool operator==(const Msg &o) const { return opcode == o.opcode && payload == o.payload; }
};

// ---- The reading of a link's bytes that the parser must agree with ----

bool known(int op) {
    return op == 1 || op == 2 || op == 8 || op == 9 || op == 10;
}

// A soft ping or pong: the first min(n, 4) bytes are those of "PING" or "PONG".
bool soft(const std::string &p) {
    const size_t n = std::min<size_t>(p.size(), 4);
    return p.compare(0, n, "PING", n) == 0 || p.compare(0, n, "PONG", n) == 0;
}

struct Reading {
    std::vector<Msg> messages;
    bool failed = false;
};

Reading read_stream(const std::string &s, uint32_t bound) {
    Reading out;
    size_t at = 0;
    int message_op = 0;
    bool under_way = false;
    std::string gathered;
    while (s.size() - at >= 2) {
        const auto *f = reinterpret_cast<const uint8_t *>(s.data() + at);
        const int op = f[0] & 0x0F;
        const bool fin = (f[0] & 0x80) != 0;
        const bool masked = (f[1] & 0x80) != 0;
        const int len7 = f[1] & 0x7F;
        const int mop = message_op != 0 ? message_op : op;
        // Each frame's own opcode must be known, a continuation only while a message is under
        // way; within a fragmented message only continuations and control frames may come.
        if (!(op == 0 ? under_way : known(op)) || (under_way && op != 0 && op < 8)) {
            out.failed = true;
            break;
        }
        // A control frame is one frame of at most 125 bytes.
        if (op >= 8 && (!fin || len7 > 125)) {
            out.failed = true;
            break;
        }
        size_t hl = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
        const size_t key_at = hl;
        if (masked) hl += 4;
        if (s.size() - at < hl) break;
        uint64_t pl = uint64_t(len7);
        if (len7 == 126) pl = uint64_t(f[2]) << 8 | f[3];
        if (len7 == 127) {
            pl = 0;
            for (int i = 0; i < 8; i++) pl = pl << 8 | f[2 + i];
        }
        if (pl > bound || pl > bound - std::min<uint64_t>(gathered.size(), bound)) {
            out.failed = true;
            break;
        }
        if (s.size() - at - hl < pl) break;
        std::string payload = s.substr(at + hl, size_t(pl));
        if (masked)
            for (size_t i = 0; i < payload.size(); i++) payload[i] ^= char(f[key_at + i % 4]);
        at += hl + size_t(pl);
        if (under_way && op >= 8) {
            // A close between fragments ends the link; any other control frame acts alone.
            if (op == 8) {
                out.failed = true;
                break;
            }
            continue;
        }
        message_op = mop;
        under_way = true;
        gathered += payload;
        if (!fin) continue;
        if (message_op == 8) {
            out.failed = true;
            break;
        }
        if (message_op < 8 && !soft(gathered)) out.messages.push_back({message_op, gathered});
        message_op = 0;
        under_way = false;
        gathered.clear();
    }
    return out;
}

// ---- The links ----

struct Link {
    int fd = -1;
    ns_http_conn *conn = nullptr;  // the server's side; null once freed
    std::string written;           // every byte the socket took
    std::string unsent;            // bytes on their way: written as the socket takes them
    std::string pending;           // bytes of the script not sent yet
    uint64_t read = 0;             // bytes the server's record read
    std::vector<Msg> got;
    bool failed = false;  // the server reported an error on the link
    test::WsHold hold;
    int readable = 0;
    uint32_t bound = kBound;
    bool filled_shared = false;  // the last read filled the shared block
    size_t made = 0;             // payload bytes made from patterns
};

Link links[kLinks];
Link *upgrading = nullptr;
ns_handler http_net = nullptr;
uint16_t port = 0;

Link *link_of(const void *hc) {
    for (Link &l : links)
        if (l.conn == hc) return &l;
    return nullptr;
}

// What a run reached, printed at its end.
struct Reached {
    uint64_t inputs = 0;
    uint64_t full_reads = 0;    // reads that filled the whole shared block
    uint64_t crossings = 0;     // of which the parse left bytes that moved to the record's block
    uint64_t all_readable = 0;  // turns in which every link was readable
    uint64_t crowded = 0;       // crossings in such turns
    uint64_t longest = 0;       // bytes written on one link
} reached;
const uint8_t *shared_block = nullptr;
int crossings_this_turn = 0;

void print_reached() {
    fprintf(stderr,
            "ws_fuzz: %llu inputs; %llu reads filled the shared block, %llu left a message in "
            "it that moved out; %llu turns with all %d links readable, %llu crossings in them; "
            "%llu bytes on one link at most\n",
            (unsigned long long)reached.inputs, (unsigned long long)reached.full_reads,
            (unsigned long long)reached.crossings, (unsigned long long)reached.all_readable, kLinks,
            (unsigned long long)reached.crowded, (unsigned long long)reached.longest);
}

int spy(ns_connection *c, int ev, void *data, void *user) {
    if (Link *l = link_of(c->user); l != nullptr) {
        if (ev == NS_EV_READABLE) l->readable++;
        if (ev == NS_EV_BUFFER_MOVED && l->filled_shared && data == shared_block) {
            reached.crossings++;
            crossings_this_turn++;
        }
    }
    return http_net(c, ev, data, user);
}

// A read into an empty buffer goes to the shared block; one that fills it takes the whole block.
void count_read(ns_connection *c, const uint8_t *, uint32_t n) {
    Link *l = link_of(c->user);
    if (l == nullptr) return;
    l->read += n;
    l->filled_shared = n == ns_param_buffer_size && c->rbuf.length == n;
    if (l->filled_shared) {
        reached.full_reads++;
        shared_block = c->rbuf.data;
    }
}

int32_t take(ns_http_conn *hc, uint8_t *data, uint32_t length) {
    Link *l = link_of(hc);
    check(l != nullptr, "a message for no link");
    if (test::ws_hold_message(&l->hold)) return NS_HTTP_WS_HOLD;
    check(data[length] == 0, "a message handed over without its NUL");
    l->got.push_back(
        {int(hc->ws->message_opcode), std::string(reinterpret_cast<char *>(data), length)});
    return int32_t(length);
}

bool release_held() {
    bool left = false;
    for (Link &l : links) left |= test::ws_hold_turn(&l.hold, l.conn);
    return left;
}

int server_handler(ns_http_conn *hc, int event, void *, void *) {
    if (event == NS_HTTP_EV_WS_CONNECTED && upgrading != nullptr) {
        upgrading->conn = hc;
        hc->ws->message_handler = take;
        hc->ws->max_message = upgrading->bound == kBound ? 0 : upgrading->bound;
        http_net = hc->connection->handler;
        hc->connection->handler = spy;
        upgrading = nullptr;
    }
    Link *l = link_of(hc);
    if (l == nullptr) return 0;
    if (event == NS_HTTP_EV_WS_ERROR) l->failed = true;
    if (event == NS_HTTP_EV_DELETED) l->conn = nullptr;
    return 0;
}

// Writes what the socket of the link takes now of its bytes on their way.
void push(Link &l) {
    while (!l.unsent.empty() && l.fd >= 0) {
        const ssize_t n = send(l.fd, l.unsent.data(), l.unsent.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // full, or the server closed the link
        l.written.append(l.unsent, 0, size_t(n));
        l.unsent.erase(0, size_t(n));
        reached.longest = std::max<uint64_t>(reached.longest, l.written.size());
    }
}

void turn() {
    for (Link &l : links) push(l);
    int before[kLinks];
    for (int i = 0; i < kLinks; i++) before[i] = links[i].readable;
    crossings_this_turn = 0;
    ns_poll();
    int readable = 0;
    for (int i = 0; i < kLinks; i++) readable += links[i].readable > before[i];
    if (readable == kLinks) {
        reached.all_readable++;
        reached.crowded += uint64_t(crossings_this_turn);
    }
    for (Link &l : links) {
        const char *fault = test::ws_state_fault(l.conn);
        check(fault == nullptr, fault);
        char buf[4096];
        while (l.fd >= 0 && read(l.fd, buf, sizeof buf) > 0) {
        }
    }
}

void pass() {
    fuzz::next_pass_time();
    turn();
}

bool gone(const Link &l) {
    return l.conn == nullptr || l.conn->connection == nullptr ||
           (l.conn->connection->flags & NS_F_CLOSED) || l.conn->connection->pending_error != 0;
}

// Turns until the server took in everything written on the link, or will take no more of it: a
// record whose parse failed reads nothing more (the readiness of what was written still reaches
// it while it waits for the pass that ends it, or when the client closes), and what the socket
// took may stay in the kernel's buffers.
void wait_taken(Link &l) {
    for (int i = 0; l.read < l.written.size() && !gone(l); i++) {
        check(i < kPatience, "written bytes were never read");
        turn();
    }
}

// Sends the bytes and turns until the server took in everything written on the link.
void send_bytes(Link &l, const std::string &bytes) {
    if (bytes.empty() || l.fd < 0) return;
    l.unsent += bytes;
    for (int i = 0; push(l), !l.unsent.empty() && !gone(l); i++) {
        check(i < kPatience, "the link never took its bytes");
        turn();
    }
    wait_taken(l);
}

void connect_link(Link &l, uint32_t bound) {
    l = Link();
    l.bound = bound;
    l.fd = socket(AF_INET, SOCK_STREAM, 0);
    check(l.fd >= 0, "socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    check(connect(l.fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0, "connect");
    const int one = 1;
    setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An abortive close leaves no TIME_WAIT behind: a run makes millions of links.
    const linger off{1, 0};
    setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
    const std::string req =
        "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    check(write(l.fd, req.data(), req.size()) == ssize_t(req.size()), "handshake write");
    upgrading = &l;
    std::string head;
    for (int i = 0; l.conn == nullptr || head.find("\r\n\r\n") == std::string::npos; i++) {
        check(i < kPatience, "no upgrade");
        ns_poll();
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(l.fd, &c, 1) == 1) head += c;
    }
    check(head.compare(0, 12, "HTTP/1.1 101") == 0, "upgrade refused");
}

// Closes the clients and runs passes until the server freed every record.
void drop_links() {
    for (Link &l : links) {
        if (l.fd >= 0) close(l.fd);
        l.fd = -1;
    }
    for (int i = 0;; i++) {
        bool kept = false;
        for (const Link &l : links) kept |= l.conn != nullptr;
        if (!kept) break;
        check(i < kPatience, "the server kept a closed link");
        pass();
    }
}

void init() {
    if (port != 0) return;
    ns_http_param_gzip_cache_enabled = 0;
    ns_http_param_ws_max_message_size = kBound;
    check(ns_http_init() == 0, "ns_http_init");
    fuzz::freeze_clock();
    ns_on_recv = count_read;
    atexit(print_reached);
    check(ns_listen_turn(release_held) == 0, "ns_listen_turn");
    ns_connection *listener = ns_http_listen(0, 0, server_handler, nullptr);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    check(listener != nullptr && listener->fd >= 0 &&
              getsockname(listener->fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0,
          "listen");
    port = ntohs(sin.sin_port);
    pass();
}

using fuzz::Input;

// A frame whose first byte is b0 as given; flags: 0x80 masked, low two bits the length field
// (1: 16-bit, 2: 64-bit, otherwise the shortest).
std::string frame(uint8_t b0, uint8_t flags, const std::string &payload) {
    const int field = (flags & 3) == 1 ? 126 : (flags & 3) == 2 ? 127 : 0;
    return test::ws_frame(b0 & 0x7F, payload, (b0 & 0x80) != 0, (flags & 0x80) != 0, field,
                          0xA53C00FF);
}

// A payload made from a few bytes of the script: a length below kMaxMade in three bytes (cut to
// what is left of the link's budget), then a pattern of one to eight bytes repeated to that
// length.
std::string made(Input &in, Link &l) {
    size_t len = in.byte();
    len |= size_t(in.byte()) << 8;
    len |= size_t(in.byte()) << 16;
    len = std::min(len % kMaxMade, kMadeBudget - std::min(kMadeBudget, l.made));
    l.made += len;
    std::string pattern = in.bytes(in.byte() % 8 + 1);
    if (pattern.empty()) pattern = "x";
    std::string out;
    out.reserve(len);
    while (out.size() < len) out.append(pattern, 0, std::min(pattern.size(), len - out.size()));
    return out;
}

// Sends a link's pending bytes in two reads, the first of `first` bytes (all when 0), each waited
// for.
void flush(Link &l, size_t first) {
    const std::string bytes = l.pending;
    l.pending.clear();
    first = first == 0 ? bytes.size() : std::min(first, bytes.size());
    send_bytes(l, bytes.substr(0, first));
    send_bytes(l, bytes.substr(first));
}

// Puts a link's pending bytes on their way without waiting for the server to read them.
void launch(Link &l) {
    l.unsent += l.pending;
    l.pending.clear();
    push(l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [in, options] = fuzz::begin_script(data, size, init, &reached.inputs);
    // Options: two bits of waiting turns per link; the top bits give the last two links the
    // smaller message bound.
    for (int i = 0; i < kLinks; i++) {
        const bool small = i > 0 && (options & (0x20 << i)) != 0;
        connect_link(links[i], small ? kSmallBound : kBound);
        links[i].hold.turns = (options >> (2 * i)) & 3;
    }
    while (in.more()) {
        const uint8_t cmd = in.byte();
        Link &l = links[cmd % kLinks];
        switch ((cmd / kLinks) % 9) {
            case 0: {  // a frame
                const uint8_t b0 = in.byte();
                const uint8_t flags = in.byte();
                size_t len = in.byte();
                if (flags & 0x40) len |= size_t(in.byte()) << 8;
                l.pending += frame(b0, flags, in.bytes(len));
                break;
            }
            case 1: {  // a frame with a made payload
                const uint8_t b0 = in.byte();
                const uint8_t flags = in.byte();
                l.pending += frame(b0, flags, made(in, l));
                break;
            }
            case 2:  // raw bytes
                l.pending += in.bytes(in.byte());
                break;
            case 3:  // the pending bytes in two reads
                flush(l, in.byte());
                break;
            case 4:  // the pending bytes without waiting
                launch(l);
                break;
            case 5:  // the pending bytes of every link without waiting
                for (Link &k : links) launch(k);
                break;
            case 6:
                for (int k = in.byte() % 4; k >= 0; k--) turn();
                break;
            case 7:
                pass();
                break;
            default:
                l.hold.turns = in.byte() % 4;
                break;
        }
    }
    // Every held message goes, and everything written is taken in or refused.
    for (Link &l : links) {
        launch(l);
        l.hold.turns = 0;
    }
    for (int i = 0;; i++) {
        bool busy = false;
        for (Link &l : links)
            busy |= !gone(l) && (l.hold.held || !l.unsent.empty() || l.read < l.written.size());
        if (!busy) break;
        check(i < kPatience, "the links never settled");
        turn();
    }
    for (Link &l : links) {
        const Reading want = read_stream(l.written, l.bound);
        check(l.got == want.messages, "the messages handed over differ from those sent");
        const bool failed = l.failed || (l.conn != nullptr && l.conn->connection != nullptr &&
                                         l.conn->connection->pending_error != 0);
        check(failed == want.failed, want.failed ? "a bad frame was taken" : "a good link failed");
    }
    drop_links();
    return 0;
}

// libFuzzer target for the JSON-RPC request queue, driven through the loop on four real links to
// one process: two WebSocket links over loopback TCP and two BNRY links over a unix socket, each
// written by hand on the client side. The process has methods that answer at once ("now"), keep
// the call for an answer the script gives later ("later") or only at the end ("never"), answer
// and close their own link at once ("close") or keep the call and close it at the layer's next
// pass ("bye"); "nope" is no method. The input is a script: calls and batches of calls whose ids
// repeat (a call with the id of one still queued is refused), in plain, escaped or numeric form,
// notifications and elements that are no call among them; sent as the sockets take them or each
// waited for; turns and periodic passes; answers to kept calls (or, once their link went down,
// their drop unanswered); links closed by their peer (and made again) and messages that are no
// JSON; with a small allowance and own share a turn, so that calls wait and batches are taken
// element by element over many turns, and a small batch bound. A client may stop reading for a
// while and read again later ("big" calls answer a few KiB): with small socket buffers and, as
// an option, a small read hold, the server's link holds its reads while its answers wait, sends
// part of its buffer and moves the rest to the front, and may be closed by its peer while held.
//
// After every turn: every call was dispatched at most once, in the order its link sent it, never
// while a call of the same id was queued, and answered at most once, "now" calls in their order;
// each link's queue holds its kept calls and no more than what it sent and was not dispatched yet,
// and nothing else once its link went down; a WebSocket link whose call waits leaves its next
// message unread, so that no more than that call is queued beyond the kept ones; the turn's
// dispatches stay within the allowance beyond each link's own. At every read of a link, its unsent
// output is within the read hold. At the end every call of a link that stayed up was answered or
// refused, and every link that ended was freed once its kept calls were answered.
// At the end of a run it prints how often the shapes it is meant for came about.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_loop.h"
#include "json.h"
#include "ns.h"
#include "ns_http.h"
#include "ns_internal.h"
#include "ns_rpc.h"
#include "ns_rpc_internal.h"
#include "ws_hold.h"
#include "ws_raw.h"

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "rpc_fuzz: %s\n", what);
    abort();
}

constexpr int kSlots = 4;  // the first two WebSocket, the others BNRY
constexpr int kPatience = 20000;
constexpr uint32_t kSmallBatch = 3;

enum Method { NOW, LATER, NEVER, CLOSE, BYE, NOPE, BIG, NOTE, JUNK };
const char *const kNames[] = {"now", "later", "never", "close", "bye", "nope", "big"};
// An element's method by the low four bits of its byte.
constexpr Method kMethodOf[16] = {NOW,   NOW,   NOW,   NOW,  NOW,   BIG, BIG,  LATER,
                                  LATER, NEVER, NEVER, NOPE, CLOSE, BYE, NOTE, JUNK};
// The answer of a "big" call: its seq, then this many more bytes.
constexpr size_t kBigAnswer = 8000;
// Socket buffers of the links, both ways: answers soon wait in the server's own buffer.
constexpr int kSmallSocket = 16384;

// A call as its link sent it.
struct Call {
    std::string id;  // as the server reads it
    Method method;
    bool refused;  // in a batch past the bound, refused whole
    bool in_batch;
    bool more_behind;  // elements follow it in its batch
    bool dispatched = false;
    bool answered = false;
};

// A call a handler keeps: its record is valid while it is queued.
struct Kept {
    ns_rpc_req *req;
    size_t seq;
};

// One link: the client's socket and what it sent and got, the server's record and what its
// handlers did.
struct Conn {
    bool ws = false;
    int fd = -1;
    ns_rpc_connection *server = nullptr;  // null until connected, and once freed
    bool down = false;                    // the server's link went down
    bool paused = false;                  // the client does not read what it is sent
    bool ended = false;                   // closed by either side, or failed: may lose calls
    std::vector<Call> calls;              // by seq
    std::string pending;                  // messages not put on their way yet
    std::string unsent;                   // on their way: written as the socket takes them
    uint64_t written = 0, read = 0;       // bytes the socket took, bytes the server read
    std::string in;                       // received bytes not yet taken apart
    std::vector<Kept> kept;               // "later" and "bye" calls, in the order kept
    std::vector<Kept> never;              // "never" calls, answered at the end
    int64_t last_dispatched = -1;
    int64_t last_now = -1;                           // the last "now" call answered
    std::map<std::string, size_t> errors;            // refusals of single calls, by id
    size_t refused_batches = 0, refusals_whole = 0;  // batches sent past the bound; refused
    uint32_t turn_calls = 0;                         // dispatches of the turn in progress
    uint32_t wbuf_pos = 0;  // the server's write buffer's read position at the last turn
};

Conn fresh(bool ws) {
    Conn c;
    c.ws = ws;
    return c;
}

Conn slots[kSlots];
std::deque<Conn> retired;  // links made again: the old ones until they are freed
Conn *connecting = nullptr;
uint16_t ws_port = 0;
std::string unix_path;
std::string dir;
bool waiting_phase = false;  // the turn's events are done: the turn handlers run

// What a run reached, printed at its end.
struct Reached {
    uint64_t inputs = 0, turns = 0;
    uint64_t dispatched = 0;       // calls handed to handlers
    uint64_t taken_later = 0;      // batch elements dispatched by the turn handler
    uint64_t held = 0;             // turns a WebSocket link ended with calls waiting and bytes held
    uint64_t duplicates = 0;       // calls refused for an id already queued
    uint64_t refused = 0;          // batches refused whole
    uint64_t closed_in_batch = 0;  // a handler closed its link with elements behind in the batch
    uint64_t peer_closed_waiting = 0;  // a peer closed its link while calls of it waited
    uint64_t answered_later = 0;       // kept calls answered in a later turn
    uint64_t answered_down = 0;        // of which their link had gone down
    uint64_t dropped = 0;              // kept calls of a link that went down dropped unanswered
    uint64_t output_held = 0;          // turns a link's reads were held by its unsent output
    uint64_t partial = 0;      // turns a link's write buffer held sent bytes before unsent ones
    uint64_t moved = 0;        // of which its unsent bytes had been moved to the front since
    uint64_t closed_held = 0;  // links closed by their peer while their output held their reads
} reached;

void print_reached() {
    fprintf(stderr,
            "rpc_fuzz: %llu inputs, %llu turns; %llu calls dispatched, %llu batch elements taken "
            "in later turns; %llu turns with a WebSocket link's bytes held; %llu duplicates and "
            "%llu batches refused; %llu links closed by a handler with elements behind, %llu by "
            "their peer with calls waiting; %llu kept calls answered later, %llu of them on a "
            "link that had gone down, %llu dropped there unanswered; %llu turns with reads held "
            "by unsent output, %llu with a write buffer sent in part (%llu after a move to the "
            "front), %llu links closed by their peer while so held\n",
            (unsigned long long)reached.inputs, (unsigned long long)reached.turns,
            (unsigned long long)reached.dispatched, (unsigned long long)reached.taken_later,
            (unsigned long long)reached.held, (unsigned long long)reached.duplicates,
            (unsigned long long)reached.refused, (unsigned long long)reached.closed_in_batch,
            (unsigned long long)reached.peer_closed_waiting,
            (unsigned long long)reached.answered_later, (unsigned long long)reached.answered_down,
            (unsigned long long)reached.dropped, (unsigned long long)reached.output_held,
            (unsigned long long)reached.partial, (unsigned long long)reached.moved,
            (unsigned long long)reached.closed_held);
    if (!dir.empty()) {
        unlink(unix_path.c_str());
        rmdir(dir.c_str());
    }
}

template <class F>
void each_conn(F visit) {
    for (Conn &c : slots) visit(c);
    for (Conn &c : retired) visit(c);
}

Conn *conn_of(const ns_rpc_connection *rpc) {
    Conn *found = nullptr;
    each_conn([&](Conn &c) {
        if (rpc != nullptr && c.server == rpc) found = &c;
    });
    return found;
}

// ---- The server's side ----

// Checks a dispatched call against what its link sent and counts it; its seq.
size_t take_call(ns_rpc_req *req, Method method) {
    Conn *c = conn_of(req->rpc);
    check(c != nullptr, "a call on no link");
    const int64_t seq = json_int(req->params, "s");
    check(seq >= 0 && size_t(seq) < c->calls.size(), "a call that was not sent");
    Call &call = c->calls[size_t(seq)];
    const std::string id(req->id, req->id_len);
    check(call.method == method && call.id == id, "a call other than the one sent");
    check(!c->down, "a call dispatched on a link that went down");
    check(!call.refused, "a call of a refused batch was dispatched");
    check(seq > c->last_dispatched, "calls dispatched out of their order, or twice");
    for (const std::vector<Kept> *list : {&c->kept, &c->never})
        for (const Kept &k : *list)
            check(std::string(k.req->id, k.req->id_len) != id,
                  "a call dispatched while one of its id was queued");
    c->last_dispatched = seq;
    call.dispatched = true;
    c->turn_calls++;
    reached.dispatched++;
    if (waiting_phase && call.in_batch) reached.taken_later++;
    return size_t(seq);
}

void on_now(ns_rpc_req *req) {
    ns_rpc_response_int(req, int64_t(take_call(req, NOW)));
}

void on_later(ns_rpc_req *req) {
    const size_t seq = take_call(req, LATER);
    conn_of(req->rpc)->kept.push_back({req, seq});
}

void on_never(ns_rpc_req *req) {
    const size_t seq = take_call(req, NEVER);
    conn_of(req->rpc)->never.push_back({req, seq});
}

void on_close(ns_rpc_req *req) {
    const size_t seq = take_call(req, CLOSE);
    Conn *c = conn_of(req->rpc);
    if (c->calls[seq].more_behind) reached.closed_in_batch++;
    c->ended = true;
    ns_connection *nc = ns_rpc_get_nc(req->rpc);
    ns_rpc_response_int(req, int64_t(seq));
    ns_close(nc);
}

void on_big(ns_rpc_req *req) {
    const size_t seq = take_call(req, BIG);
    const std::string text = std::to_string(seq) + std::string(kBigAnswer, ' ');
    ns_rpc_response_str(req, text.c_str(), int64_t(text.size()));
}

void on_bye(ns_rpc_req *req) {
    const size_t seq = take_call(req, BYE);
    Conn *c = conn_of(req->rpc);
    if (c->calls[seq].more_behind) reached.closed_in_batch++;
    c->ended = true;
    c->kept.push_back({req, seq});
    ns_rpc_close(req->rpc);
}

int on_event(ns_rpc_connection *rpc, int ev, void *, void *) {
    if (ev == NS_RPC_EV_CONNECTED && connecting != nullptr && connecting->server == nullptr) {
        connecting->server = rpc;
        return 0;
    }
    Conn *c = conn_of(rpc);
    if (c == nullptr) return 0;
    if (ev == NS_RPC_EV_DISCONNECTED) {
        c->down = true;
        c->ended = true;
    }
    if (ev == NS_RPC_EV_DELETED) {
        check(c->kept.empty() && c->never.empty(), "a link freed while calls of it were kept");
        c->server = nullptr;
    }
    return 0;
}

// Every read is counted for the waits. A link reads only while its unsent output is within the
// read hold.
void on_recv(ns_connection *nc, const uint8_t *, uint32_t n) {
    if (Conn *c = conn_of(ns_rpc_get_link(nc)); c != nullptr) c->read += n;
    if ((nc->flags & NS_F_INCOMING) && ns_param_max_unsent_read != 0)
        check(ns_detail::unsent(nc, true) <= ns_param_max_unsent_read,
              "a link read while its unsent output passed the read hold");
}

bool mark_phase() {
    waiting_phase = true;
    return false;
}

// ---- The client's side ----

// Takes apart the answers the link got and checks each.
void take_answer(Conn &c, const char *text, size_t len) {
    json_token *t = json_safe(text, int32_t(len));
    check(t != nullptr && json_is_object(t), "an answer that is no JSON object");
    const char *id_text = json_str(t, "id");
    const std::string id = id_text != nullptr ? id_text : "";
    if (json_token *error = json_param_tok(t, "error"); error != nullptr) {
        const int64_t code = json_int(error, "code");
        if (id.empty()) {
            check(code == NS_RPC_ERROR_REQUEST, "an error without an id");
            check(++c.refusals_whole <= c.refused_batches, "a batch refused that was not sent");
            reached.refused++;
        } else {
            check(code == NS_RPC_ERROR_REQUEST || code == NS_RPC_ERROR_METHOD,
                  "an error other than a refusal");
            const bool sent = std::any_of(c.calls.begin(), c.calls.end(),
                                          [&](const Call &k) { return k.id == id; });
            check(sent, "a refusal of an id that was not sent");
            if (code == NS_RPC_ERROR_REQUEST) reached.duplicates++;
            c.errors[id]++;
        }
    } else {
        json_token *result = json_param_tok(t, "result");
        check(result != nullptr, "an answer without result or error");
        // A "big" call's answer is a text that starts with its seq.
        const char *big = json_is_str(result) ? json_str(t, "result") : nullptr;
        const int64_t seq = big != nullptr ? strtoll(big, nullptr, 10) : json_int(t, "result");
        check(seq >= 0 && size_t(seq) < c.calls.size(), "an answer to a call not sent");
        Call &call = c.calls[size_t(seq)];
        check(call.id == id, "an answer with another call's id");
        check(call.dispatched, "an answer to a call no handler had");
        check(!call.answered, "a call answered twice");
        check((big != nullptr) == (call.method == BIG) &&
                  (big == nullptr || strlen(big) == std::to_string(seq).size() + kBigAnswer),
              "an answer of another shape than its method's");
        call.answered = true;
        if (call.method == NOW) {
            check(seq > c.last_now, "answers to \"now\" out of their order");
            c.last_now = seq;
        }
    }
    json_free(t);
}

void take_answers(Conn &c) {
    if (c.fd < 0 || c.paused) return;
    test::take_available(c.fd, c.in);
    size_t at = 0;
    for (;;) {
        const auto *b = reinterpret_cast<const uint8_t *>(c.in.data() + at);
        const size_t have = c.in.size() - at;
        size_t head = 0, len = 0;
        bool text = true;
        if (c.ws) {
            if (have < 2) break;
            const int len7 = b[1] & 0x7F;
            head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b[1] & 0x80) ? 4 : 0);
            if (have < head) break;
            len = size_t(len7);
            if (len7 == 126) len = size_t(b[2]) << 8 | b[3];
            if (len7 == 127) {
                len = 0;
                for (int i = 0; i < 8; i++) len = len << 8 | b[2 + i];
            }
            text = (b[0] & 0x0F) == 1;
            check((b[0] & 0x80) != 0 || (b[0] & 0x0F) >= 8, "an answer in fragments");
        } else {
            if (have < 8) break;
            check(memcmp(b, "BNRY", 4) == 0, "a BNRY frame without its magic");
            const uint32_t w =
                uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
            head = 8;
            len = (w & 0x80000000u) ? 0 : w;
            text = len != 0;
        }
        if (have - head < len) break;
        if (text) take_answer(c, c.in.data() + at + head, len);
        at += head + len;
    }
    c.in.erase(0, at);
}

// Writes what the socket takes now of the link's bytes on their way.
void push(Conn &c) {
    while (!c.unsent.empty() && c.fd >= 0) {
        const ssize_t n = send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        c.written += uint64_t(n);
        c.unsent.erase(0, size_t(n));
    }
}

bool gone(const Conn &c) {
    if (c.server == nullptr || c.down) return true;
    const ns_connection *nc = ns_rpc_get_nc(c.server);
    return nc == nullptr || (nc->flags & NS_F_CLOSED) || nc->pending_error != 0;
}

// Whether the server's link holds its reads because its unsent output passed the read hold.
bool output_held(const Conn &c) {
    const ns_connection *nc = c.server != nullptr ? ns_rpc_get_nc(c.server) : nullptr;
    return nc != nullptr && (nc->flags2 & ns_detail::kOutputHeld);
}

// The write buffer's state at the last turn, by link: a move to the front shows as a read position
// that went back while unsent bytes stayed.
void count_write_buffer(Conn &c) {
    const ns_connection *nc = c.server != nullptr ? ns_rpc_get_nc(c.server) : nullptr;
    if (nc == nullptr) return;
    if (output_held(c)) reached.output_held++;
    if (nc->wbuf.pos > 0 && nc->wbuf.pos < nc->wbuf.length) reached.partial++;
    if (c.wbuf_pos > 0 && nc->wbuf.pos < c.wbuf_pos && nc->wbuf.pos < nc->wbuf.length)
        reached.moved++;
    c.wbuf_pos = nc->wbuf.pos;
}

// The checks of every turn on one link.
void check_link(Conn &c, uint32_t *links, uint32_t *total) {
    if (c.turn_calls != 0) {
        (*links)++;
        *total += c.turn_calls;
        check(c.turn_calls <= std::max(ns_rpc_param_turn_own, ns_rpc_param_turn_dispatch),
              "a link dispatched more in a turn than its own and the allowance");
    }
    take_answers(c);
    if (c.server == nullptr) return;
    count_write_buffer(c);
    const size_t kept = c.kept.size() + c.never.size();
    const uint32_t queued = c.server->queue_len;
    check(queued >= kept, "a kept call left its queue");
    if (c.down) {
        check(queued == kept, "calls of a link that went down were left in its queue");
        check(!ns_rpc_detail::has_waiting(c.server), "calls of a link that went down wait");
        return;
    }
    const size_t undispatched = size_t(
        std::count_if(c.calls.begin(), c.calls.end(), [](const Call &k) { return !k.dispatched; }));
    check(queued <= kept + undispatched, "a queue longer than the calls sent");
    if (c.ws) {
        // Once a call waits, the link's next message waits unread in its buffer, and the rest of
        // a batch in its parse: one call of the link is queued beyond those its handlers kept.
        check(queued <= kept + 1, "a WebSocket link piled up parsed calls");
        auto *hc = static_cast<ns_http_conn *>(c.server->transport);
        const char *fault = test::ws_state_fault(hc);
        check(fault == nullptr, fault);
        const ns_connection *nc = hc->connection;
        if (ns_rpc_detail::has_waiting(c.server) && nc != nullptr && nc->rbuf.pos < nc->rbuf.length)
            reached.held++;
    }
}

void turn() {
    for (Conn &c : slots) push(c);
    each_conn([](Conn &c) { c.turn_calls = 0; });
    waiting_phase = false;
    ns_poll();
    waiting_phase = false;
    reached.turns++;
    uint32_t links = 0, total = 0;
    each_conn([&](Conn &c) { check_link(c, &links, &total); });
    check(total <= ns_rpc_param_turn_dispatch + links * ns_rpc_param_turn_own,
          "a turn dispatched more than the allowance beyond the links' own");
}

void pass() {
    fuzz::next_pass_time();
    turn();
}

// Puts the link's messages on their way; with wait, turns until the server read every byte the
// socket took, or will read no more, or holds its reads while the client does not read.
void send_pending(Conn &c, bool wait) {
    c.unsent += c.pending;
    c.pending.clear();
    push(c);
    for (int i = 0; wait && (!c.unsent.empty() || c.read < c.written) && !gone(c) &&
                    !(c.paused && output_held(c));
         i++) {
        check(i < kPatience, "written calls were never read");
        turn();
    }
}

void connect_slot(Conn &c) {
    const bool ws = c.ws;
    c = fresh(ws);
    if (ws) {
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        // Before the connect: the window the handshake announces must fit the buffer.
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &kSmallSocket, sizeof kSmallSocket);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(ws_port);
        check(c.fd >= 0 && connect(c.fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0,
              "connect");
        const int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // An abortive close leaves no TIME_WAIT behind: a run makes millions of links.
        const linger off{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    } else {
        c.fd = socket(AF_UNIX, SOCK_STREAM, 0);
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &kSmallSocket, sizeof kSmallSocket);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strncpy(sun.sun_path, unix_path.c_str(), sizeof sun.sun_path - 1);
        check(c.fd >= 0 && connect(c.fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0,
              "connect");
    }
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    if (ws) {
        const std::string req =
            "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        check(write(c.fd, req.data(), req.size()) == ssize_t(req.size()), "handshake write");
    }
    connecting = &c;
    std::string head;
    for (int i = 0; c.server == nullptr || (ws && head.find("\r\n\r\n") == std::string::npos);
         i++) {
        check(i < kPatience, "no link");
        ns_poll();
        char ch;
        while (ws && head.find("\r\n\r\n") == std::string::npos && read(c.fd, &ch, 1) == 1)
            head += ch;
    }
    connecting = nullptr;
    check(!ws || head.compare(0, 12, "HTTP/1.1 101") == 0, "upgrade refused");
    if (ns_connection *nc = ns_rpc_get_nc(c.server); nc != nullptr)
        setsockopt(nc->fd, SOL_SOCKET, SO_SNDBUF, &kSmallSocket, sizeof kSmallSocket);
}

// The link of the slot as it is, or, when it ended, a new one in its place (the old one kept
// until it is freed).
Conn &live(int slot) {
    Conn &c = slots[slot];
    if (c.fd >= 0 && !c.ended) return c;
    if (c.fd >= 0) {
        // What it still has to send goes first: the message that fails it, or those behind the
        // call that closed it.
        send_pending(c, true);
        close(c.fd);
        c.fd = -1;
    }
    if (c.server != nullptr) retired.push_back(c);
    connect_slot(c);
    return c;
}

void close_by_peer(Conn &c) {
    if (c.fd < 0) return;
    if (c.server != nullptr && ns_rpc_detail::has_waiting(c.server)) reached.peer_closed_waiting++;
    if (output_held(c)) reached.closed_held++;
    close(c.fd);
    c.fd = -1;
    c.ended = true;
    if (c.server == nullptr) c = fresh(c.ws);
}

// Answers the oldest (or newest) call a handler kept, while it is queued; on a link that went
// down, drops it unanswered when asked to.
void answer_kept(Conn &c, bool newest, bool drop = false) {
    if (c.kept.empty()) return;
    const auto at = newest ? c.kept.end() - 1 : c.kept.begin();
    const Kept k = *at;
    c.kept.erase(at);
    check(ns_rpc_detail::is_queued(k.req), "a kept call left its queue");
    if (c.down && drop) {
        const uint32_t queued = c.server->queue_len;
        ns_rpc_drop_request(k.req);
        check(c.server->queue_len + 1 == queued, "a dropped call stayed in its queue");
        reached.dropped++;
        return;
    }
    reached.answered_later++;
    if (c.down) reached.answered_down++;
    ns_rpc_response_int(k.req, int64_t(k.seq));
}

void answer_all(Conn &c) {
    while (!c.kept.empty()) answer_kept(c, false);
    for (const Kept &k : c.never) {
        check(ns_rpc_detail::is_queued(k.req), "a kept call left its queue");
        ns_rpc_response_int(k.req, int64_t(k.seq));
    }
    c.never.clear();
}

using fuzz::Input;

// One element of a message, by its byte: the method by the low four bits, the id by the next
// three (four ids shared by the link's calls, two of them also written escaped or as a number,
// or one of its own).
std::string element(Conn &c, uint8_t e, bool refused, bool in_batch, bool more_behind) {
    const Method m = kMethodOf[e & 15];
    const size_t seq = c.calls.size();
    const std::string params = ",\"params\":{\"s\":" + std::to_string(seq) + "}";
    if (m == NOTE) return "{\"jsonrpc\":\"2.0\",\"method\":\"now\",\"params\":{\"s\":-1}}";
    if (m == JUNK) return (e & 0x80) ? "7" : "{\"id\":\"a\",\"method\":\"now\"" + params + "}";
    static const char *const kIds[] = {"a", "b", "1", "2", "a", "1"};
    static const char *const kWritten[] = {"\"a\"", "\"b\"", "\"1\"", "\"2\"", "\"\\u0061\"", "1"};
    const int k = (e >> 4) & 7;
    std::string id = k < 6 ? kIds[k] : "u" + std::to_string(seq);
    const std::string written = k < 6 ? kWritten[k] : "\"" + id + "\"";
    c.calls.push_back({id, m, refused, in_batch, more_behind});
    return "{\"jsonrpc\":\"2.0\",\"id\":" + written + ",\"method\":\"" + kNames[m] + "\"" + params +
           "}";
}

void add_message(Conn &c, const std::string &text) {
    if (c.ws) {
        c.pending += test::ws_masked_frame(text);
        return;
    }
    const auto n = uint32_t(text.size());
    const char h[8] = {'B', 'N', 'R', 'Y', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    c.pending += std::string(h, 8) + text;
}

void add_batch(Conn &c, Input &in) {
    const size_t n = in.byte() % 12;
    const bool refused = ns_rpc_param_max_batch != 0 && n > ns_rpc_param_max_batch;
    if (refused) c.refused_batches++;
    std::string text = "[";
    for (size_t i = 0; i < n; i++)
        text += (i != 0 ? "," : "") + element(c, in.byte(), refused, true, i + 1 < n);
    add_message(c, text + "]");
}

// Every link's kept calls answered, every call taken in and answered or refused, and every link
// that ended freed.
void settle() {
    for (Conn &c : slots) {
        c.paused = false;
        send_pending(c, false);
    }
    for (int i = 0;; i++) {
        bool busy = false;
        each_conn([&](Conn &c) {
            answer_all(c);
            if (c.ended) {
                busy |= c.server != nullptr;
                return;
            }
            size_t accounted = 0;
            for (const auto &[id, n] : c.errors) accounted += n;
            for (const Call &k : c.calls) accounted += k.answered || k.refused;
            busy |= !c.unsent.empty() || accounted < c.calls.size() ||
                    c.refusals_whole < c.refused_batches;
        });
        if (!busy) break;
        check(i < kPatience, "calls were never answered, or links never freed");
        pass();
    }
    // Each call not answered is one refusal of its id.
    for (Conn &c : slots) {
        if (c.ended) continue;
        std::map<std::string, size_t> unanswered;
        for (const Call &k : c.calls)
            if (!k.answered && !k.refused) {
                check(!k.dispatched, "a dispatched call was never answered");
                unanswered[k.id]++;
            }
        check(unanswered == c.errors, "refusals other than the calls left unanswered");
    }
}

void init() {
    if (ws_port != 0) return;
    char tmpl[] = "/tmp/rpc_fuzz.XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    unix_path = dir + "/rpc.sock";
    ns_http_param_gzip_cache_enabled = 0;
    fuzz::freeze_clock();
    check(ns_init() == 0, "ns_init");
    // Before the layer's turn handler, so that the dispatches after it are told from the reads.
    check(ns_listen_turn(mark_phase) == 0, "ns_listen_turn");
    ns_rpc_init();
    ns_on_recv = on_recv;
    atexit(print_reached);
    ns_rpc_api_request("now", on_now, nullptr, nullptr, nullptr);
    ns_rpc_api_request("later", on_later, nullptr, nullptr, nullptr);
    ns_rpc_api_request("never", on_never, nullptr, nullptr, nullptr);
    ns_rpc_api_request("close", on_close, nullptr, nullptr, nullptr);
    ns_rpc_api_request("bye", on_bye, nullptr, nullptr, nullptr);
    ns_rpc_api_request("big", on_big, nullptr, nullptr, nullptr);
    ns_rpc_ws_listen(0, 0, on_event, nullptr);
    ws_port = test::listener_port();
    check(ws_port != 0, "listen");
    check(ns_rpc_bnry_unix_listen(unix_path.c_str(), on_event, nullptr) != nullptr, "listen");
    for (int i = 0; i < kSlots; i++) slots[i].ws = i < kSlots / 2;
    pass();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [in, options] = fuzz::begin_script(data, size, init, &reached.inputs);
    // Options: the turn's allowance, a link's own calls a turn, the batch bound, the read hold.
    static const uint32_t kAllowance[] = {1, 2, 5, 32};
    static const uint32_t kOwn[] = {1, 2, 16, 16};
    ns_rpc_param_turn_dispatch = kAllowance[options & 3];
    ns_rpc_param_turn_own = kOwn[(options >> 2) & 3];
    ns_rpc_param_max_batch = (options & 0x10) ? kSmallBatch : 1000;
    ns_param_max_unsent_read = (options & 0x20) ? 1024 : 1u << 20;
    for (int i = 0; i < kSlots; i++) connect_slot(slots[i]);
    while (in.more()) {
        const uint8_t cmd = in.byte();
        const int slot = cmd % kSlots;
        switch ((cmd / kSlots) % 11) {
            case 0: {  // a single call
                Conn &c = live(slot);
                add_message(c, element(c, in.byte(), false, false, false));
                break;
            }
            case 1:
                add_batch(live(slot), in);
                break;
            case 2:
                send_pending(live(slot), true);
                break;
            case 3:
                send_pending(live(slot), false);
                break;
            case 4:
                for (int i = 0; i < kSlots; i++) send_pending(live(i), false);
                break;
            case 5:
                for (int k = in.byte() % 4; k >= 0; k--) turn();
                break;
            case 6:
                pass();
                break;
            case 7: {  // an answer to a kept call, of this link or of one that was made again
                const uint8_t b = in.byte();
                std::vector<Conn *> keeping;
                each_conn([&](Conn &c) {
                    if (!c.kept.empty()) keeping.push_back(&c);
                });
                if (!keeping.empty()) answer_kept(*keeping[b % keeping.size()], b & 0x80, b & 0x40);
                break;
            }
            case 8:
                close_by_peer(slots[slot]);
                break;
            case 9:  // the client stops reading, or reads again
                slots[slot].paused = !slots[slot].paused;
                break;
            default: {  // a message that is no JSON: the link fails there
                Conn &c = live(slot);
                add_message(c, "[{\"jsonrpc\":");
                c.ended = true;
                break;
            }
        }
    }
    settle();
    for (Conn &c : slots) close_by_peer(c);
    for (int i = 0;; i++) {
        bool kept = false;
        each_conn([&](Conn &c) {
            answer_all(c);
            kept |= c.server != nullptr;
        });
        if (!kept) break;
        check(i < kPatience, "the server kept a closed link");
        pass();
    }
    retired.clear();
    for (Conn &c : slots) c = fresh(c.ws);
    return 0;
}

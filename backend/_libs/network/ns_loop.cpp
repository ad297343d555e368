// The loop: start and stop of the layer, one turn of epoll dispatch, the periodic pass with its
// time-outs and reconnects, closing, and the sweep that frees closed records.
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "err.h"
#include "ns.h"
#include "ns_internal.h"

using ns_detail::deliver;
using ns_detail::has;
using ns_detail::unsent;

namespace ns_detail {
int epoll_fd = -1;
bool inited = false;
}  // namespace ns_detail

namespace {

std::vector<epoll_event> events;
int64_t last_event_poll = 0;
void (*poll_handlers[256])();
uint8_t poll_handlers_len = 0;
bool (*turn_handlers[16])();
uint8_t turn_handlers_len = 0;
// A turn handler had work left at the end of the last turn: the next one does not wait.
bool turn_work_left = false;
// The loop's reading of the clock for the turn it runs (ns_turn_clock); in_turn while it runs
// one, and the number of that turn (the records' write budgets are counted by it). A turn run
// from inside another (a handler that polls) puts the outer one's flag and number back.
int64_t turn_now = 0;
bool in_turn = false;
uint64_t turns_run = 0, turn_number = 0;

struct Turn {
    Turn() : outer(in_turn), outer_number(turn_number) {
        in_turn = true;
        turn_number = ++turns_run;
    }
    ~Turn() {
        in_turn = outer;
        turn_number = outer_number;
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    const bool outer;
    const uint64_t outer_number;
};

constexpr int64_t kNever = INT64_MAX;
// Marks of a table entry. kSweep: asked to close, or closed; the sweep looks at the record
// until it frees it.
constexpr uint8_t kSweep = 1;

struct entry {
    ns_connection *c;  // null once the record was freed
    int64_t due;       // ns_clock ms from which the pass visits the record; 0: every pass
    uint8_t marks;
};
// Every record in creation order, the reverse of ns_connections: walking it from the end visits
// the records in the list's order, and a record made during a walk lands behind its start. A
// freed record leaves a hole until enough of them are squeezed out after a sweep.
std::vector<entry> table;
size_t holes = 0;
// Entries that carry each mark: while none does, the sweep skips its walk of the table.
size_t marked[kSweep + 1] = {};

void mark(entry *e, uint8_t m) {
    if (e->marks & m) return;
    e->marks |= m;
    marked[m]++;
}

void unmark(entry *e, uint8_t m) {
    if (!(e->marks & m)) return;
    e->marks &= uint8_t(~m);
    marked[m]--;
}

entry *entry_of(const ns_connection *c) {
    return c->slot < table.size() && table[c->slot].c == c ? &table[c->slot] : nullptr;
}

// Squeezes the holes out once they are half the table, so that the cost of renumbering the
// records is spread over as many frees.
void squeeze() {
    if (holes < 64 || holes * 2 < table.size()) return;
    size_t to = 0;
    for (const entry &e : table) {
        if (e.c == nullptr) continue;
        e.c->slot = uint32_t(to);
        table[to++] = e;
    }
    table.resize(to);
    holes = 0;
}

// The datagram, ICMP and serial kinds reopen their sockets from the pass, which must see them
// every time.
bool quiet(const ns_connection *c) {
    return (c->flags2 & NS_F_QUIET) &&
           (ns_kind_of(c) == NS_KIND_TCP || ns_kind_of(c) == NS_KIND_UNIX);
}

// A record's timeout has passed since a time stamp when the stamp lies before now and at least
// timeout ms before it.
bool passed(const ns_connection *c, uint64_t stamp, int64_t now) {
    return int64_t(stamp) < now && uint64_t(now) - stamp >= c->timeout;
}

uint32_t countdown(const ns_connection *c) {
    return (c->flags & NS_F_COUNTDOWN) >> NS_F_COUNTDOWN_SHIFT;
}

void set_countdown(ns_connection *c, uint32_t v) {
    c->flags = (c->flags & ~NS_F_COUNTDOWN) | (v << NS_F_COUNTDOWN_SHIFT);
}

void log_conditions(ns_connection *c, uint32_t ev) {
    static const struct {
        uint32_t bit;
        const char *name;
    } kConditions[] = {
        {EPOLLIN, "EPOLLIN"},         {EPOLLOUT, "EPOLLOUT"},       {EPOLLPRI, "EPOLLPRI"},
        {EPOLLRDNORM, "EPOLLRDNORM"}, {EPOLLRDBAND, "EPOLLRDBAND"}, {EPOLLWRNORM, "EPOLLWRNORM"},
        {EPOLLWRBAND, "EPOLLWRBAND"}, {EPOLLMSG, "EPOLLMSG"},       {EPOLLERR, "EPOLLERR"},
        {EPOLLHUP, "EPOLLHUP"},       {EPOLLRDHUP, "EPOLLRDHUP"},
    };
    for (const auto &k : kConditions)
        if (ev & k.bit) ns_log(c, "%s", k.name);
}

// Empties both buffers and closes the socket; false when the record had none.
bool release_socket(ns_connection *c) {
    c->rbuf.length = c->rbuf.pos = 0;
    c->wbuf.length = c->wbuf.pos = 0;
    ns_detail::release_drained(&c->wbuf);
    ns_detail::settle(c);
    c->flags2 &= ~(ns_detail::kOverflowed | ns_detail::kParseFailed | ns_detail::kReadHeld |
                   ns_detail::kOutputHeld | ns_detail::kReadDue | ns_detail::kSeen);
    if (c->fd < 0) return false;
    // The next socket of a reconnecting record is another client; the accepted side of a link
    // to itself keeps its mark, which its close hook still reads.
    ns_detail::self_leave(c);
    if (has(c, NS_F_OUTGOING)) c->flags2 &= ~NS_F_SELF;
    ns_detail::detach_socket(c);
    close(c->fd);
    c->fd = -1;
    return true;
}

// Closes the socket of a datagram or ICMP record so that the pass can open a fresh one.
void drop_socket(ns_connection *c) {
    ns_log(c, "delete socket");
    c->flags &= ~NS_F_RESOLVING;
    release_socket(c);
}

void dispatch(ns_connection *c, uint32_t ev) {
    if (ns_on_log != nullptr) log_conditions(c, ev);
    if (has(c, NS_F_CLOSED)) return;
    const bool in = ev & EPOLLIN;
    const bool out = ev & EPOLLOUT;
    if (in) {
        c->flags |= NS_F_READABLE;
        deliver(c, NS_EV_READABLE, nullptr);
    }
    if (out) {
        c->flags |= NS_F_WRITABLE;
        deliver(c, NS_EV_WRITABLE, nullptr);
    }
    if (has(c, NS_F_CLOSED)) return;
    switch (ns_kind_of(c)) {
        case NS_KIND_ICMP:
            if (in) ns_detail::icmp_read(c);
            return;
        case NS_KIND_UDP:
        case NS_KIND_DNS:
        case NS_KIND_SERIAL:
            if (in) (void)ns_detail::process_read(c);
            // A device that went away (a pty whose other side closed, a USB adapter pulled)
            // must be reopened, which only an error brings about.
            if (ns_kind_of(c) == NS_KIND_SERIAL && (ev & (EPOLLHUP | EPOLLERR))) {
                ns_error(c, NS_ERROR_CONNECTION_CLOSED);
                return;
            }
            if (out && !has(c, NS_F_CLOSED)) ns_detail::process_write(c);
            return;
        default:
            break;
    }
    if (has(c, NS_F_LISTENER)) {
        ns_detail::accept_clients(c);
        return;
    }
    // A TLS record still connecting learns of the hang-up from its handshake step, which then
    // fails: a refused or broken TLS connect is a handshake failure, not a plain hang-up.
    if ((ev & (EPOLLHUP | EPOLLRDHUP)) && has(c, NS_F_SSL) && has(c, NS_F_CONNECTING)) {
        ns_detail::process_connect(c);
        return;
    }
    if (ev & (EPOLLHUP | EPOLLRDHUP)) {
        // The peer may have written its last message and closed in one go: take in what
        // arrived before reporting the hang-up, over as many turns as that takes (the hang-up
        // is reported again with the rest).
        if (in && has(c, NS_F_CONNECTED) && ns_detail::process_read(c)) return;
        ns_error(c, NS_ERROR_CONNECTION_CLOSED);
        return;
    }
    if (in || (c->flags2 & ns_detail::kReadDue)) {
        if (has(c, NS_F_CONNECTED))
            (void)ns_detail::process_read(c);
        else if (has(c, NS_F_CONNECTING))
            ns_detail::process_connect(c);
    }
    if (out && !has(c, NS_F_CLOSED)) {
        if (has(c, NS_F_CONNECTED))
            ns_detail::process_write(c);
        else if (has(c, NS_F_CONNECTING))
            ns_detail::process_connect(c);
    }
}

void report_error(ns_connection *c) {
    c->last_error = c->pending_error;
    c->pending_error = 0;
    ns_log(c, "ERROR: %s", errstr(c->last_error));
    uint16_t code = c->last_error;
    deliver(c, NS_EV_ERROR, &code);
    switch (ns_kind_of(c)) {
        case NS_KIND_UDP:
        case NS_KIND_DNS:
            drop_socket(c);
            break;
        case NS_KIND_TCP:
        case NS_KIND_UNIX:
            ns_detail::tcp_error(c);
            break;
        case NS_KIND_ICMP:
            c->flags &= ~NS_F_WAITING;
            // Answers that did not come (and a name that did not resolve) leave the socket
            // usable; anything else gets a fresh one.
            if (code != NS_ERROR_DNS_RESOLVE && code != NS_ERROR_REQUEST_TIMEOUT &&
                code != NS_ERROR_BUSY && code != NS_ERROR_ICMP_RESPONSE)
                drop_socket(c);
            deliver(c, NS_EV_ICMP_ERROR, &code);
            break;
        case NS_KIND_SERIAL:
            ns_detail::serial_delete_socket(c, code);
            break;
        default:
            break;
    }
}

void to_sweep(ns_connection *c) {
    if (entry *e = entry_of(c); e != nullptr) {
        e->due = 0;
        mark(e, kSweep);
    }
}

// Whether the reads of a record are held, by its own output or by ns_hold_read.
bool held(const ns_connection *c) {
    return (c->flags2 & (ns_detail::kOutputHeld | ns_detail::kReadHeld)) != 0;
}

constexpr uint32_t kUnknown = UINT32_MAX;

uint32_t socket_count(const ns_connection *c, unsigned long request) {
    int n = 0;
    return ioctl(c->fd, request, &n) == 0 && n > 0 ? uint32_t(n) : 0;
}

// Whether the watch of an incoming record counts only its peer's progress: its reads are held,
// or it answers (NS_F_ANSWERING) and has output pending, in memory, in files or in the socket's
// send queue. Stamps what the peer did since the last look: bytes it wrote that wait unread
// while held (last_recv; bytes read stamp it themselves), bytes it took from the send queue
// (last_taken and last_send: what was written since, less what the queue grew by). A first look
// only takes the counts: what came before it may be old.
bool progress(ns_connection *c, int64_t now) {
    const bool hold = held(c);
    if (!hold && !(c->flags2 & NS_F_ANSWERING)) {
        c->flags2 &= ~ns_detail::kSeen;
        return false;
    }
    const bool seen = (c->flags2 & ns_detail::kSeen) != 0;
    // A queue seen empty stays empty until something is written: an idle answering record
    // costs no system call.
    const bool empty = seen && c->seen_outq == 0 && c->seen_written == c->written;
    const uint32_t outq = empty ? 0 : socket_count(c, TIOCOUTQ);
    const uint32_t unread = hold ? socket_count(c, FIONREAD) : kUnknown;
    if (seen) {
        if (unread != kUnknown && c->seen_unread != kUnknown && unread > c->seen_unread)
            c->last_recv = uint64_t(now);
        // TLS writes count clear bytes while the queue holds records, and a unix socket's queue
        // counts its buffers: the queue grows by more than the count, never by less.
        if (int64_t(c->written - c->seen_written) > int64_t(outq) - int64_t(c->seen_outq))
            c->last_taken = c->last_send = uint64_t(now);
    }
    c->seen_written = c->written;
    c->seen_outq = outq;
    c->seen_unread = unread;
    c->flags2 |= ns_detail::kSeen;
    return hold || outq != 0 || unsent(c, true) != 0;
}

void watch(ns_connection *c, int64_t now) {
    bool watched = false, idle = false;
    if (has(c, NS_F_OUTGOING) && has(c, NS_F_CONNECTED) && has(c, NS_F_WATCH)) {
        watched = true;
        idle = passed(c, c->last_recv, now);
    } else if (has(c, NS_F_INCOMING) && has(c, NS_F_WATCH) && c->timeout != 0 &&
               (has(c, NS_F_CONNECTED) || has(c, NS_F_CONNECTING))) {
        watched = true;
        // A peer that only leaves bytes waiting, or is sent output it does not take, is not
        // alive for it: this side's writes fill the socket without the peer.
        const bool own_writes_count = !progress(c, now) && !has(c, NS_F_RECV_ONLY);
        idle = passed(c, c->last_recv, now) && passed(c, c->last_taken, now) &&
               (!own_writes_count || passed(c, c->last_send, now)) && passed(c, c->start, now);
    }
    if (!watched) return;
    if (!idle)
        set_countdown(c, 0);
    else if (countdown(c) == 0)
        set_countdown(c, 3);
}

// The first pass at which one of the record's own checks could act, reckoned from the record as
// it is now. Later activity only moves the times on, and a visit before them finds nothing to do.
int64_t own_due(const ns_connection *c) {
    if (has(c, NS_F_CLOSED | NS_F_CLOSE | NS_F_CLOSE_SOFT | NS_F_DISCONNECT) ||
        c->pending_error != 0 || countdown(c) != 0)
        return 0;
    // The first now at which passed() holds for the stamp.
    const auto after = [c](uint64_t stamp) {
        return int64_t(stamp) + std::max<int64_t>(c->timeout, 1);
    };
    int64_t due = kNever;
    if (has(c, NS_F_OUTGOING) && has(c, NS_F_CONNECTING)) due = after(c->start);
    if (has(c, NS_F_RECONNECT) && !has(c, NS_F_CONNECTED | NS_F_CONNECTING))
        due = std::min(due, after(c->start));
    if (has(c, NS_F_WAITING)) due = std::min(due, after(c->last_send));
    if (has(c, NS_F_OUTGOING) && has(c, NS_F_CONNECTED) && has(c, NS_F_WATCH)) {
        due = std::min(due, after(c->last_recv));
    } else if (has(c, NS_F_INCOMING) && has(c, NS_F_WATCH) && c->timeout != 0 &&
               has(c, NS_F_CONNECTED | NS_F_CONNECTING)) {
        // A record whose peer's progress counts is looked at every pass.
        int64_t idle = std::max({after(c->last_recv), after(c->start), after(c->last_taken)});
        if (held(c) || (c->flags2 & ns_detail::kSeen))
            idle = 0;
        else if (!has(c, NS_F_RECV_ONLY))
            idle = std::max(idle, after(c->last_send));
        due = std::min(due, idle);
    }
    return due;
}

void check_record(ns_connection *c, int64_t now) {
    deliver(c, NS_EV_POLL, nullptr);
    if (c->pending_error != 0) report_error(c);
    if (has(c, NS_F_CLOSED)) return;

    if (has(c, NS_F_OUTGOING) && has(c, NS_F_CONNECTING) && !has(c, NS_F_DISCONNECT) &&
        passed(c, c->start, now))
        // A TLS record whose TCP connect never completed has not begun its handshake either;
        // for the caller both are the handshake that did not finish in time.
        ns_error(c, (c->flags2 & NS_F_HANDSHAKE) || has(c, NS_F_SSL)
                        ? NS_ERROR_SSL_HANDSHAKE_TIMEOUT
                        : NS_ERROR_CONNECT_TIMEOUT);

    if (has(c, NS_F_RECONNECT) && !has(c, NS_F_CONNECTED) && !has(c, NS_F_CONNECTING) &&
        !has(c, NS_F_DISCONNECT) && passed(c, c->start, now))
        ns_connect(c);

    if (has(c, NS_F_WAITING) && passed(c, c->last_send, now)) ns_error(c, NS_ERROR_REQUEST_TIMEOUT);

    if (const uint32_t cd = countdown(c); cd != 0) {
        set_countdown(c, cd - 1);
        if (cd == 1 && ns_error(c, NS_ERROR_INACTIVITY_TIMEOUT) == 0)
            ns_detail::end_line(c, ns_detail::end_inactivity, "inactive for %u ms: %s", c->timeout,
                                errstr(NS_ERROR_INACTIVITY_TIMEOUT));
    }
    watch(c, now);

    switch (ns_kind_of(c)) {
        case NS_KIND_UDP:
        case NS_KIND_DNS:
            if (c->fd < 0) ns_detail::udp_restart(c);
            break;
        case NS_KIND_ICMP:
            if (c->fd < 0) ns_detail::icmp_create_socket(c);
            break;
        case NS_KIND_SERIAL:
            if (c->fd < 0 || has(c, NS_F_RECONNECT)) ns_detail::serial_open(c);
            break;
        default:
            break;
    }

    if (has(c, NS_F_DISCONNECT)) ns_detail::disconnect(c);
}

// A quiet record's handler asks for its next visit during NS_EV_POLL; its own checks add theirs
// after it. The entry is found again by its index, which only a sweep changes: the handlers may
// have moved the table, and the record's own slot field lies on another cache line.
void visit(size_t i, int64_t now) {
    ns_connection *c = table[i].c;
    if (quiet(c)) table[i].due = kNever;
    check_record(c, now);
    entry &e = table[i];
    e.due = quiet(c) ? std::min(e.due, own_due(c)) : 0;
}

// Only records asked to close, or closed, can be closed or freed here; they carry the mark.
void sweep() {
    for (size_t i = marked[kSweep] != 0 ? table.size() : 0; i-- > 0;) {
        if (!(table[i].marks & kSweep)) continue;
        ns_connection *c = table[i].c;
        if (has(c, NS_F_CLOSE_SOFT) && c->wbuf.pos >= c->wbuf.length) ns_close(c);
        if (has(c, NS_F_CLOSE)) ns_close(c);
        if (has(c, NS_F_CLOSED) && !has(c, NS_F_PINNED)) ns_detail::free_record(c);
    }
    squeeze();
}

// Records made during the pass join the end of the table, behind the walk's start, and are
// first visited by the next pass. A record that is not due costs one table entry.
void periodic_pass(int64_t now) {
    for (size_t i = table.size(); i-- > 0;)
        if (table[i].c != nullptr && table[i].due <= now) visit(i, now);
    for (int i = 0; i < poll_handlers_len; i++) poll_handlers[i]();
    ns_detail::dns_expire(now);
    ns_detail::tls_watch(now);
    ns_detail::end_lines_pass(now, false);
    sweep();
}

}  // namespace

namespace ns_detail {

void enlist(ns_connection *c) {
    c->slot = uint32_t(table.size());
    table.push_back({c, 0, 0});
}

void delist(ns_connection *c) {
    entry *e = entry_of(c);
    if (e == nullptr) return;
    unmark(e, kSweep);
    *e = entry{nullptr, kNever, 0};
    holes++;
}

void disconnect(ns_connection *c) {
    if (has(c, NS_F_CLOSED)) return;
    ns_log(c, "disconnect");
    c->flags &= ~NS_F_DISCONNECT;
    // A serial port gets its own attributes back before it is closed.
    if (ns_kind_of(c) == NS_KIND_SERIAL) serial_delete_socket(c, c->last_error);
    tls_close_notify(c);
    const bool had_socket = release_socket(c);
    if (had_socket && has(c, NS_F_INCOMING) && ns_kind_of(c) == NS_KIND_TCP &&
        (c->flags2 & NS_F_SELF) == 0 && ns_on_decepted != nullptr && c->address != nullptr)
        ns_on_decepted(ns_iptostr(static_cast<ns_tcp_address *>(c->address)->hook_ip));
    const bool was_connected = has(c, NS_F_CONNECTED);
    c->flags &= ~(NS_F_CONNECTED | NS_F_CONNECTING | NS_F_RESOLVING);
    if (was_connected) deliver(c, NS_EV_DISCONNECTED, &c->last_error);
    if (had_socket && has(c, NS_F_LISTENER) && ns_kind_of(c) == NS_KIND_UNIX &&
        c->address != nullptr) {
        const char *path = static_cast<ns_unix_address *>(c->address)->path;
        if (path != nullptr) unlink(path);
    }
    if (c->tls != nullptr) {
        ns_log(c, "free SSL");
        tls_drop(c);
    }
}

void tcp_error(ns_connection *c) {
    if (has(c, NS_F_RECONNECT)) {
        ns_log(c, "reconnect");
        ns_disconnect(c);
    } else if (has(c, NS_F_KEEP)) {
        ns_disconnect(c);
    } else {
        ns_close(c);
    }
}

}  // namespace ns_detail

int ns_init() {
    if (ns_detail::inited) return 0;
    ns_init_errors();
    signal(SIGPIPE, SIG_IGN);
    ns_connections = nullptr;
    table.clear();
    holes = 0;
    marked[kSweep] = 0;
    events.assign(ns_param_max_events != 0 ? ns_param_max_events : 1, epoll_event{});
    ns_detail::epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (ns_detail::epoll_fd < 0) return errno;
    ns_detail::reserve_fd_open();
    last_event_poll = 0;
    ns_detail::inited = true;
    ns_detail::tls_init();
    ns_detail::dns_init();
    return 0;
}

void ns_free() {
    if (!ns_detail::inited) return;
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next) ns_close(c);
    // The last turn must run a pass, whatever the interval, so that the sweep frees them.
    last_event_poll = 0;
    ns_poll();
    if (ns_connections == nullptr) {
        table.clear();
        table.shrink_to_fit();
        holes = 0;
        marked[kSweep] = 0;
    }
    ns_detail::release_retired(true);
    ns_detail::end_lines_pass(ns_clock(), true);
    ns_detail::dns_free();
    ns_detail::tls_free();
    ns_detail::reserve_fd_close();
    close(ns_detail::epoll_fd);
    ns_detail::epoll_fd = -1;
    events.clear();
    events.shrink_to_fit();
    poll_handlers_len = 0;
    turn_handlers_len = 0;
    turn_work_left = false;
    last_event_poll = 0;
    ns_detail::inited = false;
}

int ns_poll() {
    if (!ns_detail::inited) return 0;
    int64_t now = ns_clock();
    const int64_t interval = ns_param_poll_interval;
    const int64_t since = now - last_event_poll;
    // Wait no longer than the pass that is due next, so that time-outs are not late by a turn.
    const int wait =
        last_event_poll == 0 || since >= interval || turn_work_left ? 0 : int(interval - since);
    int n = epoll_wait(ns_detail::epoll_fd, events.data(), int(events.size()), wait);
    if (n < 0) n = 0;
    // One reading stamps everything the turn reads and writes; the wait may have been long.
    const Turn turn;
    turn_now = ns_clock();
    for (int i = 0; i < n; i++) {
        auto *c = static_cast<ns_connection *>(events[size_t(i)].data.ptr);
        if (c != nullptr) dispatch(c, events[size_t(i)].events);
    }
    turn_work_left = false;
    for (int i = 0; i < turn_handlers_len; i++) turn_work_left |= turn_handlers[i]();
    ns_detail::release_big_reads();
    // Pages still to give back are work left: an idle server returns them at once, not a slice
    // each poll interval.
    if (ns_detail::release_retired(false)) turn_work_left = true;
    now = ns_clock();
    turn_now = now;
    if (last_event_poll != 0 && now - last_event_poll < interval) return 0;
    last_event_poll = now;
    periodic_pass(now);
    return 0;
}

int64_t ns_turn_clock() {
    return in_turn ? turn_now : ns_clock();
}

uint64_t ns_detail::turn_id() {
    return turn_number;
}

int ns_listen_poll(void (*fn)()) {
    if (poll_handlers_len == 255) return ENOSPC;
    poll_handlers[poll_handlers_len++] = fn;
    return 0;
}

int ns_listen_turn(bool (*fn)()) {
    if (turn_handlers_len == 15) return ENOSPC;
    turn_handlers[turn_handlers_len++] = fn;
    return 0;
}

void ns_close(ns_connection *conn) {
    if (has(conn, NS_F_CLOSED) || (conn->flags2 & ns_detail::kClosingNow)) return;
    conn->flags2 |= ns_detail::kClosingNow;
    ns_log(conn, "close");
    deliver(conn, NS_EV_CLOSING, nullptr);
    ns_log(conn, "closed");
    ns_detail::disconnect(conn);
    conn->flags = (conn->flags & ~(NS_F_CLOSE | NS_F_CLOSE_SOFT)) | NS_F_CLOSED;
    conn->flags2 &= ~ns_detail::kClosingNow;
    to_sweep(conn);
}

void ns_close_softly(ns_connection *conn) {
    if (has(conn, NS_F_CLOSED)) return;
    ns_log(conn, "close softly");
    conn->flags |= has(conn, NS_F_CONNECTED) ? NS_F_CLOSE_SOFT : NS_F_CLOSE;
    to_sweep(conn);
}

void ns_disconnect(ns_connection *conn) {
    conn->flags |= NS_F_DISCONNECT;
    ns_wake(conn);
}

void ns_wake(ns_connection *conn) {
    if (entry *e = entry_of(conn); e != nullptr) e->due = 0;
}

void ns_wake_at(ns_connection *conn, int64_t when) {
    if (entry *e = entry_of(conn); e != nullptr && when < e->due)
        e->due = std::max<int64_t>(when, 0);
}

// Socket I/O of the records: attaching to the epoll set, connecting, the completion step,
// reading into the read buffer and parsing it, writing through the write buffer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "err.h"
#include "mem.h"
#include "ns.h"
#include "ns_internal.h"

using ns_detail::deliver;
using ns_detail::has;

namespace {

uint32_t growth_step() {
    return ns_param_buffer_size != 0 ? ns_param_buffer_size : 1;
}

// The shared read block. A record that keeps no unconsumed bytes reads into it and its parser
// works on it there, so that neither a silent connection nor one whose messages are consumed
// whole holds a read block of its own, and every read lands in memory that is already hot.
// One parse at a time uses it: a read nested in a handler uses the record's own block.
struct Shared {
    std::vector<uint8_t> block;
    bool busy = false;
} shared;

bool is_shared(const uint8_t *p) {
    return p != nullptr && p == shared.block.data();
}

// The records whose read block grew past kKeepWriteBlock (flags2 kBigRead).
std::vector<ns_connection *> big_reads;

// The record's read block is now of cap bytes: one past kKeepWriteBlock is given back at the end
// of the first turn that finds all its bytes consumed.
void note_capacity(ns_connection *c, uint32_t cap) {
    if (cap <= ns_detail::kKeepWriteBlock || (c->flags2 & ns_detail::kBigRead)) return;
    c->flags2 |= ns_detail::kBigRead;
    big_reads.push_back(c);
}

// Where the message under way ends, counted from the start of the read block, as its parser
// announced it (ns_expect_read); 0 when it did not, or when that end would pass the record's read
// bound or the 32-bit fields (the growth then meets the bound step by step, as before).
uint64_t expected_end(const ns_connection *c) {
    if (c->expected == 0) return 0;
    const uint64_t end = uint64_t(c->rbuf.pos) + c->expected;
    return (c->max_read != 0 && end > c->max_read) || end >= UINT32_MAX ? 0 : end;
}

// Moves the read buffer to a block of cap bytes and tells the handler (NS_EV_BUFFER_MOVED) when
// its address changed. A mapped block grows by moving its pages: nothing is copied, and the old
// block is gone as the new one comes. A smaller block is copied into the new one and freed only
// once the handler has rebased its pointers, so both are the record's meanwhile: the growth is
// judged for both. False when the bounds refuse it (the record fails).
bool grow_read_buffer(ns_connection *c, uint32_t cap) {
    ns_buffer *b = &c->rbuf;
    uint8_t *old = b->data;
    const uint32_t old_cap = b->capacity;
    const bool own = !is_shared(old);
    const bool remap = own && ns_detail::mapped_read(old_cap) && ns_detail::mapped_read(cap);
    if (ns_detail::refuse_memory(c, remap ? cap - old_cap : cap)) return false;
    if (remap) {
        b->data = ns_detail::remap_read_block(old, old_cap, cap);
    } else {
        b->data = ns_detail::alloc_read_block(cap);
        memcpy(b->data, old, size_t(b->length));
    }
    b->data[b->length] = 0;
    b->capacity = cap;
    note_capacity(c, cap);
    if (b->data != old) deliver(c, NS_EV_BUFFER_MOVED, old);
    if (own && !remap) ns_detail::free_read_block(old, old_cap);
    ns_detail::settle(c);
    return true;
}

// After a parse in the shared block: the record gets its own block (own, own_cap) back, and
// what the parser left moves into it at the same offsets (NS_EV_BUFFER_MOVED). A message whose
// length the parser announced gets a block that holds it whole. After a failed parse the bytes
// are dropped instead: the record's error closes or disconnects it, which empties the buffer
// anyway.
void leave_shared(ns_connection *c, uint8_t *own, uint32_t own_cap, bool failed) {
    ns_buffer *b = &c->rbuf;
    if (!is_shared(b->data)) {
        // A read nested in a handler already moved the bytes to a block of their own.
        if (own != b->data) ns_detail::free_read_block(own, own_cap);
        return;
    }
    if (failed) b->length = 0;
    if (b->length == 0) {
        b->data = own;
        b->capacity = own_cap;
        b->pos = 0;
        return;
    }
    uint8_t *old = b->data;
    const uint64_t need = std::max<uint64_t>(b->length, expected_end(c));
    if (own == nullptr || own_cap < need) {
        const auto cap = uint32_t(std::max<uint64_t>(growth_step(), need));
        // The bytes kept are a partial message of the record: they count as its memory, and a
        // block the bounds refuse is not taken (the record fails, its bytes dropped). The block
        // the record had goes before the new one comes.
        if (ns_detail::refuse_memory(c, own != nullptr ? cap - own_cap : cap)) {
            b->length = 0;
            b->data = own;
            b->capacity = own_cap;
            b->pos = 0;
            return;
        }
        ns_detail::free_read_block(own, own_cap);
        own_cap = cap;
        own = ns_detail::alloc_read_block(own_cap);
        note_capacity(c, own_cap);
    }
    memcpy(own, old, b->length);
    own[b->length] = 0;
    b->data = own;
    b->capacity = own_cap;
    ns_detail::settle(c);
    deliver(c, NS_EV_BUFFER_MOVED, old);
}

void connect_unix(ns_connection *c) {
    const char *path = static_cast<ns_unix_address *>(c->address)->path;
    ns_log(c, "connect unix socket: %s", path != nullptr ? path : "(null)");
    deliver(c, NS_EV_CONNECTING, nullptr);
    // A handler that closed the record must not leave it a socket that outlives the sweep.
    if (has(c, NS_F_CLOSED)) return;
    c->flags |= NS_F_CONNECTING;
    c->start = uint64_t(ns_clock());
    // An empty path would name an abstract socket of NUL bytes, never a file.
    if (path == nullptr || path[0] == 0) {
        ns_error(c, NS_ERROR_UNIX_PATH);
        return;
    }
    sockaddr_un sun;
    if (int rc = ns_detail::unix_address(path, &sun); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        ns_error(c, uint16_t(errno));
        return;
    }
    if (int rc = ns_detail::attach_socket(c); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    if (connect(c->fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 && errno != EINPROGRESS)
        ns_error(c, uint16_t(errno));
}

void connect_tcp(ns_connection *c) {
    auto *a = static_cast<ns_tcp_address *>(c->address);
    ns_log(c, "connect tcp: %s:%u", a->host, a->port);
    deliver(c, NS_EV_CONNECTING, nullptr);
    if (has(c, NS_F_CLOSED)) return;
    c->flags |= NS_F_CONNECTING;
    c->start = uint64_t(ns_clock());
    a->ip = ns_strtoip(a->host);
    if (a->ip == ns_detail::kLoopback)
        c->flags |= NS_F_LOCAL;
    else
        c->flags &= ~NS_F_LOCAL;
    if (a->ip != 0) {
        ns_detail::tcp_connect_resolved(c);
        return;
    }
    c->flags |= NS_F_RESOLVING;
    ns_detail::dns_resolve(a->host);
}

// Where one read goes: the read buffer, pointed at the shared block when it keeps nothing and no
// other parse holds that block; the record's own block (own, own_cap) is kept aside meanwhile.
struct read_target {
    uint8_t *own;
    uint32_t own_cap;
    bool in_shared;
    uint8_t *dst;
    uint32_t room;
    // After a read that brought nothing, the record has its own block back.
    void give_back(ns_connection *c) const {
        if (!in_shared) return;
        c->rbuf.data = own;
        c->rbuf.capacity = own_cap;
        shared.busy = false;
    }
};

// Aims the read buffer as above; otherwise makes sure the buffer has its own storage.
read_target aim_read(ns_connection *c) {
    ns_buffer *b = &c->rbuf;
    read_target t{b->data, b->capacity, false, nullptr, 0};
    if (b->length == 0 && !shared.busy) {
        if (shared.block.size() < size_t(growth_step()) + 1)
            shared.block.resize(size_t(growth_step()) + 1);
        shared.busy = true;
        b->data = shared.block.data();
        b->capacity = growth_step();
        b->pos = 0;
        t.in_shared = true;
    } else if (b->data == nullptr) {
        // A read nested in a parse of the shared block, on a record that has none yet.
        b->data = ns_detail::alloc_read_block(growth_step());
        b->capacity = growth_step();
        note_capacity(c, b->capacity);
    }
    t.dst = b->data + b->length;
    t.room = b->capacity - b->length;
    return t;
}

using ns_detail::unsent;

// Whether the record's unsent output holds its reads and parses back (and it says so in its
// flags). Only an accepted record is held: two ends that both stopped reading while their output
// waits would wait for each other for ever.
bool held_by_output(ns_connection *c) {
    if (ns_param_max_unsent_read == 0 || !has(c, NS_F_INCOMING) ||
        unsent(c, true) <= ns_param_max_unsent_read)
        return false;
    // The inactivity watch takes its first look at once: from then on only the peer's progress
    // counts (ns_param_max_unsent_read).
    if (!(c->flags2 & ns_detail::kOutputHeld)) ns_wake(c);
    c->flags2 |= ns_detail::kOutputHeld;
    return true;
}

// After a write: a record held by its output whose unsent bytes are back within the bound reads
// (and parses what it kept) again at its next event, which arming the socket again brings about
// at once when the socket takes output, else when it does.
void release_output_hold(ns_connection *c) {
    if (!(c->flags2 & ns_detail::kOutputHeld) || c->fd < 0 ||
        (ns_param_max_unsent_read != 0 && unsent(c, true) > ns_param_max_unsent_read))
        return;
    c->flags2 = (c->flags2 & ~ns_detail::kOutputHeld) | ns_detail::kReadDue;
    ns_detail::rearm(c);
}

// Makes room in the write buffer for more bytes, as ns_write_buffer would, with the growth judged
// by the memory bounds first. A doubling the bounds refuse is tried as the exact size. False when
// refused (the pending error is set) or past the 32-bit length.
bool reserve_write(ns_connection *c, uint64_t more) {
    ns_buffer *b = &c->wbuf;
    if (c->flags2 & ns_detail::kOverflowed) return false;
    uint64_t need = uint64_t(b->length) + more;
    if (b->data != nullptr && need <= b->capacity) return true;
    const uint32_t left = b->length - std::min(b->pos, b->length);
    if (b->pos != 0 && b->pos >= left) {
        memmove(b->data, b->data + b->pos, left);
        b->length = left;
        b->pos = 0;
        b->data[left] = 0;
        need = uint64_t(left) + more;
        if (need <= b->capacity) return true;
    }
    if (need >= UINT32_MAX) {
        ns_error(c, NS_ERROR_OVERFLOW);
        return false;
    }
    const uint64_t held = b->data != nullptr ? uint64_t(b->capacity) : 0;
    uint64_t cap =
        std::min<uint64_t>(std::max<uint64_t>(need, 2 * uint64_t(b->capacity)), UINT32_MAX - 1);
    ns_detail::settle(c);
    const bool doubling_fits =
        (ns_param_max_unsent == 0 || c->memory + cap - held <= ns_param_max_unsent) &&
        (ns_param_max_unsent_total == 0 ||
         ns_stat_memory + cap - held <= ns_param_max_unsent_total);
    if (!doubling_fits) cap = need;
    if (ns_detail::refuse_memory(c, cap > held ? cap - held : 0)) return false;
    b->data = static_cast<uint8_t *>(mem_realloc("ns", b->data, size_t(cap) + 1));
    b->capacity = uint32_t(cap);
    b->data[b->length] = 0;
    ns_detail::settle(c);
    return true;
}

// One read of up to room bytes through the record's transport; errno tells why on -1.
ssize_t read_some(ns_connection *c, uint8_t *dst, uint32_t room) {
    if (has(c, NS_F_SSL)) return ns_detail::tls_read(c, dst, room);
    const int kind = ns_kind_of(c);
    return kind == NS_KIND_UDP || kind == NS_KIND_DNS ? ns_detail::udp_recv(c, dst, room)
                                                      : read(c->fd, dst, room);
}

// Whether what the record holds is to be parsed now: it has a socket, is not closed, its parser
// has not failed, and neither a hold nor its unsent output keeps its reads back; and whether it
// is to be read now: that, and its socket is readable.
bool may_parse(ns_connection *c) {
    return c->fd >= 0 && !has(c, NS_F_CLOSED) &&
           !(c->flags2 &
             (ns_detail::kParseFailed | ns_detail::kReadHeld | ns_detail::kOverflowed)) &&
           !held_by_output(c);
}

bool may_read(ns_connection *c) {
    return has(c, NS_F_READABLE) && may_parse(c);
}

// What making room in a full read buffer came to: there is room, the buffer moved or grew and
// the record must be looked at again (the handler may have closed it), or the read bound was
// reached and the record fails.
enum class room { there, made_again, none };

room make_room(ns_connection *c) {
    ns_buffer *b = &c->rbuf;
    if (b->length >= b->capacity && b->pos > 0 && b->pos >= b->length - b->pos) {
        // The parse leaves consumed bytes in front while they are fewer than those behind
        // them: each move then costs no more than what was consumed since the last one.
        ns_shift_buffer(b);
        return room::made_again;
    }
    if (b->length < b->capacity) return room::there;
    // Computed in 64 bits so that a huge buffer cannot wrap the 32-bit capacity; the extra byte
    // holds the NUL. A message whose length its parser announced gets all its room in this one
    // step.
    uint64_t cap = uint64_t(b->length) + b->capacity + growth_step();
    if (const uint64_t end = expected_end(c); end > b->capacity) cap = end;
    if ((c->max_read != 0 && cap > c->max_read) || cap >= UINT32_MAX) {
        ns_log(c, "read error");
        ns_error(c, NS_ERROR_OVERFLOW);
        return room::none;
    }
    if (b->data == nullptr) return room::there;
    return grow_read_buffer(c, uint32_t(cap)) ? room::made_again : room::none;
}

// A read that brought nothing (n of 0 or -1, err its errno): true when reading stops here,
// false to read again (interrupted).
bool read_ended(ns_connection *c, ssize_t n, int err) {
    if (has(c, NS_F_SSL)) {
        c->flags &= ~NS_F_READABLE;
        if (n < 0) ns_log(c, "read error");
        return true;
    }
    // End of stream is no error: the record ends by a hang-up or its inactivity watch. A serial
    // device has no other way to tell of its hang-up.
    if (n == 0) {
        if (ns_kind_of(c) == NS_KIND_SERIAL) ns_error(c, NS_ERROR_CONNECTION_CLOSED);
        return true;
    }
    if (err == EINTR) return false;
    c->flags &= ~NS_F_READABLE;
    if (err == EAGAIN || err == EWOULDBLOCK) return true;
    ns_log(c, "read error");
    ns_error(c, uint16_t(err));
    return true;
}

// The n bytes read at dst join the buffer, are counted and shown to the hooks and the handler;
// total counts the reads of this call.
void took(ns_connection *c, const uint8_t *dst, uint32_t n, uint32_t *total) {
    ns_buffer *b = &c->rbuf;
    c->last_recv = uint64_t(ns_turn_clock());
    b->length += n;
    b->data[b->length] = 0;
    ns_stat_received += uint64_t(n);
    ns_detail::log_data(c, "->", dst, n);
    ns_log(c, "read %u bytes", n);
    if (ns_on_recv != nullptr) ns_on_recv(c, dst, n);
    *total += n;
    deliver(c, NS_EV_RECEIVED, total);
}

// Parses what the buffer holds; a read into the shared block gives it back after. False when
// the parse failed, which fails the record.
bool parse_read(ns_connection *c, const read_target &t) {
    const int rc = ns_parse(c);
    if (t.in_shared) {
        leave_shared(c, t.own, t.own_cap, rc != 0);
        shared.busy = false;
    }
    if (rc == 0) return true;
    ns_log(c, "read error");
    ns_error(c, uint16_t(rc));
    return false;
}

}  // namespace

namespace ns_detail {

// ---- Memory of the records ----

void settle(ns_connection *c) {
    const ns_buffer &r = c->rbuf, &w = c->wbuf;
    const uint64_t now = (r.data != nullptr && !is_shared(r.data) ? uint64_t(r.capacity) : 0) +
                         (w.data != nullptr ? uint64_t(w.capacity) : 0) + c->memory_above;
    ns_stat_memory = ns_stat_memory - c->memory + now;
    c->memory = now;
}

uint64_t unsent(const ns_connection *c, bool with_files) {
    return uint64_t(c->wbuf.length - c->wbuf.pos) + c->queued + (with_files ? c->queued_files : 0);
}

void sent_all(ns_connection *c, uint32_t total) {
    ns_log(c, "%u bytes was sent", total);
    deliver(c, NS_EV_SENT, &total);
}

int attach_socket(ns_connection *c) {
    c->flags |= NS_F_READABLE | NS_F_WRITABLE;
    const int fl = fcntl(c->fd, F_GETFL);
    if (fl < 0 || fcntl(c->fd, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = c;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) != 0) return errno;
    return 0;
}

void rearm(ns_connection *c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = c;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
}

void detach_socket(ns_connection *c) {
    if (c->fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
}

int unix_address(const char *path, sockaddr_un *sun) {
    memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_UNIX;
    const size_t n = strlen(path);
    if (n >= sizeof sun->sun_path) return ENAMETOOLONG;
    memcpy(sun->sun_path, path, n);
    return 0;
}

int set_nodelay(int fd) {
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return errno;
    if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0) return errno;
    return 0;
}

void tcp_connect_resolved(ns_connection *c) {
    auto *a = static_cast<ns_tcp_address *>(c->address);
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        ns_error(c, uint16_t(errno));
        return;
    }
    if (int rc = attach_socket(c); rc != 0) {
        ns_error(c, uint16_t(rc));
        return;
    }
    char ip[16];
    ns_log(c, "connect %s:%u on sd %d", ns_iptostr_ex(ip, a->ip), a->port, c->fd);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a->port);
    sin.sin_addr.s_addr = htonl(a->ip);
    if (connect(c->fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 && errno != EINPROGRESS)
        ns_error(c, uint16_t(errno));
    else
        self_enter(c);
}

void process_connect(ns_connection *c) {
    // A TLS record does not look at the connect result: a failed connect fails the handshake.
    if (has(c, NS_F_SSL)) {
        if (!tls_connect(c)) return;
    } else {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            ns_error(c, uint16_t(err));
            return;
        }
    }
    ns_log(c, "connected");
    c->flags = (c->flags | NS_F_CONNECTED) & ~NS_F_CONNECTING;
    c->last_recv = uint64_t(ns_clock());
    deliver(c, NS_EV_CONNECTED, nullptr);
    (void)process_read(c);
    process_write(c);
}

// process_read before its memory is counted again.
bool read_and_parse(ns_connection *c) {
    uint32_t total = 0;
    // A short read of a plain stream socket took everything it held; the next byte to arrive
    // raises a new edge, so a second read that can only say "would block" is saved.
    const bool stream =
        !has(c, NS_F_SSL) && (ns_kind_of(c) == NS_KIND_TCP || ns_kind_of(c) == NS_KIND_UNIX);
    // One turn reads a block's worth of a stream socket, so that a peer that writes as fast as
    // it is read cannot keep every other ready record waiting. A socket left with bytes is
    // armed again: its next edge comes at once, and the next turn reads on.
    const uint32_t turn_bytes = growth_step();
    const bool due = (c->flags2 & kReadDue) != 0;
    c->flags2 &= ~(kOutputHeld | kReadDue);
    // Bytes the output's hold left unparsed go first: the socket may have nothing new to bring
    // them up. A record whose error is pending is done with: they are not asked for.
    if (due && c->rbuf.pos < c->rbuf.length && c->pending_error == 0 && may_parse(c)) {
        if (const int rc = ns_parse(c); rc != 0) {
            ns_log(c, "read error");
            ns_error(c, uint16_t(rc));
            return false;
        }
    }
    while (may_read(c)) {
        const room r = make_room(c);
        if (r == room::made_again) continue;
        if (r == room::none) return false;
        read_target t = aim_read(c);
        // A stream socket gives one read no more than what is left of the turn's share: bytes a
        // peer piled up in the socket are read over turns, and so is each read's first touch of
        // the pages it fills.
        const uint32_t want = stream ? std::min(t.room, turn_bytes - total) : t.room;
        const ssize_t n = read_some(c, t.dst, want);
        const int err = errno;
        if (n <= 0) {
            t.give_back(c);
            if (read_ended(c, n, err)) return false;
            continue;
        }
        took(c, t.dst, uint32_t(n), &total);
        if (!parse_read(c, t)) return false;
        if (stream && uint32_t(n) < want) return false;
        if (stream && total >= turn_bytes && c->fd >= 0 && !has(c, NS_F_CLOSED)) {
            rearm(c);
            return true;
        }
    }
    return false;
}

bool process_read(ns_connection *c) {
    const bool more = read_and_parse(c);
    settle(c);
    return more;
}

void release_big_reads() {
    size_t kept = 0;
    for (ns_connection *c : big_reads) {
        ns_buffer *b = &c->rbuf;
        if (b->pos >= b->length && !is_shared(b->data)) {
            drop_read_block(b);
            settle(c);
            c->flags2 &= ~kBigRead;
        } else {
            big_reads[kept++] = c;
        }
    }
    big_reads.resize(kept);
}

void forget_big_read(ns_connection *c) {
    if (!(c->flags2 & kBigRead)) return;
    c->flags2 &= ~kBigRead;
    big_reads.erase(std::find(big_reads.begin(), big_reads.end(), c));
}

void process_write(ns_connection *c) {
    uint32_t total = 0;
    ns_buffer *b = &c->wbuf;
    if (is_datagram(c)) return udp_write(c);
    if (c->fd < 0 || b->pos >= b->length) return;
    while (b->pos < b->length) {
        const uint32_t n = std::min(b->length - b->pos, growth_step());
        const int r = ns_write(c, b->data + b->pos, n);
        if (r < 0) c->flags &= ~NS_F_WRITABLE;
        if (r <= 0) break;
        ns_walk_buffer(b, uint32_t(r));
        total += uint32_t(r);
        // A hook may have closed the record and emptied the buffer.
        if (has(c, NS_F_CLOSED)) return;
    }
    release_output_hold(c);
    if (b->pos < b->length) return;
    release_drained(b);
    settle(c);
    sent_all(c, total);
}

}  // namespace ns_detail

void ns_connect(ns_connection *conn) {
    // A record that ns_close is closing counts as closed: a socket opened from its
    // NS_EV_DISCONNECTED would stay open and registered after the sweep freed the record.
    if (has(conn, NS_F_CLOSED) || has(conn, NS_F_DISCONNECT) ||
        (conn->flags2 & ns_detail::kClosingNow))
        return;
    // A second attempt on a record that still holds a socket would leave that socket open and
    // registered with this record.
    if (conn->fd >= 0) ns_detail::disconnect(conn);
    if (has(conn, NS_F_CLOSED)) return;
    conn->flags &= ~NS_F_COUNTDOWN;
    ns_wake(conn);
    switch (ns_kind_of(conn)) {
        case NS_KIND_UNIX:
            connect_unix(conn);
            break;
        case NS_KIND_TCP:
            connect_tcp(conn);
            break;
        default:
            break;
    }
}

namespace {

// How many of want bytes the record may write now: all of them outside a turn, without a budget
// and for records other than TCP and unix ones (a datagram is never cut); else what its budget
// of the turn has left. A record stopped short is armed again, once a turn: while its socket
// takes output the next turn writes on, without waiting for anything from the peer, and behind
// the records that were ready before it.
uint64_t allowance(ns_connection *c, uint64_t want) {
    const uint64_t turn = ns_detail::turn_id();
    const int kind = ns_kind_of(c);
    if (turn == 0 || ns_param_write_budget == 0 || (kind != NS_KIND_TCP && kind != NS_KIND_UNIX))
        return want;
    if (c->budget_turn != turn) {
        c->budget_turn = turn;
        c->budget_used = 0;
        c->flags2 &= ~ns_detail::kWriteCut;
    }
    const uint64_t room =
        c->budget_used < ns_param_write_budget ? ns_param_write_budget - c->budget_used : 0;
    if (room >= want) return want;
    if (!(c->flags2 & ns_detail::kWriteCut) && c->fd >= 0) {
        c->flags2 |= ns_detail::kWriteCut;
        ns_detail::rearm(c);
    }
    return room;
}

// The end of a write of the record's pieces that returned r (code: a TLS failure's): the error
// made pending, or the bytes written counted, dumped and shown to the send hook piece by piece.
int wrote(ns_connection *conn, ssize_t r, uint16_t code, const iovec *iov, int count) {
    if (r == 0) {
        ns_error(conn, NS_ERROR_WRITE);
        return 0;
    }
    if (r < 0) {
        if (code == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ns_log(conn, "wait socket for write");
            return -1;
        }
        if (code == 0) code = uint16_t(errno);
        ns_log(conn, "write error: %s", errstr(code));
        ns_error(conn, code);
        return -1;
    }
    ns_stat_sent += uint64_t(r);
    conn->written += uint64_t(r);
    if (const uint64_t turn = ns_detail::turn_id(); turn != 0 && conn->budget_turn == turn)
        conn->budget_used += uint32_t(std::min<ssize_t>(r, UINT32_MAX - conn->budget_used));
    size_t left = size_t(r);
    for (int i = 0; i < count && left > 0; i++) {
        const auto n = uint32_t(std::min(left, iov[i].iov_len));
        ns_detail::log_data(conn, "<-", iov[i].iov_base, n);
        if (ns_on_send != nullptr)
            ns_on_send(conn, static_cast<const uint8_t *>(iov[i].iov_base), n);
        left -= n;
    }
    conn->last_send = uint64_t(ns_turn_clock());
    return int(r);
}

}  // namespace

int ns_write(ns_connection *conn, const void *data, uint32_t length) {
    if (!has(conn, NS_F_WRITABLE) || conn->fd < 0) return 0;
    // A TLS write is not cut: one that waits for the socket must be tried again with as many
    // bytes, and it takes one record at most anyway.
    const uint64_t room = allowance(conn, length);
    if (room == 0) return 0;
    if (!has(conn, NS_F_SSL)) length = uint32_t(room);
    ns_log(conn, "send %u bytes", length);
    ssize_t r;
    uint16_t code = 0;
    if (has(conn, NS_F_SSL)) {
        r = ns_detail::tls_write(conn, data, length, &code);
        if (r == -1) errno = EAGAIN;
    } else {
        switch (ns_kind_of(conn)) {
            case NS_KIND_TCP:
            case NS_KIND_UNIX:
                // MSG_NOSIGNAL: a peer that went away is an ordinary error, never a signal.
                do r = send(conn->fd, data, length, MSG_NOSIGNAL);
                while (r < 0 && errno == EINTR);
                break;
            case NS_KIND_UDP:
            case NS_KIND_DNS:
                r = ns_detail::udp_send(conn, data, length);
                break;
            case NS_KIND_SERIAL:
                do r = write(conn->fd, data, length);
                while (r < 0 && errno == EINTR);
                break;
            default:
                ns_error(conn, NS_ERROR_WRITE);
                return 0;
        }
    }
    const iovec piece{const_cast<void *>(data), length};
    return wrote(conn, r, code, &piece, 1);
}

int ns_writev(ns_connection *conn, const iovec *iov, int count) {
    const int kind = ns_kind_of(conn);
    if (count == 1 || has(conn, NS_F_SSL) || (kind != NS_KIND_TCP && kind != NS_KIND_UNIX)) {
        int total = 0;
        for (int i = 0; i < count; i++) {
            const int r = ns_write(conn, iov[i].iov_base, uint32_t(iov[i].iov_len));
            if (r <= 0) return total > 0 ? total : r;
            total += r;
            if (size_t(r) < iov[i].iov_len || has(conn, NS_F_CLOSED)) break;
        }
        return total;
    }
    if (!has(conn, NS_F_WRITABLE) || conn->fd < 0) return 0;
    uint64_t total = 0;
    for (int i = 0; i < count; i++) total += iov[i].iov_len;
    uint64_t room = allowance(conn, total);
    if (room == 0) return 0;
    // Cut by the budget: the pieces that fit it, the last one shortened.
    constexpr int kPieces = 64;
    iovec part[kPieces];
    if (room < total) {
        int n = 0;
        for (; room > 0 && n < count && n < kPieces; n++) {
            part[n] = iov[n];
            part[n].iov_len = size_t(std::min<uint64_t>(room, iov[n].iov_len));
            room -= part[n].iov_len;
        }
        iov = part;
        count = n;
    }
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(iov);
    m.msg_iovlen = size_t(count);
    ssize_t r;
    do r = sendmsg(conn->fd, &m, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return wrote(conn, r, 0, iov, count);
}

void ns_push(ns_connection *conn, const void *data, int64_t length) {
    if (has(conn, NS_F_CLOSED) || data == nullptr) return;
    if (ns_detail::is_datagram(conn)) return ns_detail::udp_push(conn, data, length);
    if (length < 0) length = int64_t(strlen(static_cast<const char *>(data)));
    if (!reserve_write(conn, uint64_t(length))) return;
    ns_write_buffer(&conn->wbuf, data, length);
}

int ns_set_queued(ns_connection *conn, uint64_t in_memory, uint64_t in_files) {
    const uint64_t before = unsent(conn, true);
    if (in_memory + in_files > conn->queued + conn->queued_files &&
        (conn->flags2 & ns_detail::kOverflowed))
        return NS_ERROR_OVERFLOW;
    conn->queued = in_memory;
    conn->queued_files = in_files;
    if (unsent(conn, true) < before) release_output_hold(conn);
    return 0;
}

int ns_try_hold_memory(ns_connection *conn, int64_t change, const char *what) {
    if (change > 0 && ns_detail::refuse_work(conn, uint64_t(change), what))
        return NS_ERROR_OVERFLOW;
    return ns_hold_memory(conn, change);
}

int ns_hold_memory(ns_connection *conn, int64_t change) {
    if (change > 0 && ns_detail::refuse_memory(conn, uint64_t(change))) return NS_ERROR_OVERFLOW;
    conn->memory_above = change >= 0 || uint64_t(-change) < conn->memory_above
                             ? uint64_t(int64_t(conn->memory_above) + change)
                             : 0;
    ns_detail::settle(conn);
    return 0;
}

void ns_send(ns_connection *conn, const void *data, int64_t length) {
    if (has(conn, NS_F_CLOSED)) return;
    ns_buffer *b = &conn->wbuf;
    // Datagrams keep their boundaries only through the queue, which sends each one whole.
    if (data == nullptr || b->pos < b->length || conn->fd < 0 || has(conn, NS_F_CONNECTING) ||
        ns_detail::is_datagram(conn)) {
        ns_push(conn, data, length);
        if (!has(conn, NS_F_CONNECTING)) ns_detail::process_write(conn);
        return;
    }
    // Nothing is waiting: the bytes go to the socket straight from the caller, in the pieces
    // the buffer would have used, and only what the socket does not take is buffered.
    if (length < 0) length = int64_t(strlen(static_cast<const char *>(data)));
    if (length == 0) return;  // nothing was sent, so nothing is reported
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t sent = 0;
    while (sent < uint64_t(length)) {
        const auto n = uint32_t(std::min(uint64_t(length) - sent, uint64_t(growth_step())));
        const int r = ns_write(conn, p + sent, n);
        if (r < 0) conn->flags &= ~NS_F_WRITABLE;
        if (r <= 0) break;
        sent += uint32_t(r);
        if (has(conn, NS_F_CLOSED)) return;
        // A hook that sent on this record meanwhile decides the order: the rest queues behind.
        if (b->pos < b->length) break;
    }
    if (sent == uint64_t(length))
        ns_detail::sent_all(conn, uint32_t(sent));
    else
        ns_push(conn, p + sent, length - int64_t(sent));
}

void ns_flush(ns_connection *conn) {
    if (!has(conn, NS_F_CLOSED)) ns_detail::process_write(conn);
}

void ns_printf(ns_connection *conn, const char *fmt, ...) {
    if (has(conn, NS_F_CLOSED) || fmt == nullptr || fmt[0] == 0) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    ns_send(conn, text, std::min(n, int(sizeof text) - 1));
}

void ns_read(ns_connection *conn) {
    (void)ns_detail::process_read(conn);
}

void ns_hold_read(ns_connection *conn) {
    if (conn->fd < 0 || (conn->flags2 & ns_detail::kReadHeld)) return;
    conn->flags2 |= ns_detail::kReadHeld;
    ns_wake(conn);
}

void ns_resume_read(ns_connection *conn) {
    if (!(conn->flags2 & ns_detail::kReadHeld)) return;
    conn->flags2 &= ~ns_detail::kReadHeld;
    (void)ns_detail::process_read(conn);
}

int ns_parse(ns_connection *conn) {
    ns_buffer *b = &conn->rbuf;
    // A parser that failed is not asked again: bytes read since, or kept behind the failure, would
    // be parsed against the state the failure left.
    if (conn->flags2 & ns_detail::kParseFailed) return NS_ERROR_PARSER;
    // What follows a message whose answers are not out waits in the buffer, as it would in the
    // socket: one message cannot queue the answers to a whole backlog in one turn.
    while (b->pos < b->length) {
        if (held_by_output(conn)) {
            // A parser may leave the answers of the messages it took for one write once it is
            // done (WebSocket): they go now, and the socket may take enough to end the hold.
            ns_detail::process_write(conn);
            if (has(conn, NS_F_CLOSED) || held_by_output(conn)) break;
        }
        conn->parser_error = 0;
        conn->expected = 0;
        ns_parser parser = conn->parser != nullptr ? conn->parser : std_parser;
        const int r = parser(conn, b->data + b->pos, b->length - b->pos);
        if (r < 0) {
            conn->expected = 0;
            conn->flags2 |= ns_detail::kParseFailed;
            return conn->parser_error != 0 ? int(conn->parser_error) : int(NS_ERROR_PARSER);
        }
        if (r == 0) break;
        // An announcement is of the message the parser waits for, not of one it took.
        conn->expected = 0;
        ns_walk_buffer(b, uint32_t(r));
    }
    // Moving the rest to the front costs its length: it waits until the consumed bytes are as
    // many, so that a long backlog taken a share at a time is not moved whole for every share.
    if (b->pos < b->length && b->pos >= b->length - b->pos) ns_shift_buffer(b);
    return 0;
}

void ns_expect_read(ns_connection *conn, uint32_t bytes) {
    conn->expected = bytes;
}

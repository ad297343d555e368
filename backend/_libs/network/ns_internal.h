// Shared by the ns module's own files only. The record core, the socket I/O, the loop and the
// listeners call each other here, and the TLS, resolver/UDP and serial/ICMP parts of the layer
// plug in through the functions at the end.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>

#include "ns.h"

namespace ns_detail {

constexpr uint32_t kLoopback = 0x7F000001;
// flags2 bit set while ns_close runs, so that a handler that closes the record again from
// NS_EV_CLOSING does not start a second close.
constexpr uint32_t kClosingNow = 0x80000000;
// flags2 bit set when a growth of the record's memory was refused (ns_param_max_unsent,
// ns_param_max_unsent_total): the record neither reads nor takes output until the pass closes
// it; cleared with the buffers when the socket is closed.
constexpr uint32_t kOverflowed = 0x40000000;
// flags2 bit set when the record's parser failed; cleared with the buffers when the socket is
// closed. Until then the record is neither read nor parsed: the parser's state may refer to bytes
// that are gone (a failed parse in the shared read block drops them), and its pending error ends
// the socket at the next pass anyway.
constexpr uint32_t kParseFailed = 0x20000000;
// flags2 bit set while the record's reads are held (ns_hold_read); cleared with the buffers when
// the socket is closed.
constexpr uint32_t kReadHeld = 0x10000000;
// flags2 bit set when a read of the record was passed over because its unsent bytes passed
// ns_param_max_unsent_read; cleared, with kReadDue set and the socket armed again, once they are
// back within it, and with the buffers when the socket is closed.
constexpr uint32_t kOutputHeld = 0x08000000;
// flags2 bit set while the record's reads, held by its output until now, are due: the next
// event on the record reads even without input readiness, since bytes the transport kept (TLS)
// raise none.
constexpr uint32_t kReadDue = 0x04000000;
// flags2 bit set while the record is listed among those whose read block grew past
// kKeepWriteBlock (release_big_reads).
constexpr uint32_t kBigRead = 0x02000000;
// flags2 bit set while the record's seen_* counts were taken at its last visit by the pass, under
// the watch of its peer's progress: the next visit may compare with them.
constexpr uint32_t kSeen = 0x01000000;
// flags2 bit set when the record's write budget of the turn (ns_param_write_budget) stopped a
// write short and its socket was armed again, so that the next turn writes on; a record's first
// write of a later turn clears it.
constexpr uint32_t kWriteCut = 0x00800000;
// A write buffer whose block grew past this many bytes gives it back once it has drained; a read
// buffer, at the end of the first turn that finds all its bytes consumed.
constexpr uint32_t kKeepWriteBlock = 1u << 20;

inline bool has(const ns_connection *c, uint32_t f) {
    return (c->flags & f) != 0;
}

// ---- Records (ns.cpp) ----
// A zeroed record of the kind, with its id, fd -1, the kind bits and std_parser, at the head of
// ns_connections. The caller fills the rest and delivers NS_EV_CREATED.
ns_connection *create_record(int kind);
// Unlinks and frees a closed record (NS_EV_FREE first).
void free_record(ns_connection *c);
void deliver(ns_connection *c, int event, void *data);
// calloc that never returns null: the process has no recovery from a failed allocation.
void *zalloc(size_t n);
// Frees the block of an empty buffer that grew past kKeepWriteBlock, so that one burst does not
// hold its peak for the life of the record.
void release_drained(ns_buffer *b);
// Frees the buffer's block and zeroes the buffer; a block past kKeepWriteBlock goes back to the
// system over the next turns (release_retired), so that no turn pays for the whole of it.
void drop_block(ns_buffer *b);
// A record's read block holds cap bytes and the NUL behind them. One of more than
// kKeepWriteBlock bytes is a mapping of its own, not the allocator's: it grows by moving its
// pages rather than copying its bytes, so that a growth never holds the old and the new block at
// once, and once dropped its pages go back to the system whatever the allocator would keep.
// Smaller blocks come from the allocator (mem_alloc, free), as the write buffer's always do.
bool mapped_read(uint32_t cap);
uint8_t *alloc_read_block(uint32_t cap);
// Grows a mapped block of cap bytes to new_cap (both mapped): its new address. The bytes stay;
// the old address is no longer readable when it moved.
uint8_t *remap_read_block(uint8_t *p, uint32_t cap, uint32_t new_cap);
// Frees a read block (null allowed); a mapped one goes back over the next turns, as drop_block's.
void free_read_block(uint8_t *p, uint32_t cap);
// drop_block of the read buffer.
void drop_read_block(ns_buffer *b);
// Gives back a slice of the retired blocks' pages (all of them with all, at the end of the
// layer), and frees the blocks whose pages are all back. Once none is left and freed records held
// a mebibyte or more, the allocator gives its free pages back to the system (at most once a
// second, but at once with all). True while retired blocks are left: the next turn gives back
// more without waiting for events.
bool release_retired(bool all);
// Gives back the retired blocks' pages at once, the oldest first, until at most keep bytes of
// them are left: for a growth that needs their room under the bound of all records.
void give_back_retired(uint64_t keep);
// Dump line "[%09u] -> %u B | <hex>" to ns_on_log_data; dir is "->" or "<-".
void log_data(ns_connection *c, const char *dir, const void *data, uint32_t n);

// ---- Socket I/O (ns_io.cpp) ----
// Sets NS_F_READABLE and NS_F_WRITABLE, makes fd non-blocking and adds it to the epoll set for
// input and output, edge-triggered. Returns 0 or errno.
int attach_socket(ns_connection *c);
// Removes fd from the epoll set (nothing when fd < 0).
void detach_socket(ns_connection *c);
// Registers an attached socket again, so that epoll reports it once more when it is ready.
void rearm(ns_connection *c);
// Fills a unix socket address; ENAMETOOLONG when the path does not fit.
int unix_address(const char *path, sockaddr_un *sun);
int set_nodelay(int fd);
// Opens the socket of a TCP record whose ip is known and starts the non-blocking connect.
void tcp_connect_resolved(ns_connection *c);
// Completion step of a connecting record.
void process_connect(ns_connection *c);
// Reads and parses what the socket holds, a stream socket's share of one turn at most. True when
// it stopped at the share with bytes likely left: the socket is armed again for the next turn.
bool process_read(ns_connection *c);
void process_write(ns_connection *c);
// End of a turn: every read block past kKeepWriteBlock whose bytes are all consumed goes back
// (drop_read_block), so that one large message does not hold its peak for the life of the link. No
// parse holds a pointer into a block between turns. forget_big_read: the record is being freed.
void release_big_reads();
void forget_big_read(ns_connection *c);
// Logs "%u bytes was sent" and delivers NS_EV_SENT with total.
void sent_all(ns_connection *c, uint32_t total);
// The record's unsent output in memory: its write buffer's unsent bytes and what the queue of
// the layer above holds (ns_set_queued). With files, also the bytes of files that queue has still
// to send: they hold the record's reads, but the bounds on memory leave them out.
uint64_t unsent(const ns_connection *c, bool with_files = false);
// Counts the record's memory again (ns_connection::memory) and moves ns_stat_memory with it. Every
// place that changes a buffer's block or memory_above calls it, or a growth check does.
void settle(ns_connection *c);

// ---- Bounds and ends (ns_bound.cpp) ----
// Whether more bytes of memory for the record are refused: a growth was refused before, or these
// would take the record past ns_param_max_unsent or, unless it is a sibling's link
// (NS_F_SIBLING), all records past ns_param_max_unsent_total. A sibling's growth past the bound
// of all is taken, and the other records holding the most are ended for it. A first refusal, and
// each record ended, has its end line and the pending error NS_ERROR_OVERFLOW.
bool refuse_memory(ns_connection *c, uint64_t more);
// The same judgement for work a layer above can refuse instead (ns_try_hold_memory): whether
// refuse_memory would refuse the growth now, with nothing pending and no record ended. A growth
// past a bound has its refusal line, "<what>: memory of ... past <bound>: NS_ERROR_OVERFLOW";
// after an earlier refusal the record's own end line stands for it.
bool refuse_work(ns_connection *c, uint64_t more, const char *what);
// Why a line of the layer's ends and refusals is written.
enum end_cause { end_memory, end_inactivity, end_refusal };
// The line of a record the layer ends, or of work refused for a bound: "<address> <text>"
// (c may be null: no address), to the trace (ns_on_log) and, at most a few a second and the
// rest counted, to ns_on_log_end.
void end_line(ns_connection *c, end_cause cause, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vend_line(ns_connection *c, end_cause cause, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// The periodic pass: once the second of the end lines is over, the count of those not shown goes
// out; last: the layer ends, the count goes out at once.
void end_lines_pass(int64_t now, bool last);

// ---- Lifecycle (ns_loop.cpp) ----
extern int epoll_fd;
extern bool inited;
// The number of the loop's turn that runs now (a new one for each turn, nested ones included),
// 0 outside a turn.
uint64_t turn_id();
// The table of when each record is next due: a new record enters it due at once, a freed one
// leaves it. The pass reads the table instead of the records, so an idle quiet record costs it
// one table entry.
void enlist(ns_connection *c);
void delist(ns_connection *c);
// Closes the socket of a record and keeps the record.
void disconnect(ns_connection *c);
// Reaction of TCP and unix records to a reported error.
void tcp_error(ns_connection *c);

// ---- Listeners (ns_listen.cpp) ----
// Accepts every waiting client of a listener.
void accept_clients(ns_connection *listener);
// The process's own outgoing TCP records to loopback addresses, by their local address and
// port: a listener that accepts a client from one of them has the process itself as its client
// (NS_F_SELF). A record is entered once its connect has started, which is before any listener
// can accept it, and leaves when its socket is released or the record is freed.
void self_enter(ns_connection *c);
void self_leave(ns_connection *c);
// The spare descriptor that lets a listener turn clients away when descriptors run out.
void reserve_fd_open();
void reserve_fd_close();

// ---- TLS (ns_tls.cpp, ns_tls_files.cpp) ----
// Library start-up and the watch state (ns_init); the reverse, the cached contexts and the
// combined chain file included (ns_free).
void tls_init();
void tls_free();
// Prints the library's queued errors on standard output, through the console's buffer.
void tls_print_errors();
// Completion step of a record with NS_F_SSL: context, handle and one handshake step. True once
// the handshake is done; false while it waits for the socket or after a failure, which is then
// the record's pending error.
bool tls_connect(ns_connection *c);
// Bytes read (> 0), 0 when it would block or there is no TLS state, -1 on failure (the pending
// error is recorded).
int tls_read(ns_connection *c, uint8_t *buf, uint32_t n);
// Bytes written (> 0), 0 without TLS state, -1 when it would block, -2 on failure (*code set).
int tls_write(ns_connection *c, const void *data, uint32_t n, uint16_t *code);
// Sends the closing alert of a record whose handshake is done and whose TLS stream has not
// failed, without waiting; called while the socket is still open.
void tls_close_notify(ns_connection *c);
// Frees the record's TLS state.
void tls_drop(ns_connection *c);
// The periodic watch of the certificate files: at most once per 60000 ms of now.
void tls_watch(int64_t now);
// The SSL_OP_NO_* options of the versions that a comma-separated protocol list does not name
// (entries compared untrimmed, as written or in lower case); 0 for a null list.
uint64_t tls_protocol_options(const char *list);
// Frees the kept contexts (records keep their own references).
void tls_free_contexts();
// true: contexts are kept and reused while their settings and files stay the same; false: every
// record builds its own (for comparison only).
extern bool tls_cache_contexts;

// ---- Resolver and UDP (ns_dns.cpp) ----
// Makes the server records; ns_init runs it last.
void dns_init();
// Forgets the cache and the server list; the records went with the others.
void dns_free();
using ::dns_resolve;
// Periodic pass: answers whose time is up are dropped, queries whose time is up fail.
void dns_expire(int64_t now);
// (Re)opens the socket of a UDP record.
void udp_restart(ns_connection *c);
// The record's ip is known: destination, attach (a DNS server's socket is also connected),
// NS_EV_UDP_READY, then what waits in the write buffer goes out.
void udp_setup_address(ns_connection *c);
// One datagram into buf; a UDP record makes its sender the destination of later sends.
ssize_t udp_recv(ns_connection *c, uint8_t *buf, uint32_t n);
// One datagram to the record's destination.
ssize_t udp_send(ns_connection *c, const void *data, uint32_t n);
void udp_free_address(ns_connection *c);
// The write buffer of a datagram record holds each queued datagram behind its length, so that
// what waits while a name resolves or the socket is full still goes out one datagram at a time.
inline bool is_datagram(const ns_connection *c) {
    return ns_kind_of(c) == NS_KIND_UDP || ns_kind_of(c) == NS_KIND_DNS;
}
void udp_push(ns_connection *c, const void *data, int64_t length);
// process_write of a datagram record.
void udp_write(ns_connection *c);
// The query for name with id into out (512 bytes): its length, or 0 when the name cannot be
// asked (an empty part, a part over 63 bytes, or over 255 bytes on the wire).
uint32_t dns_query(uint8_t *out, const char *name, uint16_t id);
// Reads the name at off of the datagram msg[0, len) and appends its text to out (256 bytes,
// *used characters so far, always terminated; parts that do not fit are left out). Returns the
// bytes the name takes at off, or -1 when it cannot be read. depth counts the compression
// pointers followed so far.
// Parser of every server record: takes a whole datagram, and resolves the entry it answers.
int dns_parser(ns_connection *c, uint8_t *data, uint32_t length);
// Hands the entry's answer or error to every record with NS_F_RESOLVING that waits for its name.
void dns_process_resolved(const dns_name *entry);
int dns_parse_name_depth(const uint8_t *msg, uint32_t len, uint32_t off, char *out, uint32_t *used,
                         int depth);

// ---- ICMP echo (ns_icmp.cpp) ----
// Takes every waiting datagram; the reply to the request in flight gives NS_EV_PONG.
void icmp_read(ns_connection *c);
// Opens the raw socket, then sets up a dotted address or asks the resolver for the name.
void icmp_create_socket(ns_connection *c);
// The record's ip is known: attach, build the request, NS_EV_ICMP_READY.
void icmp_setup_address(ns_connection *c);
void icmp_free_address(ns_connection *c);

// ---- Serial ports (ns_serial.cpp) ----
// Periodic pass for a port without a descriptor or with NS_F_RECONNECT: closes it when open and
// opens it again.
void serial_open(ns_connection *c);
// Closes an open port: NS_EV_DISCONNECTED with code, the saved attributes back, both buffers
// emptied. Nothing for a port that is not open.
void serial_delete_socket(ns_connection *c, uint16_t code);
void serial_free_address(ns_connection *c);

}  // namespace ns_detail

// ns_: the bottom of the network layer. One record (ns_connection) per socket, listener or
// device, growable read and write buffers, non-blocking TCP and unix-socket connect, listen and
// accept, UDP sockets, serial ports, ICMP echo, a DNS resolver of its own, the machine's own
// addresses, one event callback per record, and the single epoll loop (ns_poll) with its
// periodic pass of time-outs, reconnects and the sweep that frees closed records.
// Owns every record and its buffers; what rides on a record (framing, HTTP, JSON-RPC) belongs to
// the layer that put it in the record's user slot.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>
#include <termios.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ns_connection;
struct ns_tls;  // TLS state of a record; defined by the TLS part of the layer

// ---- Result codes (registered by ns_init_errors; errno values share the space) ----
enum {
    NS_ERROR_OVERFLOW = 2300,  // a buffer would pass its limit or the 32-bit fields
    NS_ERROR_PARSER = 2301,    // the parser failed without leaving a code
    NS_ERROR_WRITE = 2302,     // the record cannot write
    NS_ERROR_READ = 2303,
    NS_ERROR_UNIX_PATH = 2304,  // unix connect without a path
    NS_ERROR_DNS_TIMEOUT = 2305,
    NS_ERROR_DNS_RESOLVE = 2306,  // the host name could not be resolved
    NS_ERROR_CONNECT_TIMEOUT = 2307,
    NS_ERROR_REQUEST_TIMEOUT = 2308,
    NS_ERROR_BUSY = 2309,
    NS_ERROR_ICMP_RESPONSE = 2310,
    NS_ERROR_CONNECTION_CLOSED = 2311,  // the peer hung up
    NS_ERROR_INACTIVITY_TIMEOUT = 2312,
    NS_ERROR_SSL_INIT_CERT_FILE = 2320,
    NS_ERROR_SSL_INIT_KEY_FILE = 2321,
    NS_ERROR_SSL_INIT_CHAIN_FILE = 2322,
    NS_ERROR_SSL_INIT = 2323,
    NS_ERROR_SSL_HANDSHAKE = 2324,
    NS_ERROR_SSL_READ = 2325,
    NS_ERROR_SSL_WRITE = 2326,
    NS_ERROR_SSL_HANDSHAKE_TIMEOUT = 2327,
};

// Registers the names of the codes above with the process-wide error registry. ns_init calls
// it; calling it again is harmless.
void ns_init_errors();

// ---- Events: fn(conn, event, data, user) receives these (3 and 4 are not used) ----
enum ns_event {
    NS_EV_ERROR = 1,          // the periodic pass reports the pending error; data: uint16_t *code
    NS_EV_POLL = 2,           // every periodic pass, to every record (closed ones too), but
                              // to a quiet one only when it is due (ns_wake); null
    NS_EV_READABLE = 5,       // epoll reported input readiness; null
    NS_EV_WRITABLE = 6,       // epoll reported output readiness; null
    NS_EV_RECEIVED = 7,       // after each read, before parsing; uint32_t * bytes read this call
    NS_EV_SENT = 8,           // the write buffer went out completely; uint32_t * bytes this call
    NS_EV_DATA = 9,           // from the default parser; ns_data *
    NS_EV_LISTENING = 10,     // a listener was made; TCP: uint16_t * port, unix: null
    NS_EV_CREATED = 11,       // inside the creating call, before it returns; null
    NS_EV_FREE = 12,          // the sweep is about to free the record; null
    NS_EV_CONNECTED = 13,     // connection complete (TLS: handshake done); null
    NS_EV_DISCONNECTED = 14,  // the socket of a connected record closed; uint16_t * last error
    NS_EV_CLOSING = 15,       // ns_close is closing the record; null
    NS_EV_ACCEPTED = 16,      // to a newly accepted record; the listener ns_connection *
    NS_EV_UDP_BOUND = 17,     // a bound UDP socket is being bound; null
    NS_EV_CONNECTING = 18,    // ns_connect starts an attempt; null
    NS_EV_RESOLVED = 19,      // the record's host was resolved; uint32_t * IPv4, host order
    NS_EV_ICMP_READY = 20,    // ICMP endpoint ready; null
    NS_EV_PING_SENT = 21,     // an ICMP echo request went out; null
    NS_EV_PONG = 22,          // ICMP echo reply; uint32_t * round trip in ms
    NS_EV_ICMP_ERROR = 23,    // ICMP error; uint16_t * code
    NS_EV_UDP_READY = 24,     // UDP address set up, socket attached; null
    // The read buffer moved; data: where its bytes were, for pointers into them to be rebased
    // (a block that grew by moving its pages is no longer readable there).
    NS_EV_BUFFER_MOVED = 25,
};

// Data of NS_EV_DATA: the unconsumed bytes of the read buffer.
struct ns_data {
    uint8_t *data;
    uint32_t length;
};

// ---- Record flags (ns_connection.flags) ----
enum : uint32_t {
    NS_F_WATCH = 0x1,       // inactivity watch on (accepted records; layers set it on theirs)
    NS_F_RECV_ONLY = 0x2,   // the watch of an incoming record counts only received bytes
    NS_F_PINNED = 0x4,      // a closed record is not freed while this is set
    NS_F_KIND = 0x38,       // 3-bit kind field, one of NS_KIND_* shifted by NS_F_KIND_SHIFT
    NS_F_COUNTDOWN = 0xC0,  // 2-bit inactivity countdown in periodic passes
    NS_F_UNIX = 0x100,
    NS_F_TCP = 0x200,
    NS_F_UDP = 0x400,  // also set on DNS records
    NS_F_DNS = 0x800,  // DNS server endpoint
    NS_F_ICMP = 0x1000,
    NS_F_SERIAL = 0x2000,
    NS_F_OUTGOING = 0x4000,        // made by this process (client side)
    NS_F_INCOMING = 0x8000,        // accepted from a listener
    NS_F_CONNECTED = 0x10000,      // connected (TLS handshake done when TLS)
    NS_F_CONNECTING = 0x20000,     // connect or TLS handshake in progress
    NS_F_RESOLVING = 0x40000,      // waiting for the resolver
    NS_F_WAITING = 0x80000,        // an answer is awaited; the request time-out is armed
    NS_F_RECONNECT = 0x100000,     // after a failure: disconnect, then connect again
    NS_F_KEEP = 0x200000,          // after a failure: disconnect but keep the record
    NS_F_LISTENER = 0x400000,      // listening socket (or bound UDP socket)
    NS_F_SSL = 0x800000,           // TLS
    NS_F_VERIFY = 0x1000000,       // verify the TLS peer
    NS_F_READABLE = 0x2000000,     // the socket may have input
    NS_F_WRITABLE = 0x4000000,     // the socket may take output
    NS_F_LOCAL = 0x8000000,        // the peer is this machine (unix, or IPv4 127.0.0.1)
    NS_F_CLOSED = 0x10000000,      // closed; only waits for the sweep
    NS_F_CLOSE = 0x20000000,       // close at the next sweep
    NS_F_CLOSE_SOFT = 0x40000000,  // close at a sweep once the write buffer is empty
    NS_F_DISCONNECT = 0x80000000,  // close the socket at the end of this pass, keep the record
};
constexpr int NS_F_KIND_SHIFT = 3;
constexpr int NS_F_COUNTDOWN_SHIFT = 6;

// Second flags word (ns_connection.flags2).
enum : uint32_t {
    NS_F_HANDSHAKE = 0x1,  // a TLS handshake is in progress
    // A link of this process to one of its own TCP listeners, set on both of its records when
    // the listener accepts it: the process talking to itself. Such a client is never offered
    // to ns_on_accept, ns_on_accepted or ns_on_decepted.
    NS_F_SELF = 0x2,
    // Set by the layer that owns the handler of a TCP or unix record: the handler needs
    // NS_EV_POLL only when the record is due (see ns_wake), so that the pass does not touch the
    // record at all while it idles. The other kinds ignore it.
    NS_F_QUIET = 0x4,
    // Set by the layer on an incoming record whose answers are streams the peer asked for (HTTP):
    // while output to it is pending, in memory, in files or in the socket's send queue, its
    // inactivity watch counts only the peer's progress, as for a record whose reads are held.
    NS_F_ANSWERING = 0x8,
    // A link of the process to or from one of its sibling services, set by the layer that makes
    // it; a listener that carries it passes it to every record it accepts. Such a record is
    // judged against ns_param_max_unsent alone: a growth of it that meets
    // ns_param_max_unsent_total ends the other records holding the most instead (see there).
    NS_F_SIBLING = 0x10,
};

// Record kinds, stored in the NS_F_KIND field.
enum ns_kind {
    NS_KIND_TCP = 1,
    NS_KIND_UDP = 2,
    NS_KIND_UNIX = 3,
    NS_KIND_ICMP = 4,
    NS_KIND_DNS = 5,
    NS_KIND_SERIAL = 6,
};

// ---- Buffers ----
// The read buffer of a record keeps one byte beyond its capacity and a NUL after the held bytes,
// so that text parsers may read it as a string; ns_write_buffer keeps the NUL too.
struct ns_buffer {
    uint8_t *data;      // owned; null until the first growth
    uint32_t capacity;  // bytes data can hold, not counting the NUL byte
    uint32_t length;    // bytes held
    uint32_t pos;       // offset of the first unconsumed byte
};

// Appends length bytes (length < 0: data is a text up to its NUL; null data: nothing). When they
// do not fit, the unconsumed bytes first move to the start if the consumed ones in front of them
// are at least as many (the read position becomes 0), and then the capacity grows to twice what
// it was, or to what is needed when that is more. Returns 0, or NS_ERROR_OVERFLOW with the held
// bytes unchanged when they would pass the 32-bit length field.
int ns_write_buffer(ns_buffer *buf, const void *data, int64_t length);
// Advances the read position by min(n, unconsumed) and returns the unconsumed count before the
// call; when nothing is left, length and position become 0.
uint32_t ns_walk_buffer(ns_buffer *buf, uint32_t n);
// Moves the unconsumed bytes to the start when the position is neither 0 nor the length.
void ns_shift_buffer(ns_buffer *buf);
// Drops min(n, length) bytes from the end.
void ns_trim_buffer(ns_buffer *buf, uint32_t n);
// Frees the data (null buf allowed); the fields are left as they are.
void ns_free_buffer(ns_buffer *buf);

// ---- Callbacks ----
// Event callback of a record. Runs on the loop thread; it may call any function of this module
// on any record, its own included: records are freed only by the sweep, so conn stays valid for
// the whole callback. The result is not used.
typedef int (*ns_handler)(ns_connection *conn, int event, void *data, void *user);
// Parser of a record's read buffer: returns the bytes it consumed (> 0), 0 when it needs more,
// or a negative value on failure (after storing a code in conn->parser_error, or 2301 is used).
typedef int (*ns_parser)(ns_connection *conn, uint8_t *data, uint32_t length);

// The default parser: delivers NS_EV_DATA with all unconsumed bytes and consumes them.
int std_parser(ns_connection *conn, uint8_t *data, uint32_t length);

// ---- Address records (owned by the record, freed by the sweep) ----
struct ns_tcp_address {
    const char *allowed_ip;  // borrowed allow list of a listener; null = ns_param_allowed_ip
    char *host;              // owned: remote host name or dotted address (accepted: the peer's)
    uint16_t port;           // remote port
    uint32_t ip;             // remote IPv4, host order; 0 until known (masked when masking is on)
    uint16_t local_port;     // listening port of a listener and of the records it accepts
    uint32_t local_ip;       // 127.0.0.1 for listeners and the records they accept
    // Private: the address whose text ns_on_accepted got, handed again to ns_on_decepted.
    uint32_t hook_ip;
};

struct ns_unix_address {
    char *path;  // owned; an accepted record holds a copy of the listener's path
};

// Address record of a UDP or DNS-server record.
struct ns_udp_address {
    char *host;               // owned: peer name or dotted address (DNS servers: always dotted)
    uint16_t port;            // peer port (53 for DNS servers); bound socket: the last sender's
    uint32_t ip;              // peer IPv4, host order, 0 until known; bound: the last sender's
    sockaddr_in destination;  // where ns_send's datagrams go; family 0 until the address is set
    uint16_t bind_port;       // local port of a bound socket, 0 for client sockets
    uint16_t broadcast;       // 1 while SO_BROADCAST is on
};

// Address record of a serial record (NS_KIND_SERIAL).
struct ns_serial_settings {
    char *path;         // owned: the device; a "*" in it stands for a digit tried from 0 to 9
    uint32_t baud;      // bits per second, 110 to 921600; a rate the table lacks opens at 9600
    uint8_t parity;     // 0 none, 1 odd, 2 even
    uint8_t data_bits;  // 5, 6 or 7; anything else 8
    uint8_t stop_bits;  // 1 one stop bit, anything else two
    uint8_t flow;       // 0 none, 1 hardware (RTS/CTS), 2 software (XON/XOFF)
    uint8_t rs485;      // 0 leave the RS-485 mode as it is, 1 switch it on, 2 switch it off
    // Private: the port's attributes as found when it was opened, put back when it is closed.
    termios saved;
    uint8_t saved_valid;
};

// Address record of an ICMP echo record (NS_KIND_ICMP).
struct ns_icmp_address {
    char *host;               // owned: name or dotted address
    uint32_t ip;              // host order, 0 until known
    uint8_t request[64];      // the echo request last built (identifier: the record id's low bits)
    sockaddr_in destination;  // where the requests go; family 0 until the address is set up
    uint16_t sequence;        // sequence of the last request (the first is random + 1)
};

// ---- The record ----
struct ns_connection {
    // The periodic pass visits every record that is due: what it reads (flags, handler,
    // errors, time-out, neighbours, times) comes first, within the first two cache lines.
    // Set by the layer above.
    uint32_t proto;      // protocol tag: 0 raw, 1 BNRY, 2 HTTP, 3 WebSocket
    uint32_t flags;      // NS_F_*; layers may set WATCH, RECV_ONLY, PINNED, WAITING
    ns_handler handler;  // may be null: events are then dropped
    void *user;          // the handler's user value
    uint32_t flags2;     // NS_F_HANDSHAKE ... NS_F_SIBLING; other bits are private
    uint32_t max_read;   // 0 = unlimited; else the read buffer may not grow beyond it
    // Errors (see ns_error).
    uint16_t pending_error;  // first error since the last periodic pass; 0 none
    uint16_t last_error;     // the error last reported by NS_EV_ERROR
    uint16_t parser_error;   // code a parser may leave before returning a negative value
    // Read by callers, kept by the module.
    uint16_t timeout;     // ms: connect, request, inactivity and reconnect time-out
    ns_connection *prev;  // neighbours in ns_connections
    ns_connection *next;
    uint64_t start;  // ns_clock ms of the last connect attempt or of the accept
    // ns_turn_clock ms of the last read; also set on completion, and by a pass that finds more
    // bytes waiting unread than the pass before while its reads are held (by its unsent output or
    // ns_hold_read): the peer still writes.
    uint64_t last_recv;
    uint64_t last_send;  // ns_turn_clock ms of the last write
    void *address;       // ns_tcp_address, ns_unix_address, ... by kind; owned
    ns_tls *tls;         // TLS state while TLS is set up; owned
    ns_parser parser;    // std_parser by default; layers replace it
    uint32_t id;         // unique while the process runs, never 0
    int fd;              // descriptor, -1 when none
    ns_buffer rbuf;      // received, not yet consumed bytes; no block while none are kept
    ns_buffer wbuf;      // bytes waiting to be sent; a block past 1 MiB goes when drained
    // Set by the layer above.
    const char *ssl_ciphers;    // borrowed; null = ns_param_ssl_ciphers
    const char *ssl_protocols;  // borrowed; null = ns_param_ssl_protocols
    // Read by callers, set through ns_set_queued by a layer that queues output of its own: the
    // bytes its queue holds for the record in memory, and those of files it has still to send.
    uint64_t queued;
    uint64_t queued_files;
    // Read by callers, kept by the module: the bytes of memory the record holds, as last counted:
    // its read buffer's own block, its write buffer's block and memory_above. Every growth of
    // them is judged against ns_param_max_unsent and ns_param_max_unsent_total first.
    uint64_t memory;
    // Read by callers, set through ns_hold_memory by the layers above: the bytes they hold for the
    // record (queued answers, request bodies).
    uint64_t memory_above;
    // Read by callers, kept by the module: bytes the socket took from this record, and the
    // ns_clock ms of the last pass that found bytes gone from its send queue (the peer took them)
    // while its inactivity watch counted the peer's progress (see ns_param_max_unsent_read and
    // NS_F_ANSWERING); 0 = never.
    uint64_t written;
    uint64_t last_taken;
    // Private: what the inactivity watch last saw of the socket while it counted the peer's
    // progress (bytes written by then, bytes in the send queue, bytes waiting unread).
    uint64_t seen_written;
    uint32_t seen_outq;
    uint32_t seen_unread;
    // Private: the record's entry in the loop's table of when each record is next due.
    uint32_t slot;
    // Private: the bytes from the read position that the message under way takes, as its parser
    // last announced them (ns_expect_read); 0 when it did not.
    uint32_t expected;
    // Private: the bytes the record wrote in the turn numbered budget_turn, against
    // ns_param_write_budget.
    uint32_t budget_used;
    uint64_t budget_turn;
};

// The NS_KIND_* of a record.
inline int ns_kind_of(const ns_connection *conn) {
    return int((conn->flags & NS_F_KIND) >> NS_F_KIND_SHIFT);
}

// ---- Process-wide state ----
extern ns_connection *ns_connections;  // every record, newest first
extern uint32_t ns_next_id;            // next record id; wraps from 4294967295 to 1
// Scratch text of ns_iptostr, ns_hexstr, ns_get_local_ip and the accept hooks; valid until the
// next such call.
extern char ns_temp_buf[1024];

// Statistics.
extern uint64_t ns_stat_sent;                    // bytes written
extern uint64_t ns_stat_received;                // bytes read
extern uint64_t ns_stat_tcp_accept_requests;     // accept calls on listeners, the failing ones too
extern uint32_t ns_stat_active_tcp_connections;  // TCP records in existence
extern uint64_t ns_stat_memory;                  // bytes all records hold (the sum of their memory)

// ---- Settings: overwritten from the configuration before ns_init ----
extern uint16_t ns_param_timeout;            // 10000 ms: time-out of accepted records
extern uint32_t ns_param_buffer_size;        // 65536: read buffer growth step, largest write
extern uint16_t ns_param_poll_interval;      // 100 ms: longest epoll wait, periodic pass interval
extern uint16_t ns_param_listen_queue_size;  // 4096: listen backlog (the kernel caps it)
extern uint16_t ns_param_max_events;         // 32: epoll events taken per turn
extern uint16_t ns_param_dns_timeout;        // 3000 ms: DNS answer time-out
extern uint16_t ns_param_dns_cashetime;      // 60000 ms: lifetime of a DNS answer
extern const char *ns_param_dns_servers;     // null: comma list used before /etc/resolv.conf
extern const char *ns_param_allowed_ip;      // null = everyone: allow list of TCP listeners
extern uint32_t ns_param_ip_obfuscate;       // 0 = off: XOR mask for accepted client addresses
extern uint8_t ns_param_exit_on_listen_port_error;  // 0: a TCP bind/listen failure exits 1
// TLS. Contexts are kept per distinct settings and rebuilt for the next record once a file they
// read changed. The files are watched at the first pass and every 60000 ms after it.
// 1: when the key or the certificate file is missing, make a self-signed RSA 2048 certificate
// (for the key that is there, if any; a certificate without its key is moved to <cert>.orphan).
extern uint8_t ns_param_ssl_create_self_signed;
// "TLSv1.2,TLSv1.3": comma list of the versions allowed ("SSLv3" ... "TLSv1.3", as written or in
// lower case, entries not trimmed); every version not named is switched off; null: none is.
extern const char *ns_param_ssl_protocols;
// Eight ECDHE/DHE AEAD suites: OpenSSL cipher list for TLS 1.2; an unusable list is logged and
// the library's default list used.
extern const char *ns_param_ssl_ciphers;
extern const char *ns_param_ssl_key_file;   // null: PEM key of TLS listeners
extern const char *ns_param_ssl_cert_file;  // null: PEM certificate of TLS listeners
// null: PEM chain sent after the certificate; one that does not start with the certificate is
// combined with it into ns_ssl_cert_chain_temp.
extern const char *ns_param_ssl_chain_file;
// null: PEM roots that outgoing records with NS_F_VERIFY trust; without it they trust nothing.
extern const char *ns_param_ssl_root_file;

// ---- TLS files (read by callers; kept by the layer) ----
// Path of the combined certificate-and-chain file "ssl_cert_chain_temp.pem" beside the
// executable: made by ns_init, removed from disk and freed by ns_free. Owned (malloc); a program
// may replace it with its own copy between the two.
extern char *ns_ssl_cert_chain_temp;
// The chain file TLS servers load: null until the certificate watch first finds both the
// certificate and the chain file, then ns_param_ssl_chain_file or ns_ssl_cert_chain_temp.
extern const char *ns_ssl_chain_file;
// 64 MiB: most bytes of memory a record may hold (ns_connection::memory: its read and write
// buffers' blocks and what the layers above hold for it, ns_hold_memory). A growth that would pass
// it is refused: NS_ERROR_OVERFLOW becomes the pending error (logged once), the record neither
// reads nor takes more output, and the pass closes it. 0 = no bound. Bytes of files that a layer
// has still to read and send, and bytes it shares with other records (a cached file), take no
// memory of the record and do not count.
extern uint32_t ns_param_max_unsent;
// 1 MiB: an accepted TCP or unix record whose unsent output (files still to send included)
// passes this is neither read nor parsed until it is back at it or below: a peer that writes
// without reading what it is sent is held back by its own socket long before
// ns_param_max_unsent, and bytes already read behind a message wait in the read buffer until
// its answers are out. Meanwhile the record's inactivity watch counts only the peer's progress:
// bytes read, more bytes waiting unread in its socket than at the pass before, or bytes gone
// from its socket's send queue (its own writes are not the peer's doing). 0 = never held.
extern uint32_t ns_param_max_unsent_read;
// 256 MiB: most bytes of memory all records together may hold (ns_stat_memory). Judged at the
// same growths and in the same way as ns_param_max_unsent: the record whose growth would pass it
// is refused and closed, the others keep what they hold. A sibling's link (NS_F_SIBLING) is not
// refused for it: its growth is taken, and the other TCP and unix records that are no sibling's
// links end for it, those holding the most first, until what they keep fits with the growth
// (records already ending count as gone); each has its end line (ns_on_log_end) and the pass
// closes it as if refused. The pages of blocks the records gave up that the turns have not given
// back to the system yet count under it too: a growth that needs their room has them given back
// first. 0 = no bound.
extern uint64_t ns_param_max_unsent_total;
// 128 KiB: most bytes a TCP or unix record writes in one turn of the loop (its write buffer and
// the queue of the layer above together; a TLS write may pass it by the one record it takes).
// What is left goes at the record's next turn, which comes by itself while the socket takes
// output: the record waits behind the others that are ready, so that another client's answer
// waits for at most about one budget of each of them. Writes outside a turn are not counted.
// 0 = no bound.
extern uint32_t ns_param_write_budget;

// Added to every reading of ns_clock (and, times 1000, of ns_clock_us). 0 in a running service;
// tests move it forward to drive time-outs without waiting.
extern int64_t ns_clock_offset;
// Nanoseconds of the raw monotonic clock, which ns_clock and ns_clock_us read. Tests put a clock
// that stands still in its place, so that only ns_clock_offset moves the layer's time.
extern int64_t (*ns_clock_source)();

// ---- Hooks: each optional, null by default ----
// Every log line of the layer, already prefixed with the record id and transport tag. While it
// is null no line is composed.
extern void (*ns_on_log)(const char *text);
// Hex dumps of every block read ("->") and written ("<-").
extern void (*ns_on_log_data)(const char *text);
// The line of each record the layer ends for memory (refused past a bound, ended for a sibling's
// link, or a WebSocket message or BNRY frame past its size bound) or for inactivity, and of each
// piece of work refused for a bound while its record stays (ns_try_hold_memory,
// ns_log_refusal), as ns_on_log composes it: "<address> <why and the bound>", where the address
// is a TCP peer's "ip:port" or a unix record's path. For a log that keeps these while the trace
// (ns_on_log, which gets every one of them) is off. At most 4 lines a second: those past them are
// counted, and the count goes out as a line of its own at the first pass after that second (at
// the latest when the layer ends).
extern void (*ns_on_log_end)(const char *text);
// Asked with the client's real dotted address before an accepted TCP client gets a record;
// nonzero refuses the client. A client that is this process itself (NS_F_SELF) is not asked.
extern int (*ns_on_accept)(const char *address);
// After an accepted TCP client was kept, and when its socket is closed; both get the same text.
// The texts live in ns_temp_buf: a hook that keeps one copies it.
extern void (*ns_on_accepted)(const char *address);
extern void (*ns_on_decepted)(const char *address);
// After every successful read and write of a record, with the bytes; they run inside the read
// and write loops, which look at the record again after each call.
extern void (*ns_on_recv)(ns_connection *conn, const uint8_t *data, uint32_t length);
extern void (*ns_on_send)(ns_connection *conn, const uint8_t *data, uint32_t length);

// ---- Start and stop ----
// Registers the codes, ignores SIGPIPE, makes the epoll set and starts the TLS and resolver
// parts. A second call returns at once. Returns 0, or the errno of a failed epoll set.
int ns_init();
// Closes every record, runs one last turn so that the sweep frees them (pinned ones stay), and
// releases the layer. Nothing before ns_init; ns_init may follow again.
void ns_free();

// ---- Creation: each returns a record; problems become its pending error ----
// Outgoing TCP record to host (null = "127.0.0.1") and port. Bit 0 of ssl sets NS_F_SSL, of
// verify NS_F_VERIFY, of reconnect NS_F_RECONNECT and NS_F_KEEP; timeout 0 means 1000 ms.
// A TLS record sends a host name as SNI and, when it verifies, requires the peer's certificate
// to chain to ns_param_ssl_root_file and to name the host (a dotted address: to hold it).
// Delivers NS_EV_CREATED. Does not connect: call ns_connect, or leave a reconnecting record to
// the next periodic pass.
ns_connection *ns_tcp_create(const char *host, uint16_t port, int ssl, int verify, uint16_t timeout,
                             uint8_t reconnect, ns_handler handler, void *user);
// Outgoing unix-socket record to path (copied; null stays null). As ns_tcp_create otherwise.
ns_connection *ns_unix_create(const char *path, uint16_t timeout, int reconnect, ns_handler handler,
                              void *user);
// TCP listener on every interface at port (bit 0 of ssl: TLS clients). Delivers NS_EV_CREATED
// and NS_EV_LISTENING. A socket, bind or listen failure becomes its pending error, and the
// next pass closes it; with ns_param_exit_on_listen_port_error set, a bind or listen failure
// prints "ERROR bind port %u: %s" (or "listen") to standard error and exits with status 1.
// Accepted records inherit handler and user. Stops the process when ns_init has not run.
ns_connection *ns_tcp_listen(uint16_t port, int ssl, ns_handler handler, void *user);
// Unix-socket listener at path (null = "unix.socket"); removes any file at the path first and
// the socket file when closed. A path longer than a socket address holds becomes the pending
// error ENAMETOOLONG.
ns_connection *ns_unix_listen(const char *path, ns_handler handler, void *user);

// 1 when the dotted address passes the allow list, else 0. A null or empty list, or one that is
// exactly "*", allows everyone; a null address is refused. Entries are split at commas and taken
// as they are; an address passes an entry that is "localhost" (for "127.0.0.1"), that it begins
// with, or that it matches as a wildcard pattern ("*" any run, "?" one character). Empty entries
// match nothing.
int ns_is_allowed_ip(const char *list, const char *address);

// ---- Connecting and I/O (nothing for a closed record unless said otherwise) ----
// Starts a connect attempt; nothing with NS_F_DISCONNECT. A record that still has a socket
// drops it first. A host name other than a dotted address or "localhost" is handed to the
// resolver; completion is seen by the loop (NS_EV_CONNECTED).
void ns_connect(ns_connection *conn);
// Sends at once unless the record is connecting. With nothing waiting the bytes go to the
// socket straight from data and only what it and the record's budget of the turn
// (ns_param_write_budget) do not take is buffered; otherwise they are appended to the write
// buffer, which is then flushed. length < 0: data is a text up to its NUL.
// A growth of the write buffer that would pass the memory bounds (ns_param_max_unsent,
// ns_param_max_unsent_total; a sibling's link: see there) is refused: NS_ERROR_OVERFLOW becomes
// the pending error, and every later send is dropped until the pass has acted on it.
void ns_send(ns_connection *conn, const void *data, int64_t length);
// Appends to the write buffer only, under the same bound.
void ns_push(ns_connection *conn, const void *data, int64_t length);
// Sends the write buffer now, as far as the socket and the record's budget of the turn take it.
void ns_flush(ns_connection *conn);
// For a layer that queues output of its own and writes it with ns_write (the HTTP layer's
// answers): its queue now holds in_memory bytes still to send from memory (its own or shared),
// and in_files more that it has still to read from files and send. With the write buffer's unsent
// bytes they are the record's unsent output, which holds the record's reads
// (ns_param_max_unsent_read) until it is back within, as after a write. The memory the queue takes
// is counted apart, through ns_hold_memory. A change that makes the whole grow after a refusal
// (NS_ERROR_OVERFLOW pending from a bound) is refused: NS_ERROR_OVERFLOW is returned, the counts
// stay, and the layer drops what it meant to add. Returns 0 otherwise (also for a closed record,
// whose counts follow the queue as it is emptied).
int ns_set_queued(ns_connection *conn, uint64_t in_memory, uint64_t in_files);
// For a layer that holds memory for the record (its queued answers, a body being received): its
// holding changes by change bytes. A growth that would take the record past
// ns_param_max_unsent, or all records past ns_param_max_unsent_total (a sibling's link: see
// there), or that follows a refusal, is refused as a send is (NS_ERROR_OVERFLOW returned and
// pending, the line logged once), and the layer must not take the memory. A decrease is always
// taken (never below 0). Returns 0 otherwise.
int ns_hold_memory(ns_connection *conn, int64_t change);
// ns_hold_memory for a layer that can do without the memory (it answers the work that would need
// it with a refusal of its own instead): a growth that ns_hold_memory would refuse is not taken
// and NS_ERROR_OVERFLOW is returned, but nothing is pending and the record goes on. The refusal
// has its line as a record ended for memory has (ns_on_log_end): "<address> <what>: memory of
// ... past <bound>: NS_ERROR_OVERFLOW", what naming the work refused (null: "memory not kept").
// A record refused before gets no line of its own: its end has one.
int ns_try_hold_memory(ns_connection *conn, int64_t change, const char *what);
// Formats into 1024 bytes and ns_sends the text, cut to 1023 bytes. Nothing for a null or empty
// format.
void ns_printf(ns_connection *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes straight to the socket, bypassing the buffer, no more than the record's budget of the
// turn has left (ns_param_write_budget; a TLS write goes whole while any is left): the bytes
// written, 0 when the record cannot write now or its budget is spent, or -1 (would block, or an
// error that became the pending error).
int ns_write(ns_connection *conn, const void *data, uint32_t length);
// ns_write of count pieces in order, in one call where the transport allows it (TCP and unix
// sockets without TLS), else piece by piece until one is not taken whole: the bytes written in
// all, 0 or -1 as ns_write. The total must fit an int.
int ns_writev(ns_connection *conn, const iovec *iov, int count);
// Reads what the socket holds and parses it, as the loop does (nothing while a hold is on).
void ns_read(ns_connection *conn);
// For a parser that keeps a message it cannot hand over yet: until ns_resume_read, the record's
// socket is not read, even as bytes arrive, so that a peer that keeps writing is held back by its
// own socket rather than by a read buffer that grows to its bound. ns_resume_read reads what
// waits, as the loop does, unless the record's unsent bytes hold it still
// (ns_param_max_unsent_read): the two holds are apart, and the read waits for both to end.
// Closing the socket ends both. Meanwhile the inactivity watch counts only the peer's progress,
// as under the hold of ns_param_max_unsent_read.
void ns_hold_read(ns_connection *conn);
void ns_resume_read(ns_connection *conn);
// Hands the unconsumed bytes to the record's parser until it is done or needs more. Returns 0,
// the parser's code, or 2301.
int ns_parse(ns_connection *conn);
// For a parser that has read how long the message under way is (a frame's header) and waits for
// the rest: the message takes bytes from the start of what the parser was handed. The read buffer
// then grows to hold them all at once, judged by the memory bounds as every growth, rather than
// doubling towards them and copying what it holds at each step. Called from inside the parse; it
// holds until the parser's next call, and a call with 0, or none, forgets it.
void ns_expect_read(ns_connection *conn, uint32_t bytes);
// Records code as the pending error unless one is pending (the first wins); returns the pending
// error as it was. The next periodic pass reports it (NS_EV_ERROR) and closes, disconnects or
// reconnects the record.
uint16_t ns_error(ns_connection *conn, uint16_t code);

// ---- Quiet records (NS_F_QUIET) ----
// The pass visits a quiet record (NS_EV_POLL, then its checks) only when it is due, and then in
// its place in ns_connections: at the first pass at which its connect, request or inactivity
// time or its reconnect delay could run out, at every pass while it is closed or counts down
// its inactivity, at the next pass after ns_error, ns_connect, ns_close, ns_close_softly or
// ns_disconnect, and when its handler asks below. Activity only postpones the times, so a visit
// that finds nothing due just reckons the next one; whatever changes a record's time-out, watch
// or direction outside these functions wakes it.
// ns_wake: visit the record at the next pass. ns_wake_at: no later than the first pass at or
// after when (ns_clock ms). The handler of a quiet record asks again at each NS_EV_POLL for the
// next time it needs; within that visit the earliest request counts. Clearing NS_F_QUIET outside
// the record's own NS_EV_POLL needs an ns_wake. Both do nothing for a record no longer listed.
void ns_wake(ns_connection *conn);
void ns_wake_at(ns_connection *conn, int64_t when);

// ---- Closing ----
// Closes now: NS_EV_CLOSING, the socket closed (NS_EV_DISCONNECTED when connected), then
// NS_F_CLOSED. The record stays in memory until the sweep.
void ns_close(ns_connection *conn);
// A connected record is closed by the first sweep that finds its write buffer empty; any other
// by the next sweep.
void ns_close_softly(ns_connection *conn);
// Closes the socket at the end of this record's checks in the next periodic pass; the record
// stays, and a reconnecting one connects again later.
void ns_disconnect(ns_connection *conn);

// ---- The loop ----
// One turn: waits for at most ns_param_max_events events, no longer than the time left until
// the next periodic pass (at most ns_param_poll_interval ms) and not at all while a turn handler
// has work left, dispatches them, runs the turn handlers, then runs the periodic pass when
// ns_param_poll_interval ms have passed since the previous one began (the first call always runs
// one). Returns 0.
int ns_poll();
// Appends fn to the handlers the periodic pass calls, in this order, after the records' checks.
// Returns 0, or ENOSPC once 255 handlers are registered. There is no removal; ns_free empties the
// table.
int ns_listen_poll(void (*fn)());
// Appends fn to the handlers every turn calls, in this order, after the turn's events and before
// its periodic pass: for work a layer spreads over turns so that other records are served in
// between. fn returns true while it has work left, which makes the next turn's wait 0. Returns 0,
// or ENOSPC once 15 handlers are registered. ns_free empties the table.
int ns_listen_turn(bool (*fn)());

// ---- UDP sockets ----
// Outgoing datagram record to host (null = "127.0.0.1") and port. Delivers NS_EV_CREATED, then
// opens its socket at once: a dotted address is set up at once (NS_EV_UDP_READY), a name first
// goes through the resolver. Datagrams given to ns_send before that wait and go out one by one,
// each as its own datagram; a received datagram makes its sender the destination of later
// sends.
ns_connection *ns_udp_create(const char *host, uint16_t port, ns_handler handler, void *user);
// Datagram record bound to port on every interface (NS_F_LISTENER). No NS_EV_CREATED;
// NS_EV_UDP_BOUND comes while the socket is bound. Its sends go back to the last sender.
ns_connection *ns_udp_bind(uint16_t port, ns_handler handler, void *user);
// Sends one datagram of length bytes to ip:port (host order) now, bypassing the write buffer.
// A nonzero broadcast switches SO_BROADCAST on for the socket, 0 switches it off again. Returns
// the bytes sent, or -1 (also for a record that is not a UDP one or has no socket).
int ns_udp_send(ns_connection *conn, uint32_t ip, uint16_t port, int broadcast, const void *data,
                uint32_t length);

// ---- Serial ports ----
// Serial record for the device at path (copied; null never opens), with the given line settings
// (data bits 8). Delivers NS_EV_CREATED; the next periodic pass opens the port in raw mode and
// delivers NS_EV_CONNECTED. A failed open, a hang-up (NS_ERROR_CONNECTION_CLOSED) or any other
// error closes the port (NS_EV_DISCONNECTED with the code when it was open) and the pass opens it
// again, for as long as the record lives; RS-485 switching on a device without it fails (ENOTTY)
// that way too. Closing puts the attributes the port had back.
ns_connection *ns_serial_create(const char *path, uint32_t baud, uint8_t parity, uint8_t stop_bits,
                                uint8_t flow, uint8_t rs485, ns_handler handler, void *user);
// The next periodic pass closes the port (NS_EV_DISCONNECTED with code 0) and opens it again.
void ns_serial_restart(ns_connection *conn);
// ns_send.
void ns_serial_send(ns_connection *conn, const void *data, int64_t length);

// ---- ICMP echo ----
// ICMP echo record to host (null = "127.0.0.1"). Delivers NS_EV_CREATED, then opens its raw
// socket at once (which needs CAP_NET_RAW; a failure is its pending error and the next pass tries
// again): a dotted address is set up at once (NS_EV_ICMP_READY), a name first goes through the
// resolver.
ns_connection *ns_icmp_create(const char *host, ns_handler handler, void *user);
// Sends one echo request, each with a sequence of its own, unless one is still awaited
// (NS_F_WAITING), in which case it does nothing. NS_EV_PING_SENT comes first; then the reply to
// this request gives NS_EV_PONG with the round trip, and none within timeout ms gives
// NS_EV_ICMP_ERROR with NS_ERROR_REQUEST_TIMEOUT (the socket stays). Without an address yet the
// pending error is NS_ERROR_DNS_RESOLVE.
void ns_icmp_ping(ns_connection *conn, uint16_t timeout);

// ---- Interface addresses ----
// The hardware address of the first interface other than loopback that has one, as 12
// upper-case hex digits and a NUL in out (at least 18 bytes); "000000000000" when none is found.
void ns_get_mac(char *out);
// The machine's IPv4 addresses in host order, at most size / 4 of them, without 127.0.0.1 and
// without one equal to the address before it. Returns the count (0 when the list cannot be had).
int ns_get_local_ip_ex(uint32_t *out, int size);
// Up to 63 of those addresses as dotted texts joined by "," in ns_temp_buf.
const char *ns_get_local_ip();

// ---- Resolver ----
// One name of the resolver's cache ring.
struct dns_name {
    uint64_t expiry;    // ns_clock ms: the query's time-out while pending, else the answer's end
    uint8_t server;     // index in dns_servers of the server asked last
    char *name;         // owned; exactly as asked (the ring compares case-sensitively)
    uint32_t ip;        // the answer, host order; 0 when none
    uint16_t error;     // 0, NS_ERROR_DNS_TIMEOUT or NS_ERROR_DNS_RESOLVE
    uint8_t resolved;   // 1 while the entry holds an answer, an address or a failure
    uint8_t pending;    // 1 while a query is in flight
    uint16_t query_id;  // ID of the query in flight: an answer must carry it
};

// The cache ring: dns_names_size filled slots; dns_names_count is the slot the next new name
// takes, so the 257th name pushes out the oldest.
extern dns_name *dns_names[256];
extern uint8_t dns_names_count;
extern uint16_t dns_names_size;
// The server records, from ns_param_dns_servers, then the resolv.conf file, made by ns_init.
extern ns_connection *dns_servers[256];
extern uint8_t dns_servers_count;
// ID of the last query sent. Every query takes a fresh ID from the kernel's CSPRNG, so that an
// off-path sender cannot guess it.
extern uint16_t dns_txnid;

// Asks for host on behalf of every record with NS_F_RESOLVING whose host it is: a cached answer
// is handed over at once, a query in flight is waited for, otherwise a query goes to the next
// server. Those records then get NS_EV_RESOLVED and go on (TCP connects, UDP sets up its
// address), or get NS_ERROR_DNS_RESOLVE (no address for the name, or a name that cannot be
// asked) or NS_ERROR_DNS_TIMEOUT as their pending error. Null does nothing.
void dns_resolve(const char *host);

// Where ns_init reads the "nameserver" lines, and the port its servers listen on. Fixed in a
// running service; tests point them at a file and a server of their own.
extern const char *ns_dns_resolv_conf;  // "/etc/resolv.conf"
extern uint16_t ns_dns_port;            // 53

// ---- Lookup and utilities ----
// The open record with this id, or null.
ns_connection *ns_get_connection(uint32_t id);
// Dotted text of a TCP record's remote ip in ns_temp_buf; null for other kinds.
const char *ns_ip(ns_connection *conn);
// Local port of a TCP record (the listening port for accepted ones); 0 for other kinds.
uint16_t ns_port(ns_connection *conn);
// Host-order IPv4 of a strict dotted quad (digits and exactly three dots, parts up to 255,
// leading zeros allowed); "localhost" gives 0x7F000001. 0 for anything else and for null:
// "not an address, resolve the name".
uint32_t ns_strtoip(const char *text);
// "%u.%u.%u.%u" of a host-order ip, most significant byte first, into buf (16 bytes), which is
// returned; ns_iptostr writes into ns_temp_buf.
char *ns_iptostr_ex(char *buf, uint32_t ip);
char *ns_iptostr(uint32_t ip);
uint32_t ns_ntohl(uint32_t v);
uint16_t ns_ntohs(uint16_t v);
// The raw monotonic clock (plus ns_clock_offset) in milliseconds and microseconds.
int64_t ns_clock();
int64_t ns_clock_us();
// The time of the loop's turn: ns_clock as ns_poll read it when its wait ended (and again before
// its periodic pass), so behind the clock by at most what the turn has run; outside a turn,
// ns_clock itself. For the stamps that time-outs read, where a turn's length does not matter and
// a reading per call would; a duration is measured with ns_clock.
int64_t ns_turn_clock();

// Hex dump: two upper-case digits per byte, each followed by sep unless sep is NUL, the last
// separator dropped; n <= 0 means data is a text up to its NUL. At most size - 1 characters and
// a NUL go to out; a dump that does not fit ends in "..." after the bytes that do. Returns the
// characters written.
int ns_hexbuf(char *out, size_t size, const void *data, int n, char sep);
// The same into ns_temp_buf, which is returned.
const char *ns_hexstr(const void *data, int n, char sep);
// Prints "\n<dump>\n" (blank separator) to standard output.
void ns_printhex(const void *data, int n);
// Counts its own calls; once 1000 ms have passed since the last report it stores the count since
// then (this call included), restarts counting and, with a format, prints
// "NS_RPS: %u | <formatted text>\n". Returns the count stored last.
uint32_t ns_rps(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Log channel ----
// Composes "[%09u] <transport tag><message>" (or "[---------] <message>" without a record), at
// most 255 characters, and hands it to ns_on_log. Nothing while the hook or fmt is null.
void ns_log(ns_connection *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same line handed to another channel's hook, for the layers above (BNRY, JSON-RPC) whose
// lines carry the record prefix too. Nothing while hook or fmt is null.
void ns_vlog(void (*hook)(const char *text), ns_connection *conn, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// For a layer above that refuses a peer's work for a bound of its own while the record stays
// (a call that may not wait because its user's bound of waiting calls is met): the refusal's line,
// "<address> <text>", written as the lines of ns_on_log_end are (to ns_on_log, and to
// ns_on_log_end within their few a second). conn may be null: no address and no record id.
void ns_log_refusal(ns_connection *conn, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

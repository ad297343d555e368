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
// flags2 bit set when a send was refused for passing ns_param_max_unsent; cleared with the
// buffers when the socket is closed.
constexpr uint32_t kOverflowed = 0x40000000;
// A write buffer whose block grew past this many bytes gives it back once it has drained.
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
// Dump line "[%09u] -> %u B | <hex>" to ns_on_log_data; dir is "->" or "<-".
void log_data(ns_connection *c, const char *dir, const void *data, uint32_t n);

// ---- Socket I/O (ns_io.cpp) ----
// Sets NS_F_READABLE and NS_F_WRITABLE, makes fd non-blocking and adds it to the epoll set for
// input and output, edge-triggered. Returns 0 or errno.
int attach_socket(ns_connection *c);
// Removes fd from the epoll set (nothing when fd < 0).
void detach_socket(ns_connection *c);
// Fills a unix socket address; ENAMETOOLONG when the path does not fit.
int unix_address(const char *path, sockaddr_un *sun);
int set_nodelay(int fd);
// Opens the socket of a TCP record whose ip is known and starts the non-blocking connect.
void tcp_connect_resolved(ns_connection *c);
// Completion step of a connecting record.
void process_connect(ns_connection *c);
void process_read(ns_connection *c);
void process_write(ns_connection *c);
// Logs "%u bytes was sent" and delivers NS_EV_SENT with total.
void sent_all(ns_connection *c, uint32_t total);

// ---- Lifecycle (ns_loop.cpp) ----
extern int epoll_fd;
extern bool inited;
// Closes the socket of a record and keeps the record.
void disconnect(ns_connection *c);
// Reaction of TCP and unix records to a reported error.
void tcp_error(ns_connection *c);

// ---- Listeners (ns_listen.cpp) ----
// Accepts every waiting client of a listener.
void accept_clients(ns_connection *listener);
// The spare descriptor that lets a listener turn clients away when descriptors run out.
void reserve_fd_open();
void reserve_fd_close();

// ---- TLS (ns_tls.cpp) ----
void tls_init();
void tls_free();
// Completion step of a record with NS_F_SSL: context, handle and handshake.
void tls_connect(ns_connection *c);
// Bytes read (> 0), 0 when it would block, -1 on failure (the pending error is recorded).
int tls_read(ns_connection *c, uint8_t *buf, uint32_t n);
// Bytes written (> 0), 0 without TLS state, -1 when it would block, -2 on failure (*code set).
int tls_write(ns_connection *c, const void *data, uint32_t n, uint16_t *code);
// Frees the record's TLS state.
void tls_drop(ns_connection *c);
// The periodic watch of the certificate files.
void tls_watch(int64_t now);

// ---- Resolver and UDP (ns_dns.cpp) ----
void dns_init();
void dns_free();
// Resolves host for every record with NS_F_RESOLVING that names it.
void dns_resolve(const char *host);
void dns_expire(int64_t now);
// (Re)opens the socket of a UDP record.
void udp_restart(ns_connection *c);
ssize_t udp_recv(ns_connection *c, uint8_t *buf, uint32_t n);
ssize_t udp_send(ns_connection *c, const void *data, uint32_t n);
void udp_free_address(ns_connection *c);

// ---- Serial ports and ICMP (ns_serial.cpp) ----
void icmp_read(ns_connection *c);
void icmp_create_socket(ns_connection *c);
void icmp_free_address(ns_connection *c);
void serial_open(ns_connection *c);
void serial_delete_socket(ns_connection *c, uint16_t code);
void serial_free_address(ns_connection *c);

}  // namespace ns_detail

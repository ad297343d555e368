// TLS on top of the TCP records: the contexts, the non-blocking handshake inside the completion
// step, and reads and writes through the TLS stream. The certificate files are watched (and made
// when missing) by ns_tls_files.cpp.
//
// A context is built from the settings and the files it reads, and kept for the next record
// with the same settings as long as none of those files changed; a record holds its own
// reference, so a context that is replaced lives on until its last record is freed.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file.h"
#include "ns.h"
#include "ns_internal.h"

struct ns_tls {
    SSL *ssl;
    SSL_CTX *ctx;  // the record's own reference
    bool failed;   // a fatal TLS error was met: no close_notify may follow
};

using ns_detail::has;

namespace {

constexpr char kSessionIdContext[] = "quor_duvoze";
static_assert(sizeof kSessionIdContext - 1 == 11, "the session id context is 11 bytes");

// Contexts kept for reuse, oldest first. Few distinct settings exist in a process (the server's,
// and one per kind of outgoing link), so a short list searched in order is enough.
struct Cached {
    std::string settings;  // what the context was built from
    std::string files;     // identity of every file it read
    SSL_CTX *ctx;          // the cache's reference
};
std::vector<Cached> cache;
constexpr size_t kCacheMax = 16;

void append_text(std::string *out, const char *text) {
    // A null text and an empty one mean different things (no list versus an empty list).
    if (text == nullptr)
        out->push_back('\1');
    else
        out->append(text);
    out->push_back('\0');
}

// Device, inode, size and modification time to the nanosecond: a file replaced by a rename, or
// rewritten in place within the same second, still reads as changed.
void append_stamp(std::string *out, const char *path) {
    struct stat st;
    if (path == nullptr || path[0] == 0 || stat(path, &st) != 0) {
        out->append("-|");
        return;
    }
    char buf[128];
    snprintf(buf, sizeof buf, "%llx:%llx:%lld:%lld.%09ld|", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
             st.st_mtim.tv_nsec);
    out->append(buf);
}

// Text of the oldest queued OpenSSL error into buf, which is returned (the queue is left as it
// is). A failure of the socket under the stream leaves no error there: errno tells it then.
const char *first_error(char *buf, size_t size) {
    if (const unsigned long e = ERR_peek_error(); e != 0)
        ERR_error_string_n(e, buf, size);
    else
        snprintf(buf, size, "%s", errno != 0 ? strerror(errno) : "no TLS error");
    return buf;
}

// After a TLS call that did not succeed: true when it only has to wait for the socket. The
// error queue is emptied either way, after its first text was copied to reason.
bool would_block(ns_tls *t, int result, char *reason, size_t size) {
    const int e = SSL_get_error(t->ssl, result);
    first_error(reason, size);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) t->failed = true;
    return false;
}

struct Wanted {
    bool server;
    bool verify;
    const char *protocols;
    const char *ciphers;
};

// Asked for the pass phrase of an encrypted key: there is none. Without it the library would
// prompt on the terminal and stop the loop.
int no_pass_phrase(char *, int, int, void *) {
    return 0;
}

// The server's key, certificate and chain. 0, or the code of the file that failed.
uint16_t load_credentials(SSL_CTX *ctx) {
    SSL_CTX_set_default_passwd_cb(ctx, no_pass_phrase);
    const char *key = ns_param_ssl_key_file;
    if (file_exists(key)) {
        if (SSL_CTX_use_certificate_file(ctx, ns_param_ssl_cert_file, SSL_FILETYPE_PEM) != 1)
            return NS_ERROR_SSL_INIT_CERT_FILE;
        if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
            return NS_ERROR_SSL_INIT_KEY_FILE;
    }
    const char *chain = ns_ssl_chain_file;
    if (chain != nullptr && file_exists(chain) &&
        SSL_CTX_use_certificate_chain_file(ctx, chain) != 1)
        return NS_ERROR_SSL_INIT_CHAIN_FILE;
    // The chain file replaces the certificate with its first one; a key that does not belong
    // to it would otherwise be dropped without a word and every handshake fail.
    if (file_exists(key) && SSL_CTX_check_private_key(ctx) != 1) return NS_ERROR_SSL_INIT_KEY_FILE;
    return 0;
}

// A new context for w; null when the server credentials cannot be loaded (the reason is logged
// and the code is the record's pending error). A context the library cannot make at all ends the
// process.
SSL_CTX *build_context(ns_connection *c, const Wanted &w) {
    ns_log(c, "init SSL context");
    if (w.protocols != nullptr) ns_log(c, "- protocols: %s", w.protocols);
    if (w.ciphers != nullptr) ns_log(c, "- ciphers: %s", w.ciphers);
    if (!w.server) ns_log(c, "- check certificate: %s", w.verify ? "yes" : "no");
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        ns_detail::tls_print_errors();
        perror("unable to create SSL context");
        exit(1);
    }
    if (w.protocols != nullptr)
        SSL_CTX_set_options(ctx, ns_detail::tls_protocol_options(w.protocols));
    if (w.ciphers != nullptr && SSL_CTX_set_cipher_list(ctx, w.ciphers) != 1) {
        ns_log(c, "Error: Unable to set TLS ciphers: %s", w.ciphers);
        // A rejected list may still have replaced the context's own: put the default back.
        SSL_CTX_set_cipher_list(ctx, "DEFAULT");
        ERR_clear_error();
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    if (w.verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (const char *root = ns_param_ssl_root_file; root != nullptr) {
            ns_log(nullptr, "- load verification file: %s", root);
            if (SSL_CTX_load_verify_locations(ctx, root, nullptr) != 1) {
                ns_log(nullptr, "- error: can't load verification file");
                ERR_clear_error();
            }
        } else {
            // Verifying against no roots at all would refuse every peer: without a file of its
            // own, the process trusts the machine's store, as any other client on it does.
            ns_log(nullptr, "- verification file not defined");
            if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    if (w.server) {
        // The DHE suites of the cipher list need group parameters; without them the server
        // names suites it can never pick and a client that offers only those is refused. The
        // library's own choice follows the size of the server's key.
        SSL_CTX_set_dh_auto(ctx, 1);
        if (const uint16_t rc = load_credentials(ctx); rc != 0) {
            char reason[256];
            ns_log(c, "SSL error: %s", first_error(reason, sizeof reason));
            ERR_clear_error();
            SSL_CTX_free(ctx);
            ns_error(c, rc);
            return nullptr;
        }
    }
    return ctx;
}

// A context for the record, with a reference that the caller owns; null after a failure that
// became the record's pending error.
SSL_CTX *context_for(ns_connection *c) {
    Wanted w;
    w.server = has(c, NS_F_INCOMING);
    w.verify = !w.server && has(c, NS_F_VERIFY);
    w.protocols = c->ssl_protocols != nullptr ? c->ssl_protocols : ns_param_ssl_protocols;
    w.ciphers = c->ssl_ciphers != nullptr ? c->ssl_ciphers : ns_param_ssl_ciphers;
    if (!ns_detail::tls_cache_contexts) return build_context(c, w);

    std::string settings(w.server ? "server" : w.verify ? "verify" : "client");
    settings.push_back('\0');
    append_text(&settings, w.protocols);
    append_text(&settings, w.ciphers);
    std::string files;
    if (w.server) {
        for (const char *p : {ns_param_ssl_key_file, ns_param_ssl_cert_file, ns_ssl_chain_file}) {
            append_text(&settings, p);
            append_stamp(&files, p);
        }
    }
    if (w.verify) {
        append_text(&settings, ns_param_ssl_root_file);
        append_stamp(&files, ns_param_ssl_root_file);
    }
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->settings != settings) continue;
        if (it->files == files) {
            SSL_CTX_up_ref(it->ctx);
            return it->ctx;
        }
        SSL_CTX_free(it->ctx);
        cache.erase(it);
        break;
    }
    SSL_CTX *ctx = build_context(c, w);
    if (ctx == nullptr) return nullptr;
    if (cache.size() >= kCacheMax) {
        SSL_CTX_free(cache.front().ctx);
        cache.erase(cache.begin());
    }
    cache.push_back({std::move(settings), std::move(files), ctx});
    SSL_CTX_up_ref(ctx);
    return ctx;
}

// The outgoing record names its peer: the name goes out as SNI and, when the record verifies,
// must match the certificate; a literal address is matched against the certificate's addresses
// and is never sent as a name.
bool set_peer_name(ns_connection *c, SSL *ssl) {
    const auto *a = static_cast<const ns_tcp_address *>(c->address);
    if (a == nullptr || a->host == nullptr || a->host[0] == 0) return true;
    const uint32_t ip = ns_strtoip(a->host);
    if (ip != 0 && strcmp(a->host, "localhost") != 0) {
        char text[16];
        return !has(c, NS_F_VERIFY) ||
               X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ns_iptostr_ex(text, ip)) == 1;
    }
    if (SSL_set_tlsext_host_name(ssl, a->host) != 1) return false;
    return !has(c, NS_F_VERIFY) || SSL_set1_host(ssl, a->host) == 1;
}

// Context and handle of a record that has no TLS state yet. False after a failure, which is
// the record's pending error.
bool set_up(ns_connection *c) {
    ns_log(c, "init SSL");
    ERR_clear_error();
    SSL_CTX *ctx = context_for(c);
    if (ctx == nullptr) return false;
    SSL *ssl = SSL_new(ctx);
    const bool ok =
        ssl != nullptr &&
        SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char *>(kSessionIdContext),
                                   sizeof kSessionIdContext - 1) == 1 &&
        SSL_set_fd(ssl, c->fd) == 1 && (has(c, NS_F_INCOMING) || set_peer_name(c, ssl));
    if (!ok) {
        char reason[256];
        ns_log(c, "SSL error: %s", first_error(reason, sizeof reason));
        ERR_clear_error();
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ns_error(c, NS_ERROR_SSL_INIT);
        return false;
    }
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    auto *t = static_cast<ns_tls *>(ns_detail::zalloc(sizeof(ns_tls)));
    t->ssl = ssl;
    t->ctx = ctx;
    c->tls = t;
    return true;
}

}  // namespace

namespace ns_detail {

bool tls_cache_contexts = true;

uint64_t tls_protocol_options(const char *list) {
    static const struct {
        const char *name;
        const char *lower;
        uint64_t option;
    } kVersions[] = {
        {"SSLv2", "sslv2", 0},  // this library has no SSLv2 to switch off
        {"SSLv3", "sslv3", SSL_OP_NO_SSLv3},
        {"TLSv1", "tlsv1", SSL_OP_NO_TLSv1},
        {"TLSv1.1", "tlsv1.1", SSL_OP_NO_TLSv1_1},
        {"TLSv1.2", "tlsv1.2", SSL_OP_NO_TLSv1_2},
        {"TLSv1.3", "tlsv1.3", SSL_OP_NO_TLSv1_3},
    };
    if (list == nullptr) return 0;
    uint64_t off = 0;
    for (const auto &v : kVersions) {
        bool named = false;
        // Entries are compared exactly as they stand between the commas: no trimming.
        for (const char *p = list;;) {
            const char *end = strchr(p, ',');
            const size_t n = end != nullptr ? size_t(end - p) : strlen(p);
            if ((n == strlen(v.name) && memcmp(p, v.name, n) == 0) ||
                (n == strlen(v.lower) && memcmp(p, v.lower, n) == 0))
                named = true;
            if (end == nullptr) break;
            p = end + 1;
        }
        if (!named) off |= v.option;
    }
    return off;
}

bool tls_connect(ns_connection *c) {
    if (c->tls == nullptr && !set_up(c)) return false;
    ns_tls *t = c->tls;
    ns_log(c, "handshake");
    c->flags2 |= NS_F_HANDSHAKE;
    ERR_clear_error();
    const int r = has(c, NS_F_INCOMING) ? SSL_accept(t->ssl) : SSL_connect(t->ssl);
    if (r == 1) {
        c->flags2 &= ~NS_F_HANDSHAKE;
        ns_log(c, "handshake success");
        return true;
    }
    char reason[256];
    if (would_block(t, r, reason, sizeof reason)) return false;
    ns_log(c, "handshake error: %s", reason);
    ns_error(c, NS_ERROR_SSL_HANDSHAKE);
    return false;
}

int tls_read(ns_connection *c, uint8_t *buf, uint32_t n) {
    ns_tls *t = c->tls;
    // A read during the handshake would finish it behind the completion step's back.
    if (t == nullptr || n == 0 || (c->flags2 & NS_F_HANDSHAKE)) return 0;
    ERR_clear_error();
    const int r = SSL_read(t->ssl, buf, int(n > INT_MAX ? INT_MAX : n));
    if (r > 0) return r;
    // The end of the TLS stream, announced or not, is a failure like any other.
    char reason[256];
    if (would_block(t, r, reason, sizeof reason)) return 0;
    ns_log(c, "SSL read error: %s", reason);
    ns_error(c, NS_ERROR_SSL_READ);
    return -1;
}

int tls_write(ns_connection *c, const void *data, uint32_t n, uint16_t *code) {
    ns_tls *t = c->tls;
    if (t == nullptr || n == 0) return 0;
    if (c->flags2 & NS_F_HANDSHAKE) return -1;  // the bytes wait for the handshake
    ERR_clear_error();
    const int r = SSL_write(t->ssl, data, int(n > INT_MAX ? INT_MAX : n));
    if (r > 0) return r;
    char reason[256];
    if (would_block(t, r, reason, sizeof reason)) return -1;
    ns_log(c, "SSL write error: %s", reason);
    *code = NS_ERROR_SSL_WRITE;
    return -2;
}

void tls_close_notify(ns_connection *c) {
    ns_tls *t = c->tls;
    if (t == nullptr || t->failed || c->fd < 0 || !SSL_is_init_finished(t->ssl)) return;
    // One try, never waited for: the socket is closed right after.
    ERR_clear_error();
    SSL_shutdown(t->ssl);
    ERR_clear_error();
}

void tls_drop(ns_connection *c) {
    ns_tls *t = c->tls;
    if (t == nullptr) return;
    SSL_free(t->ssl);
    SSL_CTX_free(t->ctx);
    free(t);
    c->tls = nullptr;
    c->flags2 &= ~NS_F_HANDSHAKE;
}

void tls_free_contexts() {
    for (auto &e : cache) SSL_CTX_free(e.ctx);
    cache.clear();
    cache.shrink_to_fit();
}

}  // namespace ns_detail

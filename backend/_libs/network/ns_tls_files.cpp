// The TLS library's start and stop, and the once-a-minute watch of the certificate files: it
// makes a self-signed key and certificate when they are missing, and a combined
// certificate-and-chain file when the configured chain does not start with the certificate.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "file.h"
#include "logger.h"
#include "ns.h"
#include "ns_internal.h"
#include "str.h"

char *ns_ssl_cert_chain_temp = nullptr;
const char *ns_ssl_chain_file = nullptr;

namespace {

constexpr int64_t kWatchInterval = 60000;
constexpr long kValidSeconds = 3153600000L;  // 36500 days
static_assert(kValidSeconds == 36500L * 86400, "the self-signed certificate lasts 36500 days");
constexpr int kKeyBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
constexpr char kBeginCert[] = "-----BEGIN CERTIFICATE-----";

int64_t last_check_cert = 0;
// Modification times of the key, certificate and chain file at the last watch; -1 before it.
int32_t seen_times[3] = {-1, -1, -1};

template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using ExtPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;

void free_text(char *p) {
    free(p);
}
using TextPtr = Owned<char, free_text>;

bool named(const char *path) {
    return path != nullptr && path[0] != 0;
}

const char *ssl_reason() {
    static char buf[256];
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

PkeyPtr new_key() {
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    Owned<BIGNUM, BN_free> e(BN_new());
    EVP_PKEY *key = nullptr;
    if (ctx == nullptr || e == nullptr || BN_set_word(e.get(), kPublicExponent) != 1 ||
        EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return nullptr;
    return PkeyPtr(key);
}

PkeyPtr read_key(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) return nullptr;
    // An encrypted key is not ours to make a certificate for; without a callback the library
    // would ask for its pass phrase on the terminal.
    PkeyPtr key(PEM_read_PrivateKey(
        f, nullptr, [](char *, int, int, void *) { return 0; }, nullptr));
    fclose(f);
    return key;
}

bool add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value) {
    ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
    return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// "DNS:localhost,IP:127.0.0.1" and the machine's name when it is a plain host name (a name with
// other characters would change the meaning of the list).
std::string alt_names() {
    std::string names = "DNS:localhost,IP:127.0.0.1";
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0 || strcmp(host, "localhost") == 0)
        return names;
    for (const char *p = host; *p != 0; p++)
        if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.')) return names;
    return names + ",DNS:" + host;
}

// A self-signed end-entity certificate for the key: X.509 v3, a random positive serial, valid
// from now for 36500 days, subject and issuer the same three fixed entries, SHA-256.
X509Ptr new_certificate(EVP_PKEY *key) {
    X509Ptr cert(X509_new());
    if (cert == nullptr) return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7F;  // a serial is a positive number
    serial[0] |= 0x01;  // and keeps all its bytes
    Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (bn == nullptr || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
        return nullptr;
    X509_NAME *name = X509_get_subject_name(cert.get());
    static const char *const kSubject[][2] = {
        {"C", "XX"}, {"L", "Local"}, {"O", "SCADA web server"}};
    for (const auto &entry : kSubject)
        if (X509_NAME_add_entry_by_txt(name, entry[0], MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(entry[1]), -1, -1,
                                       0) != 1)
            return nullptr;
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (X509_set_version(cert.get(), 2) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 || X509_set_issuer_name(cert.get(), name) != 1 ||
        !add_extension(cert.get(), &v3, NID_basic_constraints, "CA:FALSE") ||
        !add_extension(cert.get(), &v3, NID_subject_alt_name, alt_names().c_str()) ||
        X509_sign(cert.get(), key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

// Writes a PEM file beside its final place and moves it in, so that a reader never sees half a
// key. Mode 0600. False (with the reason logged) when anything fails; nothing is left behind.
template <typename Write>
bool write_pem(const char *path, Write write) {
    const std::string tmp = std::string(path) + ".tmp";
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        ns_log(nullptr, " SSL | - error: %s", strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    bool ok = write(f) == 1;
    if (!ok) ns_log(nullptr, " SSL | - error: %s", ssl_reason());
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
        if (ok) ns_log(nullptr, " SSL | - error: %s", strerror(errno));
        ok = false;
    }
    fclose(f);
    if (ok && rename(tmp.c_str(), path) != 0) {
        ns_log(nullptr, " SSL | - error: %s", strerror(errno));
        ok = false;
    }
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// The missing half (or both halves) of the server's credentials. An existing key is never
// replaced: a missing certificate is made for it, and a certificate without its key is moved
// aside (to <cert>.orphan) before a new pair is made.
void create_self_signed(const char *key_path, const char *cert_path) {
    ns_log(nullptr, " SSL | create self signed certs:");
    ns_log(nullptr, " SSL | - %s", cert_path);
    ns_log(nullptr, " SSL | - %s", key_path);
    file_mkfilepath(key_path, 0750);
    file_mkfilepath(cert_path, 0750);
    PkeyPtr key;
    const bool have_key = file_exists(key_path);
    if (have_key) {
        key = read_key(key_path);
        if (key == nullptr) ns_log(nullptr, " SSL | - error: %s", ssl_reason());
    } else {
        if (file_exists(cert_path)) {
            const std::string aside = std::string(cert_path) + ".orphan";
            if (rename(cert_path, aside.c_str()) == 0)
                ns_log(nullptr, " SSL | - moved %s to %s", cert_path, aside.c_str());
            else
                ns_log(nullptr, " SSL | - error: %s", strerror(errno));
        }
        key = new_key();
        if (key == nullptr) ns_log(nullptr, " SSL | - error: %s", ssl_reason());
    }
    X509Ptr cert = key != nullptr ? new_certificate(key.get()) : nullptr;
    if (key != nullptr && cert == nullptr) ns_log(nullptr, " SSL | - error: %s", ssl_reason());
    if (cert != nullptr && !file_exists(cert_path) &&
        (have_key || write_pem(key_path, [&](FILE *f) {
             return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
         })))
        write_pem(cert_path, [&](FILE *f) { return PEM_write_X509(f, cert.get()); });
    ns_log(nullptr, file_exists(key_path) && file_exists(cert_path) ? " SSL | - created"
                                                                    : " SSL | - files not created");
}

// The first certificate of a PEM text, or null.
X509Ptr first_certificate(const char *text, size_t n) {
    Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(text, int(n)));
    if (bio == nullptr) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert;
}

// Chooses the chain file servers load: the configured one when it starts with the server's
// certificate, else a combined file of the certificate followed by the configured chain.
void choose_chain(const char *cert_path, const char *chain_path) {
    ns_ssl_chain_file = chain_path;
    int64_t cert_len = 0, chain_len = 0;
    TextPtr cert_text(file_read(cert_path, &cert_len));
    TextPtr chain_text(file_read(chain_path, &chain_len));
    const char *begin = cert_text != nullptr ? strstr(cert_text.get(), kBeginCert) : nullptr;
    X509Ptr cert = begin != nullptr ? first_certificate(begin, strlen(begin)) : nullptr;
    if (cert == nullptr) {
        ns_log(nullptr, " SSL | - error: no certificate in %s", cert_path);
        return;
    }
    X509Ptr first =
        chain_text != nullptr ? first_certificate(chain_text.get(), size_t(chain_len)) : nullptr;
    if (first != nullptr && X509_cmp(cert.get(), first.get()) == 0) return;
    const char *temp = ns_ssl_cert_chain_temp;
    if (temp == nullptr) return;
    std::string combined(begin);
    combined += "\r\n";
    if (chain_text != nullptr) combined.append(chain_text.get(), size_t(chain_len));
    file_remove_file(temp);
    if (file_save(temp, combined.data(), int64_t(combined.size())) != int64_t(combined.size())) {
        ns_log(nullptr, " SSL | - error: can't write %s", temp);
        return;
    }
    ns_ssl_chain_file = temp;
    ns_log(nullptr, " SSL | created %s", temp);
}

}  // namespace

namespace ns_detail {

void tls_init() {
    ns_log(nullptr, " SSL | init");
    free(ns_ssl_cert_chain_temp);
    const char *here = file_here("ssl_cert_chain_temp.pem");
    ns_ssl_cert_chain_temp = here != nullptr ? str_dup(here) : nullptr;
    ns_ssl_chain_file = nullptr;
    last_check_cert = 0;
    for (auto &t : seen_times) t = -1;
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                        nullptr);
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) tls_print_errors();
    ERR_clear_error();
}

void tls_print_errors() {
    ERR_print_errors_cb(
        [](const char *text, size_t n, void *) {
            logger_console(text, n);
            return 1;
        },
        nullptr);
}

void tls_free() {
    ns_log(nullptr, " SSL | free");
    tls_free_contexts();
    if (ns_ssl_cert_chain_temp != nullptr && file_exists(ns_ssl_cert_chain_temp))
        file_remove_file(ns_ssl_cert_chain_temp);
    free(ns_ssl_cert_chain_temp);
    ns_ssl_cert_chain_temp = nullptr;
    ns_ssl_chain_file = nullptr;
}

void tls_watch(int64_t now) {
    if (last_check_cert != 0 && now - last_check_cert < kWatchInterval) return;
    last_check_cert = now;
    ns_log(nullptr, " SSL | check cert files");
    const char *key = ns_param_ssl_key_file;
    const char *cert = ns_param_ssl_cert_file;
    const char *chain = ns_param_ssl_chain_file;
    const int32_t times[3] = {int32_t(file_modified(key)), int32_t(file_modified(cert)),
                              int32_t(file_modified(chain))};
    if (memcmp(times, seen_times, sizeof times) == 0) return;
    if (seen_times[0] > 0 || seen_times[1] > 0 || seen_times[2] > 0)
        ns_log(nullptr, " SSL | cert files was modified");
    ns_log(nullptr, " SSL | init cert files");
    if (ns_param_ssl_create_self_signed != 0 && named(key) && named(cert) &&
        (!file_exists(key) || !file_exists(cert)))
        create_self_signed(key, cert);
    if (named(chain) && named(cert) && file_exists(chain) && file_exists(cert))
        choose_chain(cert, chain);
    memcpy(seen_times, times, sizeof times);
}

}  // namespace ns_detail

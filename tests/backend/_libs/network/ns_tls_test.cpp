// TLS: the protocol list, the self-signed pair and the chain choice of the certificate watch,
// credential failures, and handshakes with real peers (openssl s_client and s_server, curl) on
// loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "file.h"
#include "ns.h"
#include "ns_fixture.h"
#include "ns_internal.h"
#include "str.h"
#include "tmpdir.h"

#include <openssl/ssl.h>

namespace {

using nstest::NsTest;
using nstest::record_event;
using nstest::Recorder;
using test::Child;

using nstest::logged;
// The whole log, for failure messages.
std::string log_text() {
    std::string all;
    for (const auto &l : nstest::log_lines) all += l + "\n";
    return all;
}

// Id of the first record that the recorder saw accepted, 0 when none. Records may be freed by
// any pass, so tests hold ids, not pointers.
uint32_t accepted_id(const Recorder &r) {
    for (const auto &e : r.events)
        if (e.second == NS_EV_ACCEPTED) return e.first;
    return 0;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Echoes what it reads; closes softly once the text "bye" came in.
int echo(ns_connection *c, int ev, void *data, void *user) {
    record_event(c, ev, data, user);
    if (ev == NS_EV_DATA) {
        const auto *d = static_cast<ns_data *>(data);
        ns_send(c, d->data, d->length);
        if (std::string(reinterpret_cast<char *>(d->data), d->length).find("bye") !=
            std::string::npos)
            ns_close_softly(c);
    }
    return 0;
}

// Answers one HTTP request with "ok" and closes.
int http_ok(ns_connection *c, int ev, void *data, void *user) {
    record_event(c, ev, data, user);
    if (ev == NS_EV_DATA) {
        const auto *d = static_cast<ns_data *>(data);
        if (std::string(reinterpret_cast<char *>(d->data), d->length).find("\r\n\r\n") !=
            std::string::npos) {
            ns_send(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", -1);
            ns_close_softly(c);
        }
    }
    return 0;
}

// Port that an "openssl s_server -accept 127.0.0.1:0" announced; 0 when it did not.
uint16_t s_server_port(Child *server) {
    const std::string mark = "ACCEPT 127.0.0.1:";
    const std::string line = server->wait_for_line(mark);
    return line.empty() ? 0 : uint16_t(atoi(line.c_str() + mark.size()));
}

// The layer started with its TLS files in a temporary folder: key and certificate under
// "ssl/" (missing at first, so that the first pass makes them), a chain file named there too,
// and the combined chain file beside them.
class TlsTest : public NsTest {
   protected:
    void SetUp() override {
        NsTest::SetUp();
        // Real time drives these tests (the peers are other processes): short idle turns.
        use_real_clock();
        ns_param_poll_interval = 20;
        nstest::log_lines.clear();
        ns_on_log = nstest::keep_log_line;
        key_ = dir_.file("ssl/key.pem");
        cert_ = dir_.file("ssl/cert.pem");
        chain_ = dir_.file("ssl/chain.pem");
        ns_param_ssl_key_file = key_.c_str();
        ns_param_ssl_cert_file = cert_.c_str();
        ns_param_ssl_chain_file = chain_.c_str();
        free(ns_ssl_cert_chain_temp);
        ns_ssl_cert_chain_temp = str_dup(dir_.file("ssl_cert_chain_temp.pem").c_str());
    }
    void TearDown() override {
        NsTest::TearDown();
        ns_param_ssl_key_file = ns_param_ssl_cert_file = nullptr;
        ns_param_ssl_chain_file = ns_param_ssl_root_file = nullptr;
        ns_param_ssl_protocols = "TLSv1.2,TLSv1.3";
        ns_param_ssl_ciphers = kCiphers;
        ns_param_ssl_create_self_signed = 1;
        ns_detail::tls_cache_contexts = true;
    }

    // Runs the certificate watch now, as the periodic pass does, however recently it ran.
    static void watch() {
        ns_clock_offset += 60000;
        ns_detail::tls_watch(ns_clock());
    }
    // Whether the watch made a pair from nothing.
    void make_pair() {
        watch();
        ASSERT_TRUE(file_is(key_) && file_is(cert_));
    }
    static bool file_is(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    // Turns of the loop until the child program ended.
    static void pump_until_done(Child *child) {
        EXPECT_TRUE(pump([&] { return child->finished(); }));
    }
    // A TLS listener on a port of the kernel's choice, kept in port_.
    ns_connection *tls_listen(Recorder *rec, ns_handler fn = echo) {
        ns_connection *l = ns_tcp_listen(0, 1, fn, rec);
        port_ = nstest::port_of(l);
        return l;
    }
    // The port openssl s_server took when told port 0 ("ACCEPT [::]:port"); 0 when it told none.
    static uint16_t accepting_port(Child *server) {
        const std::string line = server->wait_for_line("ACCEPT");
        const size_t colon = line.rfind(':');
        return colon == std::string::npos ? 0 : uint16_t(atoi(line.c_str() + colon + 1));
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The public key of a key or certificate file, as PEM.
    static std::string public_key(const std::string &path, bool is_cert) {
        auto r = is_cert ? test::run({"openssl", "x509", "-in", path, "-noout", "-pubkey"})
                         : test::run({"openssl", "pkey", "-in", path, "-pubout"});
        EXPECT_EQ(0, r.first) << r.second;
        return r.second;
    }
    // A self-signed EC certificate of another subject, as PEM text.
    std::string other_certificate() {
        make_certificate("other", "other", {});
        return dir_.read_file("other.pem");
    }

    // A new EC key "<name>.key" and a certificate "<name>.pem" for /CN=cn, valid for two days,
    // with the extensions ext ("-addext" texts), issued by the authority "<issuer>.pem" or, with
    // no issuer, by itself.
    void make_certificate(const std::string &name, const std::string &cn,
                          const std::vector<std::string> &ext, const std::string &issuer = "") {
        std::vector<std::string> args({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                                       "-subj", "/CN=" + cn, "-keyout", dir_.file(name + ".key"),
                                       "-out", dir_.file(name + ".pem")});
        for (const std::string &e : ext) args.insert(args.end(), {"-addext", e});
        if (!issuer.empty())
            args.insert(args.end(),
                        {"-CA", dir_.file(issuer + ".pem"), "-CAkey", dir_.file(issuer + ".key")});
        auto r = test::run(args);
        ASSERT_EQ(0, r.first) << r.second;
    }
    // Turns of the loop until done() or ms of real time passed; done().
    static constexpr const char *kCiphers =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
        "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

    test::TempDir dir_;
    std::string key_, cert_, chain_;
    uint16_t port_ = 0;
};

TEST(NsTlsProtocols, VersionsNotNamedAreSwitchedOff) {
    const uint64_t all = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                         SSL_OP_NO_TLSv1_3;
    const uint64_t old = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
    struct Case {
        const char *list;
        uint64_t off;
    };
    const Case cases[] = {
        {"TLSv1.2,TLSv1.3", old},
        {"tlsv1.2,tlsv1.3", old},
        {"TLSv1.3", old | SSL_OP_NO_TLSv1_2},
        {"TLSv1,TLSv1.1,TLSv1.2,TLSv1.3", SSL_OP_NO_SSLv3},
        {"SSLv2,SSLv3,TLSv1,TLSv1.1,TLSv1.2,TLSv1.3", 0},
        {" TLSv1.2", all},  // entries are not trimmed
        {"TLSv1.2 ,TLSv1.3", old | SSL_OP_NO_TLSv1_2},
        {"Tlsv1.2", all},  // as written or in lower case, nothing between
        {"TLSv1.2,", old | SSL_OP_NO_TLSv1_3},
        {"", all},
        {nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list != nullptr ? c.list : "(null)");
        EXPECT_EQ(c.off, ns_detail::tls_protocol_options(c.list));
    }
}

TEST_F(TlsTest, FirstPassMakesABrowserReadyPairThatServesAtOnce) {
    Recorder srv;
    tls_listen(&srv);
    ns_poll();  // the first pass
    EXPECT_TRUE(file_is(key_) && file_is(cert_));
    Child client({"openssl", "s_client", "-connect", address(), "-brief", "-ign_eof"});
    client.write_input("hello bye\n");
    pump_until_done(&client);
    EXPECT_EQ(0, client.status()) << client.output();
    EXPECT_NE(std::string::npos, client.output().find("hello bye")) << client.output();
    EXPECT_TRUE(logged(" SSL | create self signed certs:"));
    EXPECT_TRUE(logged(" SSL | - created"));

    auto key = test::run({"openssl", "pkey", "-in", key_, "-check", "-noout"});
    EXPECT_EQ(0, key.first) << key.second;
    EXPECT_NE(std::string::npos, key.second.find("Key is valid"));
    auto text = test::run({"openssl", "x509", "-in", cert_, "-noout", "-text"});
    ASSERT_EQ(0, text.first) << text.second;
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    for (const std::string &want : std::vector<std::string>{
             "Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
             "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)", "CA:FALSE", "DNS:localhost",
             "IP Address:127.0.0.1", std::string("DNS:") + host, "Issuer: C = XX, L = Local",
             "Subject: C = XX, L = Local"}) {
        EXPECT_NE(std::string::npos, text.second.find(want)) << want;
    }
    EXPECT_EQ(std::string::npos, text.second.find("CA:TRUE"));
    // Valid for 36500 days from now: still valid in 36490 days, no longer in 36510.
    EXPECT_EQ(0, test::run({"openssl", "x509", "-in", cert_, "-noout", "-checkend",
                            std::to_string(36490L * 86400)})
                     .first);
    EXPECT_EQ(1, test::run({"openssl", "x509", "-in", cert_, "-noout", "-checkend",
                            std::to_string(36510L * 86400)})
                     .first);
    EXPECT_EQ(public_key(key_, false), public_key(cert_, true));

    struct stat st;
    ASSERT_EQ(0, stat(key_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(dir_.file("ssl").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 0777);
}

TEST_F(TlsTest, NoPrivateKeyIsEverReplaced) {
    make_pair();
    const std::string first_key = dir_.read_file("ssl/key.pem");
    const std::string first_cert = dir_.read_file("ssl/cert.pem");

    // Only the certificate missing: a new one for the key that is there.
    unlink(cert_.c_str());
    watch();
    EXPECT_EQ(first_key, dir_.read_file("ssl/key.pem"));
    ASSERT_TRUE(file_is(cert_));
    EXPECT_NE(first_cert, dir_.read_file("ssl/cert.pem"));
    EXPECT_EQ(public_key(key_, false), public_key(cert_, true));

    // Only the key missing: the orphan certificate is kept aside and a new pair made.
    const std::string orphan = dir_.read_file("ssl/cert.pem");
    unlink(key_.c_str());
    watch();
    EXPECT_EQ(orphan, dir_.read_file("ssl/cert.pem.orphan"));
    ASSERT_TRUE(file_is(key_));
    EXPECT_NE(first_key, dir_.read_file("ssl/key.pem"));
    EXPECT_EQ(public_key(key_, false), public_key(cert_, true));

    // Switched off: nothing is made.
    ns_param_ssl_create_self_signed = 0;
    unlink(key_.c_str());
    unlink(cert_.c_str());
    watch();
    EXPECT_FALSE(file_is(key_) || file_is(cert_));
}

TEST_F(TlsTest, OpensslClientGetsTheVersionsTheListAllows) {
    struct Case {
        const char *protocols;
        const char *ciphers;
        const char *client;  // s_client's version switch
        const char *want;    // expected "Protocol version" line, or null: refused
    };
    const Case cases[] = {
        {"TLSv1.2,TLSv1.3", kCiphers, "-tls1_2", "Protocol version: TLSv1.2"},
        {"TLSv1.2,TLSv1.3", kCiphers, "-tls1_3", "Protocol version: TLSv1.3"},
        {"tlsv1.2,tlsv1.3", kCiphers, "-tls1_3", "Protocol version: TLSv1.3"},
        {nullptr, kCiphers, "-tls1_3", "Protocol version: TLSv1.3"},
        {"TLSv1.2,TLSv1.3", kCiphers, "-tls1_1", nullptr},
        {"TLSv1.3", kCiphers, "-tls1_2", nullptr},
        {"TLSv1.2", kCiphers, "-tls1_3", nullptr},
        {" TLSv1.2", kCiphers, "-tls1_2", nullptr},
        // An unusable cipher list is ignored, not fatal.
        {"TLSv1.2,TLSv1.3", "NO-SUCH-CIPHER", "-tls1_2", "Protocol version: TLSv1.2"},
    };
    make_pair();
    // Records of a case may still report to its recorder after the case: one recorder each,
    // alive to the end.
    std::vector<Recorder> recorders(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << (c.protocols ? c.protocols : "(null)") << " "
                                        << c.ciphers << " " << c.client);
        ns_param_ssl_protocols = c.protocols;
        ns_param_ssl_ciphers = c.ciphers;
        nstest::log_lines.clear();
        Recorder &srv = recorders[i];
        ns_connection *l = tls_listen(&srv);
        Child client(
            {"openssl", "s_client", "-connect", address(), c.client, "-brief", "-ign_eof"});
        client.write_input("hello bye\n");
        pump_until_done(&client);
        const uint32_t id = accepted_id(srv);
        ASSERT_NE(0u, id);
        if (c.want != nullptr) {
            EXPECT_EQ(0, client.status()) << client.output();
            EXPECT_NE(std::string::npos, client.output().find(c.want)) << client.output();
            EXPECT_NE(std::string::npos, client.output().find("hello bye")) << client.output();
            EXPECT_EQ(1, srv.count(id, NS_EV_CONNECTED));
        } else {
            EXPECT_NE(0, client.status()) << client.output();
            EXPECT_TRUE(pump([&] { return !srv.errors.empty(); }));
            ASSERT_FALSE(srv.errors.empty());
            EXPECT_EQ(NS_ERROR_SSL_HANDSHAKE, srv.errors[0]);
            EXPECT_EQ(0, srv.count(id, NS_EV_CONNECTED));
        }
        EXPECT_EQ(std::string(c.ciphers) != kCiphers,
                  logged("Error: Unable to set TLS ciphers: NO-SUCH-CIPHER"));
        ns_close(l);
    }
}

TEST_F(TlsTest, LargeTransferComesBackWholeThroughBothEnds) {
    // Far more than the socket buffers hold: both ends meet partial writes and must resume on
    // the next readiness, with edge-triggered reads that drain what the TLS layer buffered.
    make_pair();
    Recorder srv, cli;
    tls_listen(&srv);
    std::string payload(4 << 20, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = char(i * 7 % 251);
    cli.react = [&](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CONNECTED) ns_send(c, payload.data(), int64_t(payload.size()));
    };
    ns_connect(ns_tcp_create("127.0.0.1", port_, 1, 0, 10000, 0, record_event, &cli));
    EXPECT_TRUE(pump([&] { return cli.data.size() >= payload.size() || !cli.errors.empty(); }));
    EXPECT_TRUE(cli.errors.empty());
    EXPECT_TRUE(srv.errors.empty());
    EXPECT_TRUE(cli.data == payload) << cli.data.size();
}

TEST_F(TlsTest, PeerEndingTheStreamIsAReadFailure) {
    make_pair();
    Recorder srv;
    tls_listen(&srv);
    // Without -ign_eof the client sends its closing alert once its input ends.
    Child client({"openssl", "s_client", "-connect", address(), "-brief"});
    client.write_input("hello\n");
    client.close_input();
    pump_until_done(&client);
    EXPECT_TRUE(pump([&] { return !srv.errors.empty(); }));
    ASSERT_FALSE(srv.errors.empty());
    EXPECT_EQ(NS_ERROR_SSL_READ, srv.errors[0]);
}

TEST_F(TlsTest, CurlVerifiesTheSelfSignedCertificateByEveryName) {
    make_pair();
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    Recorder srv;
    tls_listen(&srv, http_ok);
    const std::string port = std::to_string(port_);
    for (const std::string &name :
         {std::string("localhost"), std::string("127.0.0.1"), std::string(host)}) {
        SCOPED_TRACE(name);
        Child curl({"curl", "-sS", "--cacert", cert_, "--resolve", name + ":" + port + ":127.0.0.1",
                    "https://" + name + ":" + port + "/"});
        pump_until_done(&curl);
        EXPECT_EQ(0, curl.status()) << curl.output();
        EXPECT_EQ("ok", curl.output());
    }
}

TEST_F(TlsTest, ClientChecksTheNameOnlyWhenItVerifies) {
    struct Case {
        const char *host;
        int verify;
        bool sni;       // the name goes out in the hello
        uint16_t want;  // 0: connected
    };
    const Case cases[] = {
        {"localhost", 1, true, 0},
        {"127.0.0.1", 1, false, 0},
        {"127.0.0.2", 1, false, NS_ERROR_SSL_HANDSHAKE},  // not an address of the certificate
        {"127.0.0.2", 0, false, 0},
        {"localhost", 0, true, 0},
    };
    make_pair();
    ns_param_ssl_root_file = cert_.c_str();
    std::vector<Recorder> recorders(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << c.host << " verify " << c.verify);
        Child server({"openssl", "s_server", "-accept", "0", "-cert", cert_, "-key", key_,
                      "-naccept", "1", "-www", "-tlsextdebug"});
        port_ = accepting_port(&server);
        ASSERT_NE(0, port_) << server.output();
        Recorder &rec = recorders[i];
        rec.react = [](ns_connection *conn, int ev, void *) {
            if (ev == NS_EV_CONNECTED) ns_send(conn, "GET / HTTP/1.0\r\n\r\n", -1);
        };
        ns_connection *conn =
            ns_tcp_create(c.host, port_, 1, c.verify, 10000, 0, record_event, &rec);
        const uint32_t id = conn->id;
        ns_connect(conn);
        EXPECT_TRUE(pump(
            [&] { return !rec.errors.empty() || rec.data.find("</HTML>") != std::string::npos; }));
        if (c.want == 0) {
            EXPECT_EQ(1, rec.count(id, NS_EV_CONNECTED));
            EXPECT_EQ(0u, rec.data.find("HTTP/1.0 200 ok"))
                << rec.data << (rec.errors.empty() ? 0 : rec.errors[0]) << log_text();
        } else {
            ASSERT_FALSE(rec.errors.empty());
            EXPECT_EQ(c.want, rec.errors[0]);
            EXPECT_EQ(0, rec.count(id, NS_EV_CONNECTED));
        }
        if (ns_connection *left = ns_get_connection(id); left != nullptr) ns_close(left);
        pump_until_done(&server);
        EXPECT_EQ(c.sni, server.output().find(".localhost") != std::string::npos)
            << server.output();
    }
}

// Without a verification file of its own a verifying client trusts the machine's store, which
// OpenSSL lets a process point elsewhere with SSL_CERT_FILE: here, at the test's own certificate.
TEST_F(TlsTest, VerifyingClientWithoutARootFileTrustsTheMachinesStore) {
    make_pair();
    ns_param_ssl_root_file = nullptr;
    ASSERT_EQ(0, setenv("SSL_CERT_FILE", cert_.c_str(), 1));
    Child server({"openssl", "s_server", "-accept", "0", "-cert", cert_, "-key", key_, "-naccept",
                  "1", "-www"});
    port_ = accepting_port(&server);
    ASSERT_NE(0, port_) << server.output();
    Recorder rec;
    rec.react = [](ns_connection *conn, int ev, void *) {
        if (ev == NS_EV_CONNECTED) ns_send(conn, "GET / HTTP/1.0\r\n\r\n", -1);
    };
    ns_connection *conn = ns_tcp_create("localhost", port_, 1, 1, 10000, 0, record_event, &rec);
    const uint32_t id = conn->id;
    ns_connect(conn);
    EXPECT_TRUE(
        pump([&] { return !rec.errors.empty() || rec.data.find("</HTML>") != std::string::npos; }));
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(1, rec.count(id, NS_EV_CONNECTED)) << log_text();
    EXPECT_EQ(0u, rec.data.find("HTTP/1.0 200 ok")) << rec.data << log_text();
    if (ns_connection *left = ns_get_connection(id); left != nullptr) ns_close(left);
    pump_until_done(&server);
}

TEST_F(TlsTest, EverySuiteTheDefaultListOffersCompletesAHandshake) {
    // What a context of the default list offers: the TLS 1.2 suites it names and the library's
    // TLS 1.3 ones.
    struct Suite {
        std::string name;
        bool tls13;
        bool ecdsa;  // needs an EC certificate on the server
    };
    std::vector<Suite> suites;
    SSL_CTX *probe = SSL_CTX_new(TLS_method());
    ASSERT_NE(nullptr, probe);
    ASSERT_EQ(1, SSL_CTX_set_cipher_list(probe, ns_param_ssl_ciphers));
    const STACK_OF(SSL_CIPHER) *offered = SSL_CTX_get_ciphers(probe);
    for (int i = 0; i < sk_SSL_CIPHER_num(offered); i++) {
        const SSL_CIPHER *s = sk_SSL_CIPHER_value(offered, i);
        suites.push_back({SSL_CIPHER_get_name(s), strcmp(SSL_CIPHER_get_version(s), "TLSv1.3") == 0,
                          SSL_CIPHER_get_auth_nid(s) == NID_auth_ecdsa});
    }
    SSL_CTX_free(probe);
    // Every suite the list names is one the library knows.
    const size_t named = count_of(ns_param_ssl_ciphers, ":") + 1;
    EXPECT_EQ(named, size_t(std::count_if(suites.begin(), suites.end(),
                                          [](const Suite &s) { return !s.tls13; })));
    ASSERT_GT(suites.size(), named);

    make_pair();  // RSA
    const std::string rsa_key = key_, rsa_cert = cert_;
    other_certificate();  // EC
    const std::string ec_key = dir_.file("other.key"), ec_cert = dir_.file("other.pem");
    Recorder srv;
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 1, echo, &srv));
    ASSERT_NE(0, port);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    for (const Suite &s : suites) {
        SCOPED_TRACE(s.name);
        ns_param_ssl_key_file = (s.ecdsa ? ec_key : rsa_key).c_str();
        ns_param_ssl_cert_file = (s.ecdsa ? ec_cert : rsa_cert).c_str();
        const size_t connected = srv.accepted.size();
        Child client({"openssl", "s_client", "-connect", at, s.tls13 ? "-tls1_3" : "-tls1_2",
                      s.tls13 ? "-ciphersuites" : "-cipher", s.name, "-brief", "-ign_eof"});
        client.write_input("hello bye\n");
        EXPECT_TRUE(pump([&] { return client.finished(); }));
        EXPECT_EQ(0, client.status()) << client.output();
        EXPECT_NE(std::string::npos, client.output().find("Ciphersuite: " + s.name))
            << client.output();
        EXPECT_NE(std::string::npos, client.output().find("hello bye")) << client.output();
        ASSERT_EQ(connected + 1, srv.accepted.size());
    }
    EXPECT_EQ(suites.size(),
              size_t(std::count_if(srv.events.begin(), srv.events.end(),
                                   [](auto &e) { return e.second == NS_EV_CONNECTED; })));
}

TEST_F(TlsTest, VerifyingClientChecksTheNameOfACertificateFromATrustedAuthority) {
    for (const char *ca : {"trusted", "stranger"})
        make_certificate(ca, ca,
                         {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign"});
    struct Case {
        const char *what;
        const char *issuer;
        const char *cn;
        const char *san;
        const char *host;  // the name the client connects to
        int verify;
        bool refused;
    };
    const Case cases[] = {
        {"its own name", "trusted", "localhost", "DNS:localhost", "localhost", 1, false},
        {"another name", "trusted", "other.example", "DNS:other.example", "localhost", 1, true},
        // The alternative names decide; the common name is not looked at once they are there.
        {"the name only as common name", "trusted", "localhost", "DNS:other.example", "localhost",
         1, true},
        {"its own address", "trusted", "127.0.0.1", "IP:127.0.0.1", "127.0.0.1", 1, false},
        {"an unknown authority", "stranger", "localhost", "DNS:localhost", "localhost", 1, true},
        {"another name, not verifying", "trusted", "other.example", "DNS:other.example",
         "localhost", 0, false},
    };
    const std::string roots = dir_.file("trusted.pem");
    ns_param_ssl_root_file = roots.c_str();
    std::vector<Recorder> recorders(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string leaf = "leaf" + std::to_string(i);
        make_certificate(leaf, c.cn,
                         {"basicConstraints=CA:FALSE", std::string("subjectAltName=") + c.san},
                         c.issuer);
        Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                      dir_.file(leaf + ".pem"), "-key", dir_.file(leaf + ".key"), "-naccept", "1",
                      "-www"});
        const uint16_t port = s_server_port(&server);
        ASSERT_NE(0, port) << server.output();
        nstest::log_lines.clear();
        Recorder &rec = recorders[i];
        rec.react = [](ns_connection *conn, int ev, void *) {
            if (ev == NS_EV_CONNECTED) ns_send(conn, "GET / HTTP/1.0\r\n\r\n", -1);
        };
        ns_connection *conn =
            ns_tcp_create(c.host, port, 1, c.verify, 10000, 0, record_event, &rec);
        const uint32_t id = conn->id;
        ns_connect(conn);
        EXPECT_TRUE(pump(
            [&] { return !rec.errors.empty() || rec.data.find("</HTML>") != std::string::npos; }));
        if (c.refused) {
            EXPECT_EQ(NS_ERROR_SSL_HANDSHAKE, rec.errors.empty() ? 0 : rec.errors[0]) << rec.data;
            EXPECT_EQ(0, rec.count(id, NS_EV_CONNECTED));
            EXPECT_TRUE(logged("certificate verify failed")) << log_text();
        } else {
            EXPECT_EQ(1, rec.count(id, NS_EV_CONNECTED)) << log_text();
            EXPECT_EQ(0u, rec.data.find("HTTP/1.0 200 ok")) << rec.data << log_text();
        }
        if (ns_connection *left = ns_get_connection(id); left != nullptr) ns_close(left);
        EXPECT_TRUE(pump([&] { return server.finished(); }));
    }
}

TEST_F(TlsTest, OutgoingRecordThatNeverShakesHandsGetsTheHandshakeCodes) {
    // Nothing listens: the refused connect fails the handshake.
    Recorder dead;
    const nstest::RefusedPort refused;
    ASSERT_NE(0, refused.port());
    ns_connect(ns_tcp_create("127.0.0.1", refused.port(), 1, 0, 5000, 0, record_event, &dead));
    EXPECT_TRUE(pump([&] { return !dead.errors.empty(); }));
    ASSERT_FALSE(dead.errors.empty());
    EXPECT_EQ(NS_ERROR_SSL_HANDSHAKE, dead.errors[0]);

    // A plain listener takes the connection and never answers: the handshake times out.
    Recorder mute, rec;
    const uint16_t port = nstest::port_of(ns_tcp_listen(0, 0, record_event, &mute));
    ASSERT_NE(0, port);
    ns_connection *c = ns_tcp_create("127.0.0.1", port, 1, 0, 5000, 0, record_event, &rec);
    ns_connect(c);
    EXPECT_TRUE(pump([&] { return (c->flags2 & NS_F_HANDSHAKE) != 0; }));
    ns_clock_offset += 5000;
    pass();  // finds the time-out
    pass();  // reports it
    ASSERT_EQ(1u, rec.errors.size());
    EXPECT_EQ(NS_ERROR_SSL_HANDSHAKE_TIMEOUT, rec.errors[0]);
}

TEST_F(TlsTest, UnusableCredentialsAreThePendingErrorOfTheAcceptedRecord) {
    make_pair();
    const std::string good_key = dir_.read_file("ssl/key.pem");
    const std::string good_cert = dir_.read_file("ssl/cert.pem");
    other_certificate();
    const std::string other_key = dir_.read_file("other.key");
    auto enc = test::run({"openssl", "pkey", "-in", key_, "-aes256", "-passout", "pass:secret"});
    ASSERT_EQ(0, enc.first) << enc.second;
    const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string cert, key, chain;  // chain: "" = none chosen
        uint16_t want;
    };
    const Case cases[] = {
        {broken, good_key, "", NS_ERROR_SSL_INIT_CERT_FILE},
        {good_cert, "not a key", "", NS_ERROR_SSL_INIT_KEY_FILE},
        {good_cert, other_key, "", NS_ERROR_SSL_INIT_KEY_FILE},   // not the certificate's key
        {good_cert, enc.second, "", NS_ERROR_SSL_INIT_KEY_FILE},  // no pass phrase is asked for
        {good_cert, good_key, broken, NS_ERROR_SSL_INIT_CHAIN_FILE},
    };
    Recorder srv;
    tls_listen(&srv);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        dir_.write_file("ssl/cert.pem", c.cert);
        dir_.write_file("ssl/key.pem", c.key);
        dir_.write_file("bad-chain.pem", c.chain);
        const std::string bad_chain = dir_.file("bad-chain.pem");
        ns_ssl_chain_file = c.chain.empty() ? nullptr : bad_chain.c_str();
        srv.errors.clear();
        nstest::log_lines.clear();
        const int fd = nstest::tcp_client(port_);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(pump([&] { return !srv.errors.empty(); }));
        close(fd);
        ASSERT_FALSE(srv.errors.empty());
        EXPECT_EQ(c.want, srv.errors[0]);
        EXPECT_TRUE(logged("SSL error: "));
    }
    ns_ssl_chain_file = nullptr;
}

TEST_F(TlsTest, ChainFileIsUsedOnlyWhenItStartsWithTheCertificate) {
    make_pair();
    const std::string cert = dir_.read_file("ssl/cert.pem");
    const std::string other = other_certificate();
    watch();  // remembers the times of the pair just made
    struct Case {
        const char *name;
        std::string chain;
        bool combined;
        size_t sent;  // certificates the server sends
    };
    const Case cases[] = {
        {"begins with the certificate", cert + other, false, 2},
        {"lacks it", other, true, 2},
        {"holds it after another", other + cert, true, 3},
    };
    Recorder srv;
    tls_listen(&srv);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write_file("ssl/chain.pem", c.chain);
        unlink(ns_ssl_cert_chain_temp);
        // Only the chain file's time changes between the cases.
        static uint32_t stamp = 1000000000;
        stamp += 10;
        ASSERT_EQ(0, file_set_modified(chain_.c_str(), stamp));
        nstest::log_lines.clear();
        watch();
        EXPECT_TRUE(logged(" SSL | cert files was modified")) << log_text();
        if (c.combined) {
            EXPECT_STREQ(ns_ssl_cert_chain_temp, ns_ssl_chain_file);
            EXPECT_EQ(cert + "\r\n" + c.chain, dir_.read_file("ssl_cert_chain_temp.pem"));
        } else {
            EXPECT_STREQ(chain_.c_str(), ns_ssl_chain_file);
            EXPECT_FALSE(file_is(ns_ssl_cert_chain_temp));
        }
        // Either way the server sends its own certificate first, then the other one.
        Child client({"openssl", "s_client", "-connect", address(), "-showcerts", "-ign_eof"});
        client.write_input("bye\n");
        pump_until_done(&client);
        EXPECT_EQ(0, client.status()) << client.output();
        EXPECT_EQ(c.sent, count_of(client.output(), "-----BEGIN CERTIFICATE-----"))
            << client.output();
        EXPECT_NE(std::string::npos, client.output().find("1 s:CN = other")) << client.output();
    }
    // The combined file lasts until the layer stops.
    const std::string temp = ns_ssl_cert_chain_temp;
    ASSERT_TRUE(file_is(temp));
    ns_free();
    EXPECT_FALSE(file_is(temp));
}

TEST_F(TlsTest, ReplacedFilesServeTheNextConnectionAndSessionsResume) {
    make_pair();
    Recorder srv;
    tls_listen(&srv);
    const std::string session = dir_.file("session.pem");
    auto connect = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"openssl", "s_client", "-connect", address(), "-ign_eof"};
        args.insert(args.end(), extra.begin(), extra.end());
        Child client(args);
        client.write_input("bye\n");
        pump_until_done(&client);
        EXPECT_EQ(0, client.status()) << client.output();
        return client.output();
    };
    const std::string first = connect({"-sess_out", session});
    EXPECT_NE(std::string::npos, first.find("New, TLSv1.3")) << first;
    const std::string second = connect({"-sess_in", session});
    EXPECT_NE(std::string::npos, second.find("Reused, TLSv1.3")) << second;

    // A new pair replaces the old one by rename, as an installer would.
    other_certificate();
    ASSERT_EQ(0, rename(dir_.file("other.key").c_str(), key_.c_str()));
    ASSERT_EQ(0, rename(dir_.file("other.pem").c_str(), cert_.c_str()));
    const std::string third = connect({"-showcerts"});
    EXPECT_NE(std::string::npos, third.find("0 s:CN = other")) << third;
}

}  // namespace

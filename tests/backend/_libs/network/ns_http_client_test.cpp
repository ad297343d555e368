// The HTTP client and the reverse proxy: answers read whole by length, chunks and the end of the
// connection, malformed answers, redirects handed over, time-outs, reuse of kept connections,
// downloads that replace their file only on success, and the proxy's method, body and user
// header rules. Peers: this layer's own server, scripted raw sockets and Python's http.server.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child.h"
#include "file.h"
#include "ns_http.h"
#include "ns_http_fixture.h"
#include "ns_http_internal.h"

namespace {

using httptest::header;
using httptest::HttpTest;

// What event 8 carried, copied while it was valid.
struct Got {
    // Number of answers handed to on_answer; every test expects exactly one, so a second delivery
    // for the same request would show up here as 2.
    int events = 0;
    int status = 0;
    // The answer's error code; 0 when a whole answer arrived, in which case status and body are
    // the ones to compare.
    uint16_t error = 0;
    // Assigned with body_length rather than read up to a terminating zero, so zero bytes inside
    // the body are kept; a null body becomes an empty string.
    std::string body;
    std::string last_modified;
    // The client connection that carried the answer; tests compare it across requests to tell a
    // reused kept connection from a new one.
    ns_http_conn *conn = nullptr;
};

// Reacts only to NS_HTTP_EV_RESPONSE and returns 0 for every event; each answer overwrites the
// previous fields and adds one to events.
int on_answer(ns_http_conn *conn, int event, void *data, void *user) {
    if (event != NS_HTTP_EV_RESPONSE) return 0;
    auto *g = static_cast<Got *>(user);
    const auto *a = static_cast<http_response *>(data);
    g->events++;
    g->status = a->status_code;
    g->error = a->error;
    g->body.assign(a->body != nullptr ? a->body : "", a->body_length);
    // Kept as text so the download test can parse it back with ns_http_get_header_time and compare
    // it with the saved file's modification time; empty when the answer had no such header.
    const char *lm = ns_http_get_header_str(&a->headers, "Last-Modified");
    g->last_modified = lm != nullptr ? lm : "";
    g->conn = conn;
    return 0;
}

// A listening socket that the test drives by hand: it takes one client, reads its request head
// and writes scripted pieces, each followed by turns of the loop.
class RawServer {
   public:
    // Binds loopback with port 0 so the kernel picks a free port. The socket is non-blocking so
    // accept4 in take_request returns at once when no client waits, instead of stalling the single
    // thread that must also run the loop.
    RawServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 && listen(fd_, 4) == 0)
            port_ = test::bound_port(fd_);
        // port_ stays 0 when bind or listen failed; the test is marked failed but goes on, and
        // url() then names port 0.
        if (port_ == 0) ADD_FAILURE() << "raw server: " << strerror(errno);
    }
    ~RawServer() {
        // The accepted client is closed before the listener, so a client still waiting for bytes
        // sees the end of its connection.
        hang_up();
        close(fd_);
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    uint16_t port() const { return port_; }
    // Runs the loop until the client's request head has arrived; the head.
    std::string take_request() {
        // Accepting, reading and ns_poll alternate in one thread: without the turns of the loop
        // the client under test would never connect or flush its request. The loop stops at the
        // blank line that ends a head or when the deadline passes, and returns whatever was read,
        // so callers check for the blank line themselves.
        for (const test::Deadline deadline; !deadline.passed();) {
            // Only the first client is taken; later connections stay in the backlog, where
            // accepted() counts them.
            if (client_ < 0) client_ = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
            // request_ keeps all text read from the client, so on a reused connection the returned
            // text also holds the earlier requests.
            if (client_ >= 0) request_ += nstest::drain(client_);
            if (request_.find("\r\n\r\n") != std::string::npos) break;
            ns_poll();
        }
        return request_;
    }
    void send(const std::string &bytes) {
        // The whole piece must go out in one write, or the test stops here; the five turns
        // afterwards let the client read and parse the piece before the test checks anything.
        ASSERT_EQ(ssize_t(bytes.size()), write(client_, bytes.data(), bytes.size()));
        for (int i = 0; i < 5; i++) ns_poll();
    }
    void hang_up() {
        // Closing the accepted socket is the peer's end of the connection: it completes a
        // close-delimited answer and makes an answer cut short fail with a closed-connection
        // error.
        if (client_ >= 0) close(client_);
        client_ = -1;
    }
    // What the first client sent after its request head.
    std::string more() { return client_ >= 0 ? nstest::drain(client_) : std::string(); }
    // Counts connections waiting in the backlog and closes each; the listener is non-blocking, so
    // the loop ends at the first accept4 that finds none. A client not yet taken by take_request
    // is counted too.
    int accepted() {
        int n = 0;
        for (int c; (c = accept4(fd_, nullptr, nullptr, 0)) >= 0; n++) close(c);
        return n;
    }

   private:
    int fd_ = -1;
    // -1 until take_request accepts a client and again after hang_up; send needs it to be a valid
    // socket.
    int client_ = -1;
    uint16_t port_ = 0;
    std::string request_;
};

// Turns of the loop until the answer came; the layer's passes run on every turn.
bool wait_answer(const Got &g) {
    return HttpTest::serve_until([&] { return g.events > 0; });
}

// Counts the layer's open outgoing records, leaving out those flagged closed but still listed;
// with only the test's client in play this is the number of client connections held open, kept
// ones included.
int outgoing_records() {
    int n = 0;
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
        if ((c->flags & NS_F_OUTGOING) && !(c->flags & NS_F_CLOSED)) n++;
    return n;
}

TEST_F(HttpTest, AnswerOfOwnServerAndReuseOfKeptConnection) {
    put("a.txt", "alpha");
    Got first, second, other;
    // A null method with no body is sent as GET.
    ns_http_request(url("/a.txt").c_str(), nullptr, nullptr, nullptr, 0, 5000, on_answer, &first);
    ASSERT_TRUE(wait_answer(first));
    EXPECT_EQ(0, first.error);
    EXPECT_EQ(200, first.status);
    EXPECT_EQ("alpha", first.body);
    // The method given in lower case is accepted, and the kept connection from the first answer
    // carries this request.
    ns_http_request(url("/a.txt").c_str(), "get", nullptr, nullptr, 0, 5000, on_answer, &second);
    ASSERT_TRUE(wait_answer(second));
    EXPECT_EQ("alpha", second.body);
    EXPECT_EQ(first.conn, second.conn);
    // Another time-out is another connection.
    ns_http_request(url("/a.txt").c_str(), nullptr, nullptr, nullptr, 0, 4000, on_answer, &other);
    ASSERT_TRUE(wait_answer(other));
    EXPECT_NE(first.conn, other.conn);
    // Both connections stay open after their answers: the one kept for the 5000 ms time-out and
    // the one for 4000 ms.
    EXPECT_EQ(2, outgoing_records());
}

TEST_F(HttpTest, VerifyingRequestNeverReusesAnUnverifiedConnection) {
    // A TLS site whose certificate nothing vouches for until the test names it as a root.
    const std::string key = dir_.file("key.pem"), cert = dir_.file("cert.pem");
    const auto made = test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                 cert, "-subj", "/CN=localhost", "-days", "2", "-addext",
                                 "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    ASSERT_EQ(0, made.first) << made.second;
    // Its destructor clears the three TLS settings on every way out of the test, failed assertions
    // included, so they do not outlast it.
    struct Restore {
        ~Restore() {
            ns_param_ssl_key_file = ns_param_ssl_cert_file = ns_param_ssl_root_file = nullptr;
        }
    } restore;
    ns_param_ssl_key_file = key.c_str();
    ns_param_ssl_cert_file = cert.c_str();
    // The listener takes port 0 and port_of reads the kernel's pick, failing the test when the
    // listener did not come up.
    const uint16_t port = nstest::port_of(ns_http_listen(0, 1, httptest::site_handler, &site_));
    ASSERT_NE(0, port);
    put("a.txt", "alpha");
    const std::string u = "https://127.0.0.1:" + std::to_string(port) + "/a.txt";
    // The request's time-out is far past any load, so that a handshake refused late on a busy
    // machine is still told as refused, not as no answer.
    auto ask = [&](uint8_t verify, Got *g) {
        ns_http_request(u.c_str(), nullptr, nullptr, nullptr, verify, 60000, on_answer, g);
        // The fifth argument of ns_http_request is the verify flag; the check also demands exactly
        // one answer for the request.
        return wait_answer(*g) && g->events == 1;
    };

    Got plain;
    ASSERT_TRUE(ask(0, &plain));
    EXPECT_EQ(0, plain.error);
    EXPECT_EQ("alpha", plain.body);
    // The idle unverified connection would answer; the verifying request must find the
    // certificate unvouched for on a connection of its own.
    Got refused;
    ASSERT_TRUE(ask(1, &refused));
    // The body is printed on failure to show what came back instead.
    EXPECT_EQ(NS_ERROR_SSL_HANDSHAKE, refused.error) << refused.body;
    EXPECT_NE(plain.conn, refused.conn);

    // Once the certificate is trusted, verifying requests share a connection of their own and
    // unverified ones keep theirs.
    ns_param_ssl_root_file = cert.c_str();
    Got checked, again, unchecked;
    ASSERT_TRUE(ask(1, &checked));
    EXPECT_EQ(0, checked.error);
    EXPECT_EQ("alpha", checked.body);
    EXPECT_NE(plain.conn, checked.conn);
    ASSERT_TRUE(ask(1, &again));
    EXPECT_EQ(checked.conn, again.conn);
    ASSERT_TRUE(ask(0, &unchecked));
    // An unverified request goes back to the first connection, which stayed idle through all the
    // verifying requests.
    EXPECT_EQ(plain.conn, unchecked.conn);
}

TEST_F(HttpTest, RequestLineHeadersAndBodyAsSent) {
    std::string method, body, host, length, te;
    // The site records what reached it for each case and answers 200 with no body.
    site_.answer = [&](http_request *r) {
        method = http_method_str(http_method(r->method));
        body.assign(r->body != nullptr ? r->body : "", r->body_length);
        host = ns_http_get_header_str(&r->headers, "Host");
        const char *l = ns_http_get_header_str(&r->headers, "Content-Length");
        length = l != nullptr ? l : "";
        te = ns_http_get_header_str(&r->headers, "Transfer-Encoding") != nullptr ? "yes" : "";
        ns_http_respond_code(r, 200, nullptr);
    };
    struct Case {
        const char *method;
        const char *body;
        const char *want_method;
    };
    // A null method with a body becomes POST, methods are matched whatever their case, and an
    // unknown name such as NO-SUCH is sent as GET.
    const Case cases[] = {
        {nullptr, nullptr, "GET"},   {nullptr, "x=1", "POST"},      {"patch", "p", "PATCH"},
        {"PUT", "u", "PUT"},         {"delete", nullptr, "DELETE"}, {"OPTIONS", nullptr, "OPTIONS"},
        {"NO-SUCH", nullptr, "GET"},
    };
    // The caller's headers hold a lower-case host, a false content-length of 999 and a chunked
    // Transfer-Encoding: the request must keep the Host but put its own length in place of 999 and
    // send no Transfer-Encoding.
    kv_list extra;
    ns_http_init_headers(&extra, 4);
    ns_http_set_header_str(&extra, "host", "named.example");
    ns_http_set_header_str(&extra, "content-length", "999");
    ns_http_set_header_str(&extra, "Transfer-Encoding", "chunked");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want_method);
        Got g;
        ns_http_request(url("/x").c_str(), c.method, &extra, c.body, 0, 5000, on_answer, &g);
        ASSERT_TRUE(wait_answer(g));
        EXPECT_EQ(200, g.status);
        EXPECT_EQ(c.want_method, method);
        EXPECT_EQ(c.body != nullptr ? c.body : "", body);
        // For body "x=1" the length is "3"; with no body no Content-Length is sent at all.
        EXPECT_EQ(c.body != nullptr ? std::to_string(strlen(c.body)) : "", length);
        EXPECT_EQ("named.example", host);  // the caller's Host, whatever its case
        EXPECT_EQ("", te);
    }
    ns_http_free_headers(&extra);
}

TEST_F(HttpTest, SchemeChoosesPortAndTls) {
    struct Case {
        const char *url;
        uint16_t port;
        bool tls;
    };
    const Case cases[] = {
        {"http://127.0.0.1/", 80, false},         {"https://127.0.0.1/p", 443, true},
        {"https://127.0.0.1:8443/p", 8443, true}, {"HTTP://127.0.0.1:81", 81, false},
        {"HTTPS://127.0.0.1/", 443, true},
    };
    // One Got serves every case, as no answer is waited for.
    Got g;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        ns_http_conn *conn =
            ns_http_request(c.url, nullptr, nullptr, nullptr, 0, 5000, on_answer, &g);
        // ns_http_request returns its connection at once, with the record and its address already
        // chosen from the scheme: 80 or 443 when the URL names no port, the named port otherwise,
        // and TLS for https in any case.
        ns_connection *rec = conn->connection;
        EXPECT_EQ(c.port, static_cast<ns_tcp_address *>(rec->address)->port);
        EXPECT_EQ(c.tls, (rec->flags & NS_F_SSL) != 0);
        // Each record is closed before any turn of the loop; only the chosen port and the TLS flag
        // are checked.
        ns_close(rec);
    }
}

int on_connected(ns_http_conn *, int event, void *, void *user) {
    // Counts only NS_HTTP_EV_CONNECTED, so the check below shows the event came exactly once.
    if (event == NS_HTTP_EV_CONNECTED) ++*static_cast<int *>(user);
    return 0;
}

TEST_F(HttpTest, ConnectOpensAnOutgoingConnection) {
    int connected = 0;
    // The host and port are those of the fixture's own server, which is listening.
    ns_http_conn *conn =
        ns_http_connect("127.0.0.1", port_, 0, 0, 1000, 0, on_connected, &connected);
    ASSERT_NE(nullptr, conn);
    EXPECT_TRUE(serve_until([&] { return connected != 0; }));
    EXPECT_EQ(1, connected);
    EXPECT_TRUE(logged("connect to 127.0.0.1:" + std::to_string(port_)));
}

// Answers of a scripted server, sent in pieces: what the handler gets.
TEST_F(HttpTest, AnswersAreReadWhole) {
    struct Case {
        const char *name;
        const char *method;
        std::vector<std::string> pieces;
        bool hang_up;
        uint16_t error;
        int status;
        std::string body;
    };
    // Each case lists the pieces written with turns in between, whether the peer then hangs up,
    // and the error, status and body the handler must get; a head split inside a header name, a
    // chunk cut off before its last chunk and a length of 10 with 3 bytes are among them.
    const Case cases[] = {
        {"chunked",
         nullptr,
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "6\r\n world\r\n",
          "0\r\n\r\n"},
         false,
         0,
         200,
         "hello world"},
        {"close-delimited",
         nullptr,
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst ", "second"},
         true,
         0,
         200,
         "first second"},
        {"by length, head split",
         nullptr,
         {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 4\r\n\r\nab", "cd"},
         false,
         0,
         200,
         "abcd"},
        {"redirect handed over",
         nullptr,
         {"HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"},
         false,
         0,
         301,
         ""},
        {"HEAD answer names a length only",
         "HEAD",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
         false,
         0,
         200,
         ""},
        {"malformed", nullptr, {"HTTP/1.1 abc\r\n\r\n"}, false, NS_HTTP_ERROR_RESPONSE, 0, ""},
        {"cut short",
         nullptr,
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         true,
         NS_ERROR_CONNECTION_CLOSED,
         200,
         ""},
        {"chunked cut short",
         nullptr,
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
         true,
         NS_ERROR_CONNECTION_CLOSED,
         200,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case, so accepted() counts only connections opened for this case.
        RawServer server;
        Got g;
        ns_http_request(server.url("/p").c_str(), c.method, nullptr, nullptr, 0, 5000, on_answer,
                        &g);
        const std::string head = server.take_request();
        ASSERT_NE(std::string::npos, head.find("\r\n\r\n"));
        for (const std::string &p : c.pieces) {
            // Checked before each piece: the handler must stay silent until the last piece, or the
            // hang-up, completes the answer.
            EXPECT_EQ(0, g.events) << "handed over before the answer was whole";
            server.send(p);
        }
        if (c.hang_up) server.hang_up();
        ASSERT_TRUE(wait_answer(g));
        EXPECT_EQ(1, g.events);
        EXPECT_EQ(c.error, g.error);
        // On an error only the error is compared; status and body are left unchecked.
        if (c.error == 0) {
            EXPECT_EQ(c.status, g.status);
            EXPECT_EQ(c.body, g.body);
        }
        // A second connection would mean the client followed the Location or tried again after a
        // failure.
        EXPECT_EQ(0, server.accepted()) << "a redirect or a failure is not followed";
    }
}

TEST_F(HttpTest, FailuresReachTheHandler) {
    RawServer silent;
    // RefusedPort holds a port that refuses connects while it lives; a port of 0 means none could
    // be held.
    const nstest::RefusedPort nobody;
    ASSERT_NE(0, nobody.port());
    const std::string refused = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/";
    struct Case {
        std::string url;
        uint16_t timeout;
        int64_t clock_step;
        uint16_t error;
    };
    // The scheme ftp fails at once, a silent server fails only when the clock is moved by the
    // whole 5000 ms time-out, a time-out of 0 ends with a time-out error without the test moving
    // the clock, and a refused connect comes back as a closed connection.
    const Case cases[] = {
        {"ftp:/x", 5000, 0, NS_HTTP_ERROR_URI},
        {silent.url("/"), 5000, 5000, NS_ERROR_REQUEST_TIMEOUT},
        {silent.url("/"), 0, 0, NS_ERROR_REQUEST_TIMEOUT},
        // The network layer reports a refused connect as the peer's hang-up.
        {refused, 5000, 0, NS_ERROR_CONNECTION_CLOSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Got g;
        ns_http_request(c.url.c_str(), nullptr, nullptr, nullptr, 0, c.timeout, on_answer, &g);
        // Five turns let the connect and the request go out before the clock moves, so the step
        // below is measured from a request already on its way.
        for (int i = 0; i < 5; i++) ns_poll();
        if (c.clock_step != 0) {
            EXPECT_EQ(0, g.events) << "failed before its time";
            ns_clock_offset += c.clock_step;
        }
        ASSERT_TRUE(wait_answer(g));
        EXPECT_EQ(1, g.events);
        EXPECT_EQ(c.error, g.error);
        // More turns after the failure must not hand over a second answer.
        for (int i = 0; i < 5; i++) ns_poll();
        EXPECT_EQ(1, g.events);
    }
}

// A kept connection taken up again just before its idle time ran out: the new request has its
// own time-out, and the connection's idle time begins again with it.
TEST_F(HttpTest, ReusedConnectionWaitsForItsAnswer) {
    RawServer server;
    Got first, second;
    ns_http_request(server.url("/1").c_str(), nullptr, nullptr, nullptr, 0, 5000, on_answer,
                    &first);
    ASSERT_NE(std::string::npos, server.take_request().find("GET /1 "));
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    ASSERT_TRUE(wait_answer(first));
    ASSERT_EQ(0, first.error);

    // 4900 ms of idle time, just under the 5000 ms time-out of the kept connection.
    ns_clock_offset += 4900;
    for (int i = 0; i < 5; i++) ns_poll();
    ns_http_request(server.url("/2").c_str(), nullptr, nullptr, nullptr, 0, 5000, on_answer,
                    &second);
    ASSERT_NE(std::string::npos, server.take_request().find("GET /2 "));
    // Past the idle time of the connection's last answer, well within the request's own.
    ns_clock_offset += 200;
    // Now 5100 ms have passed since the first answer, more than its 5000 ms, but only 200 ms of
    // the second request's 5000 ms; the request must still be waiting.
    for (int i = 0; i < 10; i++) ns_poll();
    EXPECT_EQ(0, second.events) << "failed with " << second.error;
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
    ASSERT_TRUE(wait_answer(second));
    EXPECT_EQ(0, second.error);
    EXPECT_EQ("b", second.body);
    // The answer came on the connection the first request had kept.
    EXPECT_EQ(first.conn, second.conn);
}

// A request that asks the server to end the connection after its answer (a proxied browser's
// "Connection: close") is never followed by another on that connection, even when the answer
// does not say it closes: the server may be closing it while the next request goes out.
TEST_F(HttpTest, ARequestAskingToCloseLeavesNoConnectionToReuse) {
    struct Case {
        const char *connection;
        bool kept;
    };
    // Close is found as a token of a comma list, whatever its case and spaces around it; "closed"
    // is not that token, so it keeps the connection like keep-alive.
    const Case cases[] = {
        {"close", false}, {"Keep-Alive, CLOSE", false}, {" close ", false}, {"keep-alive", true},
        {"closed", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.connection);
        RawServer server;
        kv_list headers;
        kv_init(&headers, 1);
        // The caller's Connection header goes out with the request, and it decides whether the
        // connection is kept afterwards.
        kv_push(&headers, "Connection", c.connection, 0);
        Got got;
        ns_http_request(server.url("/").c_str(), nullptr, &headers, nullptr, 0, 5000, on_answer,
                        &got);
        kv_free(&headers);
        ASSERT_NE(std::string::npos, server.take_request().find("GET / "));
        server.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
        ASSERT_TRUE(wait_answer(got));
        ASSERT_EQ(0, got.error);
        // The next request goes on the first connection only where that one was kept.
        Got next;
        ns_http_request(server.url("/2").c_str(), nullptr, nullptr, nullptr, 0, 5000, on_answer,
                        &next);
        std::string again;
        int fresh = 0;
        // Waits until either the next request arrives on the first connection or a new connection
        // turns up, whichever comes first.
        ASSERT_TRUE(serve_until([&] {
            again += server.more();
            fresh += server.accepted();
            return fresh > 0 || again.find("\r\n\r\n") != std::string::npos;
        }));
        EXPECT_EQ(c.kept, again.find("GET /2 ") != std::string::npos);
        EXPECT_EQ(c.kept ? 0 : 1, fresh);
        // In both cases the next request's connection is now closed, so its handler is called with
        // an error and wait_answer returns.
        server.hang_up();
        ASSERT_TRUE(wait_answer(next));
    }
}

TEST_F(HttpTest, UrlSecretsAreMaskedInTheLog) {
    Got g;
    const std::string secret = "s3cr3t-password-value";
    const std::string key = "0123456789abcdefKEY";
    // The URL carries a password in its user part and a key in its query, each of which must stay
    // out of every log line.
    const std::string u = "http://user:" + secret + "@127.0.0.1:" + std::to_string(port_) +
                          "/x?a=1&quor_apikey=" + key;
    ns_http_request(u.c_str(), nullptr, nullptr, nullptr, 0, 5000, on_answer, &g);
    ASSERT_TRUE(wait_answer(g));
    // The user name is logged in the URL's details; only the password and the key are masked.
    EXPECT_TRUE(logged("   - username: user"));
    for (const std::string &line : site_.log) {
        EXPECT_EQ(std::string::npos, line.find(secret)) << line;
        EXPECT_EQ(std::string::npos, line.find(key)) << line;
    }
}

// ---- Downloads ----

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    // A folder that cannot be opened gives an empty list; names beginning with a dot are left out.
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return out;
}

TEST_F(HttpTest, DownloadReplacesTheFileOnlyOnSuccess) {
    // Nine bytes with a zero byte at index 3, to show the download keeps every byte.
    put("data.bin", std::string("new\0bytes", 9));
    const std::string out_dir = dir_.file("out");
    ASSERT_EQ(0, mkdir(out_dir.c_str(), 0700));
    const std::string target = out_dir + "/data.bin";
    std::string since;
    site_.answer = [&](http_request *r) {
        const char *v = ns_http_get_header_str(&r->headers, "If-Modified-Since");
        since = v != nullptr ? v : "";
        // The site's default answer, which here serves the file and, as the second download shows,
        // answers 304 when asked with the file's time.
        ns_http_respond(r, nullptr);
    };

    Got g;
    ASSERT_NE(nullptr, ns_http_download(url("/data.bin").c_str(), nullptr, 0, 5000, target.c_str(),
                                        on_answer, &g));
    ASSERT_TRUE(wait_answer(g));
    EXPECT_EQ(200, g.status);
    // The target did not exist yet, so the first download asks without a time.
    EXPECT_EQ("", since);
    EXPECT_EQ(std::string("new\0bytes", 9), dir_.read_file("out/data.bin"));
    EXPECT_EQ(std::vector<std::string>{"data.bin"}, files_in(out_dir));
    kv_list lm;
    ns_http_init_headers(&lm, 1);
    // The answer's Last-Modified text is parsed back to seconds and must equal the saved file's
    // modification time, so the download sets the file's time to the server's.
    ns_http_set_header_str(&lm, "Last-Modified", g.last_modified.c_str());
    EXPECT_EQ(uint32_t(ns_http_get_header_time(&lm, "Last-Modified")),
              file_modified(target.c_str()));
    ns_http_free_headers(&lm);

    // Unchanged: asked with the file's time, answered 304, left alone.
    Got again;
    ns_http_download(url("/data.bin").c_str(), nullptr, 0, 5000, target.c_str(), on_answer, &again);
    ASSERT_TRUE(wait_answer(again));
    EXPECT_EQ(304, again.status);
    // The second download asked with exactly the time of the first answer.
    EXPECT_EQ(g.last_modified, since);
    EXPECT_EQ(std::string("new\0bytes", 9), dir_.read_file("out/data.bin"));

    // An error page and a body cut short leave the file as it was, with nothing beside it.
    Got missing;
    ns_http_download(url("/none").c_str(), nullptr, 0, 5000, target.c_str(), on_answer, &missing);
    ASSERT_TRUE(wait_answer(missing));
    EXPECT_EQ(404, missing.status);
    RawServer cut;
    Got broken;
    ns_http_download(cut.url("/f").c_str(), nullptr, 0, 5000, target.c_str(), on_answer, &broken);
    cut.take_request();
    // The head promises 100 bytes, only the 7 of "partial" follow, and then the peer hangs up.
    cut.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    cut.hang_up();
    ASSERT_TRUE(wait_answer(broken));
    EXPECT_EQ(NS_ERROR_CONNECTION_CLOSED, broken.error);
    EXPECT_EQ(std::string("new\0bytes", 9), dir_.read_file("out/data.bin"));
    // Neither the 404 nor the cut answer left a partial or temporary file beside the target.
    EXPECT_EQ(std::vector<std::string>{"data.bin"}, files_in(out_dir));
}

TEST_F(HttpTest, DownloadIntoAFolderThatIsNotThereFails) {
    put("d.txt", "d");
    Got g;
    const std::string target = dir_.file("no/such/dir/d.txt");
    ns_http_download(url("/d.txt").c_str(), nullptr, 0, 5000, target.c_str(), on_answer, &g);
    ASSERT_TRUE(wait_answer(g));
    // The answer arrived, but saving into a folder that does not exist fails, and nothing is
    // created.
    EXPECT_EQ(NS_HTTP_ERROR_SAVE_FILE, g.error);
    EXPECT_FALSE(file_exists(target.c_str()));
    // Without a target path ns_http_download returns null straight away.
    EXPECT_EQ(nullptr,
              ns_http_download(url("/d.txt").c_str(), nullptr, 0, 5000, nullptr, on_answer, &g));
}

// ---- An independent server ----

TEST_F(HttpTest, PythonHttpServer) {
    put("py/file.txt", "from python");
    // Port 0: it tells the one it took ("Serving HTTP on 127.0.0.1 port N ...").
    test::Child py({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                    "--directory", root_ + "/py"});
    // Waits for the line in which the server names the port it took.
    const std::string serving = py.wait_for_line("Serving HTTP");
    const size_t at = serving.find(" port ");
    ASSERT_NE(std::string::npos, at) << py.output();
    // The digits after " port ", six characters, are read by atoi up to the first character that
    // is not a digit; 0 means none were found.
    const uint16_t port = uint16_t(atoi(serving.c_str() + at + 6));
    ASSERT_NE(0, port) << py.output();
    // The server is another process: turns may wait for its bytes, briefly.
    ns_param_poll_interval = 10;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // A folder asked for without its slash is answered 301, and the redirect comes back as the
    // answer; a missing file gives 404 with no error.
    const Case cases[] = {
        {"/file.txt", 200, "from python"},
        {"/sub", 301, ""},  // a folder without its slash: the redirect is handed over
        {"/missing", 404, ""},
    };
    // Made after the server started; the server looks at its folder on each request, so /sub
    // exists when asked.
    put("py/sub/x", "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Got g;
        ns_http_request((base + c.path).c_str(), nullptr, nullptr, nullptr, 0, 10000, on_answer,
                        &g);
        ASSERT_TRUE(wait_answer(g));
        EXPECT_EQ(0, g.error);
        EXPECT_EQ(c.status, g.status);
        if (c.status == 200) {
            EXPECT_EQ(c.body, g.body);
        }
        // The server ends every connection after its answer: none is kept for the next request.
        EXPECT_TRUE(serve_until([] { return outgoing_records() == 0; }));
    }
    ns_param_poll_interval = 0;
}

// ---- Reverse proxy ----

class ProxyTest : public HttpTest {
   protected:
    void SetUp() override {
        HttpTest::SetUp();
        // "/up/..." is the upstream, which tells what reached it; "/proxy/..." forwards there.
        site_.answer = [this](http_request *r) {
            // The path is matched without a leading slash; "proxy/e" forwards to "/up/e", six
            // characters of prefix being cut off.
            const std::string path = r->uri->path;
            if (path.rfind("proxy/", 0) == 0) {
                // When the test set a user, ns_http_proxy_user puts it among the headers to be
                // forwarded; with none, no user header is added.
                if (user_ != nullptr) ns_http_proxy_user(&r->headers, user_);
                const std::string to = upstream_.empty() ? url("/up/" + path.substr(6)) : upstream_;
                // The browser's method, headers and body go to the upstream, and the incoming
                // request r is given so the answer goes back to the browser.
                ns_http_proxy_request(to.c_str(), http_method_str(http_method(r->method)),
                                      &r->headers, r->body, 0, 5000, r);
                return;
            }
            std::string users;
            // The upstream lists every x-quor-user header it got, in brackets and matched whatever
            // its case, so the test sees both forged and added ones.
            for (int32_t i = 0; i < r->headers.count; i++) {
                const kv_item &it = r->headers.items[i];
                if (it.name != nullptr && strcasecmp(it.name, "x-quor-user") == 0)
                    users += std::string("[") + it.value + "]";
            }
            // For a 7-byte POST with no user header the body is "POST len=7 users=".
            const std::string body = std::string(http_method_str(http_method(r->method))) +
                                     " len=" + std::to_string(r->body_length) + " users=" + users;
            ns_http_respond_content(r, 200, body.c_str(), int32_t(body.size()), "text/plain",
                                    nullptr);
        };
    }
    std::string through(int fd, const std::string &request) {
        // Done once the head is complete and either the answer is not 200, the text holds "HEAD",
        // or the whole body given by Content-Length has arrived; a missing length counts as 0, so
        // a 502 or a body-less answer ends at its head.
        return exchange(fd, request, [](const std::string &s) {
            const size_t end = s.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            const std::string len = header(s, "Content-Length");
            return s.rfind("HTTP/1.1 200", 0) != 0 || s.find("HEAD") != std::string::npos ||
                   s.size() >= end + 4 + std::stoul(len.empty() ? "0" : len);
        });
    }
    static std::string body_of(const std::string &s) {
        const size_t end = s.find("\r\n\r\n");
        return end == std::string::npos ? "" : s.substr(end + 4);
    }
    // Null means the proxy adds no user header.
    const char *user_ = nullptr;
    // Empty means forwarding to the site's own "/up/" paths; set, it replaces the whole target
    // URL.
    std::string upstream_;
};

TEST_F(ProxyTest, MethodAndBodyByLengthAreKept) {
    const int fd = raw_client();
    // Seven bytes with a zero byte at index 2: the upstream's "len=7" shows the body went by its
    // length, not up to a zero byte.
    const std::string post = std::string("POST /proxy/e HTTP/1.1\r\nHost: me\r\n") +
                             "Content-Length: 7\r\n\r\n" + std::string("ab\0cdef", 7);
    std::string got = through(fd, post);
    EXPECT_EQ("POST len=7 users=", body_of(got));
    // HEAD: the upstream's length comes back without a body, and the connection goes on.
    got = exchange(fd, "HEAD /proxy/e HTTP/1.1\r\nHost: me\r\n\r\n",
                   [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ("HTTP/1.1 200 OK", got.substr(0, got.find("\r\n")));
    // 17, the length of "HEAD len=0 users=", which the upstream would have sent as body; the proxy
    // passes the length on without a body.
    EXPECT_EQ(std::to_string(strlen("HEAD len=0 users=")), header(got, "Content-Length"));
    EXPECT_EQ("", body_of(got));
    // A third request on the same socket shows the connection goes on after the HEAD answer.
    got = through(fd, "OPTIONS /proxy/e HTTP/1.1\r\nHost: me\r\n\r\n");
    EXPECT_EQ("OPTIONS len=0 users=", body_of(got));
    close(fd);
}

TEST_F(ProxyTest, OnlyTheServersUserHeaderIsForwarded) {
    struct Case {
        const char *user;
        std::string sent;
        std::string want;
    };
    // Headers named x-quor-user that the browser sends, in any case and however many, never reach
    // the upstream; only the user set by the server does.
    const Case cases[] = {
        {nullptr, "X-Quor-User: admin\r\n", "GET len=0 users="},
        {nullptr, "x-quor-user: admin\r\nX-QUOR-USER: root\r\n", "GET len=0 users="},
        {"alice", "x-quor-user: admin\r\n", "GET len=0 users=[alice]"},
        {"alice", "", "GET len=0 users=[alice]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        user_ = c.user;
        const int fd = raw_client();
        const std::string got =
            through(fd, "GET /proxy/u HTTP/1.1\r\nHost: me\r\n" + c.sent + "\r\n");
        close(fd);
        EXPECT_EQ(c.want, body_of(got));
    }
}

TEST_F(ProxyTest, ChunkedUpstreamAnswerGoesOutWithItsLength) {
    RawServer up;
    upstream_ = up.url("/c");
    const int fd = raw_client();
    send_all(fd, "GET /proxy/c HTTP/1.1\r\nHost: me\r\n\r\n");
    std::string got;
    const std::string head = up.take_request();
    // The upstream is named by its own address and port, not by the browser's Host of "me".
    EXPECT_EQ("127.0.0.1:" + std::to_string(up.port()), header(head, "Host")) << head;
    // Two chunks of 3 and 2 bytes, then the last chunk: the proxy must send the browser one answer
    // with Content-Length 5 and no chunking.
    up.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Up: 1\r\n\r\n3\r\nabc\r\n");
    up.send("2\r\nde\r\n0\r\n\r\n");
    // Nothing more is sent; through only reads until the whole answer has arrived.
    got += through(fd, "");
    close(fd);
    EXPECT_EQ("HTTP/1.1 200 OK", got.substr(0, got.find("\r\n")));
    EXPECT_EQ("5", header(got, "Content-Length"));
    EXPECT_EQ("1", header(got, "X-Up"));
    EXPECT_EQ(std::string::npos, got.find("Transfer-Encoding"));
    EXPECT_EQ("abcde", body_of(got));
}

TEST_F(ProxyTest, FailingUpstreamIsBadGateway) {
    const nstest::RefusedPort nobody;
    ASSERT_NE(0, nobody.port());
    upstream_ = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/";
    const int fd = raw_client();
    const std::string got = through(fd, "GET /proxy/x HTTP/1.1\r\nHost: me\r\n\r\n");
    close(fd);
    // A refused connect to the upstream reaches the browser as 502.
    EXPECT_EQ("HTTP/1.1 502 Bad Gateway", got.substr(0, got.find("\r\n")));
}

TEST_F(ProxyTest, AnswerForAGoneBrowserIsDropped) {
    RawServer up;
    upstream_ = up.url("/slow");
    const int fd = raw_client();
    send_all(fd, "GET /proxy/s HTTP/1.1\r\nHost: me\r\n\r\n");
    ASSERT_NE(std::string::npos, up.take_request().find("\r\n\r\n"));
    close(fd);
    // The browser's connection ends, and with it the request that waits for the answer.
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
        if (c->flags & NS_F_INCOMING) ns_close(c);
    for (int i = 0; i < 10; i++) ns_poll();
    // The answer arrives for a request that no longer exists; the layer must log that and drop it.
    up.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(serve_until([this] { return logged("proxy: the incoming request is gone"); }));
}

// The Host of a request names the server as its URL does, port included: the upstream of a
// proxied request learns which of its ports the request was meant for, whatever the browser's
// Host said.
TEST_F(ProxyTest, HostNamesTheUpstreamWithItsPort) {
    RawServer proxied, direct;
    upstream_ = proxied.url("/h");
    const int fd = raw_client();
    send_all(fd, "GET /proxy/h HTTP/1.1\r\nHost: me\r\n\r\n");
    Got g;
    ns_http_request(direct.url("/h").c_str(), nullptr, nullptr, nullptr, 0, 5000, on_answer, &g);
    // Both the proxied request and the direct one must carry the upstream's own address and port
    // as Host, and the browser's "me" must not appear in either.
    for (RawServer *up : {&proxied, &direct}) {
        const std::string head = up->take_request();
        const std::string want = "127.0.0.1:" + std::to_string(up->port());
        EXPECT_EQ(want, header(head, "Host")) << head;
        EXPECT_EQ(std::string::npos, head.find("Host: me"));
    }
    close(fd);
}

TEST(HttpHost, PortIsLeftOutOnlyWhenItIsTheSchemesDefault) {
    struct Case {
        const char *url, *host;
    };
    // The port is left out when it is 80 for http or ws, or 443 for https or wss; 443 with http,
    // 80 with https, or any other port stays in the value.
    const Case cases[] = {
        {"http://h/x", "h"},        {"http://h:80/x", "h"},   {"http://h:8080/x", "h:8080"},
        {"http://h:443/", "h:443"}, {"https://h:443/x", "h"}, {"https://h/", "h"},
        {"https://h:80/x", "h:80"}, {"wss://h:443/x", "h"},   {"ws://h:8443", "h:8443"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        std::string text = c.url;
        uri_parts parts{};
        // uri_parse is given a writable copy of the URL, and the parts it fills are read by
        // host_value.
        ASSERT_EQ(0, uri_parse(&parts, text.data()));
        char *v = ns_http_detail::host_value(&parts);
        EXPECT_STREQ(c.host, v);
        // host_value returns a buffer that the caller releases with free.
        free(v);
    }
}

}  // namespace

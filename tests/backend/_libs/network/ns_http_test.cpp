// The HTTP connection core: request parsing in place, one request answered at a time, malformed
// and oversized requests, hostile paths, the redirect to the TLS port, keep-alive and log masking.
#include "ns_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "deadline.h"
#include "loopback.h"
#include "ns_http_fixture.h"

namespace {

using httptest::answers;
using httptest::cut_answers;
using httptest::Framed;
using httptest::header;
using httptest::holds_answers;
using httptest::HttpTest;
using httptest::pattern;

bool complete(const std::string &s, int n) {
    return answers(s) >= n && s.rfind("\r\n\r\n") != std::string::npos;
}

TEST_F(HttpTest, RequestLineAndHeadersAreCutInPlaceAndDecoded) {
    std::string path, x, host, url, y = "unset";
    int y_present = -1;
    site_.answer = [&](http_request *r) {
        path = r->uri->path;
        host = r->host;
        url = r->url;
        x = ns_http_get_query_params_str(r->query, "x");
        y_present = kv_index(r->query, "y");
        const char *yv = kv_value_str(r->query, "y", "absent");
        y = yv != nullptr ? yv : "<null>";
        ns_http_respond_code(r, 200, nullptr);
    };
    const int fd = raw_client();
    const std::string got = exchange(fd, "GET /a%20b?x=1&x=2&y HTTP/1.1\r\nHost: h:80\r\n\r\n",
                                     [](const std::string &s) { return complete(s, 1); });
    close(fd);
    EXPECT_EQ("HTTP/1.1 200 OK", got.substr(0, got.find("\r\n")));
    EXPECT_EQ("a b", path);
    EXPECT_EQ("h", host);
    EXPECT_EQ("2", x);  // a repeated name keeps its last value
    EXPECT_GE(y_present, 0);
    EXPECT_EQ("<null>", y);
    EXPECT_EQ("http://h:" + std::to_string(port_) + "/a%20b?x=1&x=2&y", url);
}

TEST_F(HttpTest, EncodedQuestionMarkStaysInThePath) {
    std::string path;
    bool has_query = true;
    site_.answer = [&](http_request *r) {
        path = r->uri->path;
        has_query = r->query != nullptr;
        ns_http_respond_code(r, 204, nullptr);
    };
    const int fd = raw_client();
    exchange(fd, "GET /a%3Fb=1 HTTP/1.1\r\nHost: h\r\n\r\n",
             [](const std::string &s) { return complete(s, 1); });
    close(fd);
    EXPECT_EQ("a?b=1", path);
    EXPECT_FALSE(has_query);
}

TEST_F(HttpTest, HeadSplitInsideBlankLineIsParsedOnceWhole) {
    static int hook_runs;
    hook_runs = 0;
    ns_http_on_request = [](ns_http_conn *, http_request *) { hook_runs++; };
    put("a.txt", "A");
    const int fd = raw_client();
    std::string got = quiet(fd, "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r");
    EXPECT_EQ("", got);
    EXPECT_EQ(0, hook_runs);  // the parser waits for the blank line
    got =
        exchange(fd, "\n", [](const std::string &s) { return complete(s, 1) && s.back() == 'A'; });
    close(fd);
    EXPECT_EQ(1, hook_runs);
    EXPECT_EQ(1, site_.requests);
    EXPECT_EQ('A', got.back());
}

TEST_F(HttpTest, BodyArrivingLaterIsHandedOverWholeAndTerminated) {
    std::string body;
    uint32_t length = 0;
    site_.answer = [&](http_request *r) {
        body.assign(r->body, r->body_length);
        length = r->body_length;
        EXPECT_EQ(0, r->body[r->body_length]);
        ns_http_respond_code(r, 200, nullptr);
    };
    const int fd = raw_client();
    quiet(fd, "POST /api HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
    EXPECT_EQ(0, site_.requests);
    exchange(fd, "56789", [](const std::string &s) { return complete(s, 1); });
    close(fd);
    EXPECT_EQ(1, site_.requests);
    EXPECT_EQ("0123456789", body);
    EXPECT_EQ(10u, length);
}

// Pipelined requests are answered in order, each answer whole before the next one's bytes: also
// behind a file that goes out in pieces, each read once the one before it went out.
TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
    struct Case {
        const char *name;
        size_t first, second;  // bytes of the two files
    };
    const Case cases[] = {
        {"short files", 5, 6},
        {"files that go out in several pieces", 300u << 10, 200u << 10},
    };
    const std::vector<bool> heads = {false, false, true};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string a = "first" + pattern(k.first), b = "second" + pattern(k.second);
        put("a.txt", a);
        put("b.txt", b);
        const int fd = raw_client();
        std::string got =
            exchange(fd,
                     "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\nGET /b.txt HTTP/1.1\r\nHost: h\r\n\r\n"
                     "HEAD /a.txt HTTP/1.1\r\nHost: h\r\n\r\n",
                     holds_answers(3, heads));
        close(fd);
        const std::vector<Framed> framed = cut_answers(&got, heads);
        ASSERT_EQ(3u, framed.size());
        EXPECT_TRUE(framed[0].body == a);
        EXPECT_TRUE(framed[1].body == b);
        // The HEAD answer ends the stream with its head: no body follows it.
        EXPECT_EQ(std::to_string(a.size()), header(framed[2].head, "Content-Length"));
        EXPECT_EQ("", got);
    }
    EXPECT_EQ(6, site_.requests);
}

// The answers to the requests of one read leave together, in one write, rather than one write
// each; an answer that closes the connection ends the reading: a request behind it is not
// answered.
TEST_F(HttpTest, PipelinedAnswersOfOneReadGoOutInOneWrite) {
    static int writes;
    writes = 0;
    ns_on_send = [](ns_connection *, const uint8_t *, uint32_t) { writes++; };
    site_.answer = [](http_request *r) { ns_http_respond_code(r, 200, nullptr); };
    const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    int fd = raw_client();
    std::string got =
        exchange(fd, get + get + get + get, [](const std::string &s) { return complete(s, 4); });
    close(fd);
    EXPECT_EQ(4, answers(got));
    EXPECT_EQ(1, writes);

    fd = raw_client();
    bool eof = false;
    got = exchange(
        fd, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + get,
        [](const std::string &) { return false; }, &eof);
    close(fd);
    ns_on_send = nullptr;
    EXPECT_TRUE(eof);
    EXPECT_EQ(1, answers(got));
    EXPECT_EQ(5, site_.requests);
}

TEST_F(HttpTest, NextRequestWaitsUntilTheFirstIsAnswered) {
    std::vector<http_request *> held;
    std::vector<std::string> paths;
    site_.answer = [&](http_request *r) {
        paths.push_back(r->uri->path);
        held.push_back(r);
    };
    const int fd = raw_client();
    exchange(fd, "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n",
             [&](const std::string &) { return !held.empty(); });
    // More bytes while the first waits: still no second delivery of anything.
    quiet(fd, "GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(1, site_.requests);
    // Answering from outside the parser releases the next one.
    ns_http_respond_content(held[0], 200, "1", 1, "text/plain", nullptr);
    ASSERT_EQ(2u, held.size());
    ns_http_respond_content(held[1], 200, "2", 1, "text/plain", nullptr);
    ASSERT_EQ(3u, held.size());
    ns_http_respond_content(held[2], 200, "3", 1, "text/plain", nullptr);
    const std::string got = exchange(fd, "", [](const std::string &s) { return answers(s) == 3; });
    close(fd);
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), paths);
    EXPECT_EQ(3, site_.requests);
    EXPECT_EQ('3', got.back());
}

TEST_F(HttpTest, BytesPiledBehindAWaitingRequestAreBounded) {
    ns_http_param_max_header_size = 1024;
    ns_http_param_max_body_size = 1024;
    ns_param_buffer_size = 4096;
    std::vector<http_request *> held;
    site_.answer = [&](http_request *r) { held.push_back(r); };
    const int fd = raw_client();
    exchange(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n",
             [&](const std::string &) { return !held.empty(); });
    ASSERT_EQ(1u, held.size());
    // The client keeps sending while the answer is awaited: the connection is cut off.
    const std::string junk(8192, 'j');
    bool eof = false;
    for (int i = 0; i < 8 && !eof; i++) {
        if (write(fd, junk.data(), junk.size()) < 0) break;
        quiet(fd, "", &eof);
    }
    if (!eof) eof = closes(fd);
    EXPECT_TRUE(eof);
    EXPECT_EQ(1, site_.requests);
    close(fd);
}

TEST_F(HttpTest, MalformedRequestsGet400AndTheConnectionCloses) {
    const char *cases[] = {
        "FOO / HTTP/1.1\r\n\r\n",
        " GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/9.x\r\n\r\n",
        "GET /a\x01 HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost x\r\n\r\n",
        "GET / HTTP/1.1\r\nX: a\x1b b\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n",
        "GET http://u@h/ HTTP/1.1\r\n\r\n",
        // Only "HTTP" names the protocol, and a request line without one is not HTTP/1.x.
        "GET / HTPT/1.1\r\n\r\n",
        "GET / XTTP/1.1\r\n\r\n",
        "GET / http/1.1\r\n\r\n",
        "GET /\r\nHost: h\r\n\r\n",
        // Header names are tokens: no spaces, separators, controls or bytes above 0x7F.
        "GET / HTTP/1.1\r\nx-quor-user : FORGED\r\n\r\n",
        "GET / HTTP/1.1\r\nHo st: x\r\n\r\n",
        "GET / HTTP/1.1\r\nX(a): x\r\n\r\n",
        "GET / HTTP/1.1\r\nX\x7f: x\r\n\r\n",
        "GET / HTTP/1.1\r\nX\xc3\xa9: x\r\n\r\n",
        "GET / HTTP/1.1\r\n: x\r\n\r\n",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        const int before = site_.requests;
        const int fd = raw_client();
        std::string got = exchange(fd, c, [](const std::string &s) { return complete(s, 1); });
        EXPECT_EQ("HTTP/1.1 400 Bad Request", got.substr(0, got.find("\r\n")));
        EXPECT_EQ("close", header(got, "Connection"));
        pass();
        EXPECT_TRUE(closes(fd, &got));
        EXPECT_EQ(before, site_.requests);
        close(fd);
    }
    EXPECT_TRUE(logged("   error: invalid HTTP method"));
    EXPECT_TRUE(logged("   error: invalid protocol"));
    EXPECT_TRUE(logged("   error: invalid header name"));
}

TEST_F(HttpTest, EveryTokenCharacterPassesInHeaderNames) {
    std::string names;
    site_.answer = [&](http_request *r) {
        for (int32_t i = 0; i < r->headers.count; i++)
            names += r->headers.items[i].name + std::string("|");
        ns_http_respond_code(r, 200, nullptr);
    };
    const int fd = raw_client();
    const std::string got =
        exchange(fd, "\r\nGET / HTTP/1.1\r\nHost: h\r\n!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n",
                 [](const std::string &s) { return complete(s, 1); });
    close(fd);
    EXPECT_EQ("HTTP/1.1 200 OK", got.substr(0, got.find("\r\n")));
    EXPECT_EQ("Host|!#$%&'*+-.^_`|~09azAZ|", names);
}

int wants_no_body(ns_http_conn *, http_request *) {
    return 0;
}

TEST_F(HttpTest, OversizedHeadAndBodyAreRefusedAndTheConnectionCloses) {
    ns_http_param_max_header_size = 1024;
    ns_http_param_max_body_size = 100;
    put("a.txt", "A");
    // A whole request, longer than the body limit, that stands where the refused request's unread
    // bytes are and comes again after the refusal: it must never be answered.
    const std::string smuggled =
        "GET /a.txt HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(80, 'p') + "\r\n\r\n";
    struct Case {
        std::string request;
        const char *status;
        bool dropped = false;  // the route reads no body: it is dropped as it comes
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), "HTTP/1.1 431"},
        {"GET / HTTP/1.1\r\nX: " + std::string(1100, 'a') + "\r\n\r\n" + smuggled, "HTTP/1.1 431"},
        {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
             smuggled,
         "HTTP/1.1 413"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'b') +
             "\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 413"},
        // A body dropped as it comes counts as much as one kept, over all its chunks.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'b') +
             "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 413", true},
        // An upgrade request is no exception.
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Content-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "HTTP/1.1 413"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.dropped ? ", its body dropped" : ""));
        ns_http_on_body_wanted = c.dropped ? wants_no_body : nullptr;
        const int fd = raw_client();
        std::string got =
            exchange(fd, c.request, [](const std::string &s) { return complete(s, 1); });
        EXPECT_EQ(c.status, got.substr(0, 12));
        // The refusal's own head says so, not only whatever came after it.
        EXPECT_EQ("close", header(got.substr(0, got.find("\r\n\r\n")), "Connection")) << got;
        // The connection may be gone already: what this send meets does not matter.
        (void)!send(fd, smuggled.data(), smuggled.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closes(fd, &got));
        EXPECT_EQ(1, answers(got)) << got;
        close(fd);
    }
    ns_http_on_body_wanted = nullptr;
    EXPECT_EQ(0, site_.requests);
}

TEST_F(HttpTest, HostilePathsNeverLeaveTheRoot) {
    dir_.write_file("secret", "TOP-SECRET");
    put("a.txt", "inside");
    struct Case {
        std::string target;
        const char *status;
    };
    const Case cases[] = {
        {"/../secret", "400"},
        {"/%2e%2e/secret", "400"},
        {"/%2E%2e/secret", "400"},
        {"/a/%2e%2e/%2e%2e/secret", "400"},
        {"/..%2fsecret", "400"},
        {"/%2f..%2fsecret", "400"},
        {"/a.txt%00.png", "400"},
        {"http://h/../secret", "400"},
        {"/%c0%ae%c0%ae/secret", "404"},
        {"/" + std::string(5000, 'a'), "404"},
        {"/a.txt%3f", "404"},
        {"/./a.txt", "200"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target.substr(0, 40));
        const int fd = raw_client();
        const std::string got = exchange(fd, "GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n",
                                         [](const std::string &s) { return complete(s, 1); });
        close(fd);
        EXPECT_EQ(std::string("HTTP/1.1 ") + c.status, got.substr(0, 12));
        EXPECT_EQ(std::string::npos, got.find("TOP-SECRET"));
    }
}

TEST_F(HttpTest, MissingRootServesNothing) {
    ns_http_param_root_dir = nullptr;
    EXPECT_EQ("HTTP/1.1 404", ask("GET /etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n").substr(0, 12));
}

TEST_F(HttpTest, PlainRequestsAreRedirectedExceptAcmeChallenges) {
    ns_http_param_redirect_to_ssl_port = 443;
    put(".well-known/acme-challenge/t", "token");
    // Two redirects over one connection: the 301 carries a length, so the client keeps it.
    httptest::CurlRun r =
        curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url} %{num_connects}\\n",
              url("/x?y=1"), "-o", "/dev/null", url("/z")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("301 https://127.0.0.1/x?y=1 1\n301 https://127.0.0.1/z 0\n", r.out);
    r = curl({url("/.well-known/acme-challenge/t")});
    EXPECT_EQ("token", r.out);
    EXPECT_TRUE(logged("| GET /x | redirect -> https"));

    ns_http_param_redirect_to_ssl_port = 8443;
    r = curl({"-o", "/dev/null", "-w", "%{redirect_url}", url("/p")});
    EXPECT_EQ("https://127.0.0.1:8443/p", r.out);
}

TEST_F(HttpTest, RedirectWithoutHostIsRefused) {
    ns_http_param_redirect_to_ssl_port = 443;
    EXPECT_EQ("HTTP/1.0 400", ask("GET /x HTTP/1.0\r\n\r\n").substr(0, 12));
}

TEST_F(HttpTest, IdleConnectionClosesAfterKeepAliveTime) {
    ns_param_timeout = 10000;
    ns_http_param_keepalive_time = 10000;
    const int fd = raw_client();
    exchange(fd, "", [](const std::string &) { return incoming() == 1; });
    ns_clock_offset += 5000;
    pass();
    pass();
    bool eof = false;
    quiet(fd, "", &eof);
    EXPECT_FALSE(eof);
    ns_clock_offset += 5000;
    pass();
    EXPECT_TRUE(closes(fd));
    EXPECT_TRUE(logged("close after inactivity 10 s"));
    close(fd);
}

// A connection whose reads are held by the answers it has not taken lives only while its client
// makes progress: it sends more (bytes that wait unread) or takes what it is sent, also when all
// of its answer already lies in the socket's send queue and nothing more is written. One that
// pipelined once and fell silent is closed after the keep-alive time, as an idle one is.
TEST_F(HttpTest, HeldConnectionLivesWhileItsClientMakesProgress) {
    ns_param_timeout = 10000;
    ns_http_param_keepalive_time = 10000;
    ns_param_max_unsent_read = 64 << 10;
    // Only the test moves the layer's clock: TCP's own timers (a window reopened at a probe)
    // take what real time they take without the link seeming idle meanwhile.
    static int64_t frozen;
    frozen = ns_clock_source();
    const auto saved_source = ns_clock_source;
    ns_clock_source = [] { return frozen; };
    const std::string big(4 << 20, 'b');
    put("big.js", big);
    const std::string get = "GET /big.js HTTP/1.1\r\nHost: h\r\n\r\n";
    enum Client { kFallsSilent, kKeepsWriting, kKeepsTaking, kTakesTheQueue };
    for (const Client client : {kFallsSilent, kKeepsWriting, kKeepsTaking, kTakesTheQueue}) {
        SCOPED_TRACE(client == kFallsSilent    ? "falls silent"
                     : client == kKeepsWriting ? "keeps writing"
                     : client == kKeepsTaking  ? "keeps taking its answers"
                                               : "takes an answer that lies whole in the queue");
        site_.log.clear();
        // A buffer of a known size, so that a read of a quarter of it opens the window again at
        // once (a window opened by less waits for the server's probes, which back off).
        const int size = 1 << 20;
        const int fd = test::tcp_client(port_, size);
        ASSERT_GE(fd, 0);
        nstest::set_nonblocking(fd);
        // Each request goes out at once rather than behind the server's delayed acknowledgement.
        const int one = 1;
        ASSERT_EQ(0, setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
        ns_connection *c = nullptr;
        ASSERT_TRUE(serve_until([&] {
            for (c = ns_connections; c != nullptr; c = c->next)
                if ((c->flags & NS_F_INCOMING) && !(c->flags & NS_F_CLOSED)) return true;
            return false;
        }));
        // The sockets never take a whole answer, which would end the hold; or, for the answer
        // in the queue, take all of it: no write of the server's is left to stamp the link while
        // its client takes it.
        const int sndbuf = client == kTakesTheQueue ? 8 << 20 : 64 << 10;
        ASSERT_EQ(0, setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf));
        std::string pipelined;
        for (int i = 0; i < 8; i++) pipelined += get;
        if (client == kTakesTheQueue) pipelined = get;
        const int before = site_.requests;
        send_all(fd, pipelined);
        ASSERT_TRUE(serve_until([&] { return site_.requests > before; }));
        if (client == kTakesTheQueue) {
            ASSERT_TRUE(serve_until([&] { return c->queued + c->queued_files == 0; }));
        }
        const uint64_t written = c->written;
        bool eof = false;
        int requests = site_.requests;
        std::string taken;
        const auto whole = [&] {
            const size_t head = taken.find("\r\n\r\n");
            return head != std::string::npos && taken.size() >= head + 4 + big.size();
        };
        // The answer in the queue is taken in a few reads: they are seconds apart, until the
        // server's send queue is empty.
        const int64_t step = client == kTakesTheQueue ? 3000 : 1000;
        bool emptied = false;
        int64_t taking = 0;
        for (int second = 0; second < 30 && !eof && !emptied; second++) {
            ns_clock_offset += step;
            taking += step;
            if (client == kKeepsWriting) {
                const uint64_t seen = c->last_recv;
                send_all(fd, get);
                ASSERT_TRUE(serve_until([&] { return incoming() == 0 || c->last_recv > seen; }));
            } else if (client == kKeepsTaking || client == kTakesTheQueue) {
                // A quarter of its buffer a second, far less than what waits for it.
                const uint64_t seen = c->last_taken;
                char buf[512 << 10];
                const size_t want = sizeof buf;
                size_t got = 0;
                ASSERT_TRUE(serve_until([&] {
                    if (incoming() == 0) return true;
                    const ssize_t n = recv(fd, buf + got, want - got, 0);
                    if (n > 0) {
                        if (client == kTakesTheQueue) taken.append(buf + got, size_t(n));
                        got += size_t(n);
                    }
                    // Once the server's send queue is empty, the rest comes from the client's
                    // own buffer, which the server does not see taken.
                    int outq = 0;
                    emptied =
                        client == kTakesTheQueue && ioctl(c->fd, TIOCOUTQ, &outq) == 0 && outq == 0;
                    return got == want && (c->last_taken > seen || emptied);
                }));
            }
            // Turns that do not read for the client.
            for (int i = 0; i < 20 && incoming() != 0; i++) ns_poll();
            eof = incoming() == 0;
            // Its reads stay held all along: the client is sent no more answers than it takes.
            if (client != kKeepsTaking) {
                EXPECT_EQ(requests, site_.requests);
            }
            requests = site_.requests;
        }
        EXPECT_EQ(client == kFallsSilent, eof);
        EXPECT_EQ(client == kFallsSilent, logged("close after inactivity 10 s"));
        if (client == kTakesTheQueue && !eof) {
            // It was taken for longer than the keep-alive time with nothing written meanwhile.
            EXPECT_GT(taking, int64_t(ns_http_param_keepalive_time));
            EXPECT_EQ(written, c->written);
            ASSERT_TRUE(serve_until([&] {
                taken += nstest::drain(fd);
                return whole();
            }));
            std::vector<Framed> framed = cut_answers(&taken);
            ASSERT_EQ(1u, framed.size());
            EXPECT_TRUE(framed[0].body == big);
        }
        close(fd);
        // A client that took all it asked for leaves a link its end of which is only half
        // closed: it ends at its inactivity time.
        ns_clock_offset += 2 * ns_param_timeout;
        serve_until([] { return incoming() == 0; });
    }
    ns_param_max_unsent_read = 1u << 20;
    ns_clock_source = saved_source;
}

// A link writes at most its budget of bytes in one turn, however its answer is queued; the rest
// goes at its next turns, which come by themselves while its socket takes output. A link the
// budget cuts is not idle: its answer goes out whole over passes that together last longer than
// the keep-alive time.
TEST_F(HttpTest, ALinksBytesInOneTurnStayWithinTheBudget) {
    struct Case {
        const char *name;
        Source source;
    };
    const Case cases[] = {
        {"a cached file", cached},
        {"a streamed file", streamed},
        {"an answer built in memory", built},
    };
    struct Restore {
        uint32_t budget = ns_param_write_budget;
        ~Restore() {
            ns_param_write_budget = budget;
            ns_on_send = nullptr;
        }
    } restore;
    ns_param_write_budget = 100000;
    ns_param_timeout = 10000;
    ns_http_param_keepalive_time = 10000;
    const std::string body = pattern(2u << 20);
    put("big.bin", body);
    // The sockets take all of an answer at once: only the budget stops a turn's writes.
    const int big = 4 << 20;
    ASSERT_EQ(0,
              setsockopt(nstest::listener_on(port_)->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big));
    static uint64_t turn_bytes;
    ns_on_send = [](ns_connection *c, const uint8_t *, uint32_t n) {
        if (c->flags & NS_F_INCOMING) turn_bytes += n;
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        answer_from(k.source, body);
        const int fd = test::tcp_client(port_, big);
        ASSERT_GE(fd, 0);
        nstest::set_nonblocking(fd);
        send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string got;
        bool eof = false;
        uint64_t most = 0;
        const auto whole = [&] {
            const size_t head = got.find("\r\n\r\n");
            return head != std::string::npos && got.size() >= head + 4 + body.size();
        };
        // Every turn is a pass, a second later than the one before.
        for (const test::Deadline deadline; !eof && !whole() && !deadline.passed();) {
            turn_bytes = 0;
            ns_clock_offset += 1000;
            ns_poll();
            most = std::max(most, turn_bytes);
            got += nstest::drain(fd, &eof);
        }
        EXPECT_FALSE(eof);
        EXPECT_LE(most, ns_param_write_budget);
        const std::vector<Framed> framed = cut_answers(&got);
        ASSERT_EQ(1u, framed.size());
        EXPECT_TRUE(framed[0].body == body);
        close(fd);
    }
    site_.answer = nullptr;
}

// Each line keeps the connection from being idle; the head as a whole still has the keep-alive
// time from its first byte, and the next request on the connection has its own.
TEST_F(HttpTest, RequestHeadMustComeWholeWithinKeepAliveTime) {
    ns_param_timeout = 10000;
    ns_http_param_keepalive_time = 10000;
    const int fd = raw_client();
    // Each line goes out at once rather than behind the server's delayed acknowledgement.
    const int one = 1;
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
    bool eof = false;
    const auto trickle = [&](const std::string &first) {
        quiet(fd, first, &eof);
        for (int i = 0; i < 4 && !eof; i++) {
            ns_clock_offset += 2000;
            quiet(fd, "X-Line: " + std::to_string(i) + "\r\n", &eof);
        }
        EXPECT_FALSE(eof);
    };
    trickle("GET / HTTP/1.1\r\nHost: h\r\n");
    const std::string got =
        exchange(fd, "\r\n", [](const std::string &s) { return complete(s, 1); });
    EXPECT_EQ("HTTP/1.1 404 Not Found", got.substr(0, got.find("\r\n")));
    trickle("GET / HTTP/1.1\r\n");
    ns_clock_offset += 2000;
    quiet(fd, "X-Line: late\r\n", &eof);
    pass();
    EXPECT_TRUE(eof || closes(fd));
    EXPECT_TRUE(logged("close: request head not whole within 10 s"));
    EXPECT_EQ(1, site_.requests);
    close(fd);
}

TEST_F(HttpTest, ClosedConnectionIgnoresFurtherBytes) {
    site_.answer = [&](http_request *r) {
        ns_http_close(r->connection);
        ns_http_respond_code(r, 200, nullptr);
    };
    const int fd = raw_client();
    exchange(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
             [](const std::string &s) { return complete(s, 1); });
    quiet(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(1, site_.requests);
    pass();
    EXPECT_TRUE(closes(fd));
    close(fd);
}

TEST_F(HttpTest, ConnectionHeaderFollowsWhatTheClientAskedFor) {
    put("a.txt", "A");
    struct Case {
        const char *request;
        const char *connection;
        bool closes;
    };
    const Case cases[] = {
        {"GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", "", false},
        {"GET /a.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "close", true},
        {"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Keep-Alive", false},
        {"GET /a.txt HTTP/1.0\r\n\r\n", "close", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const int fd = raw_client();
        const std::string got = exchange(
            fd, c.request, [](const std::string &s) { return complete(s, 1) && s.back() == 'A'; });
        EXPECT_EQ(c.connection, header(got, "Connection"));
        pass();
        bool eof = false;
        if (c.closes)
            eof = closes(fd);
        else
            quiet(fd, "", &eof);
        EXPECT_EQ(c.closes, eof);
        close(fd);
    }
}

// Names decide what a log line hides: the whole value of a header or a query key that names a
// credential, whatever its shape; every other value shows as it came (a 64-digit digest too),
// but for a live session's token, masked under any key.
TEST_F(HttpTest, LogMasksSecrets) {
    static const std::string live = "0123456789abcdef" + std::string(48, 'f');
    const std::string digest(64, 'a');
    ns_http_on_session_token = [](const char *s, size_t n) { return std::string(s, n) == live; };
    site_.answer = [](http_request *r) {
        kv_list h;
        kv_init(&h, 2);
        ns_http_set_cookie(&h, "token", "0123456789abcdefghij0123456789", 60);
        ns_http_respond_code(r, 200, &h);
        kv_free(&h);
    };
    const int fd = raw_client();
    exchange(
        fd,
        "GET "
        "http://alice:pass-word-secret-9@h/"
        "p?a=1&quor_apikey=KEY1234567890abcdefXYZ&b=2&password=pw1-secret&User%5FPwd=pw2-secret&"
        "cfg/Pass=pw3-secret&passenger=shown&pass&bypass=valve-3-open&t=" +
            live + "&d=" + digest +
            " HTTP/1.1\r\nHost: h\r\nCookie: token=COOKIEcookie-secret-VALUE\r\n"
            "Authorization: Basic QUTHauth-secret-valuePUkQ=\r\n"
            "Proxy-Authorization: Basic proxy-secret-value\r\n"
            "X-Api-Key: header-apikey-secret-value\r\nX-Compass: north-77\r\n\r\n",
        [](const std::string &s) { return complete(s, 1); });
    close(fd);
    ns_http_on_session_token = nullptr;
    std::string all;
    for (const auto &l : site_.log) all += l + "\n";
    for (const char *secret : {"pass-word-secret", "KEY1234567890abcdef", "cookie-secret", "VALUE",
                               "auth-secret", "PUkQ=", "proxy-secret", "apikey-secret",
                               "abcdefghij", "pw1-secret", "pw2-secret", "pw3-secret", "value\n"})
        EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, all.find(live)) << "the live token";
    // A password or an API key has no shape to mask it by: none of it is shown.
    EXPECT_NE(std::string::npos, all.find("   - password: ***\n"));
    EXPECT_EQ(std::string::npos, all.find("KEY123")) << "the API key's head";
    // The query as it came, so that its separators stay unambiguous.
    EXPECT_NE(
        std::string::npos,
        all.find("   - query: ?a=1&quor_apikey=***&b=2&password=***&User%5FPwd=***&"
                 "cfg/Pass=***&passenger=shown&pass&bypass=valve-3-open&t=012345...ffffff&d=" +
                 digest + "\n"));
    for (const char *header :
         {"Cookie", "Authorization", "Proxy-Authorization", "X-Api-Key", "Set-Cookie"})
        EXPECT_NE(std::string::npos, all.find(std::string("   - ") + header + ": ***\n")) << header;
    EXPECT_NE(std::string::npos, all.find("   - X-Compass: north-77\n"));
    EXPECT_NE(std::string::npos, all.find("   - username: alice"));
}

TEST_F(HttpTest, DownloadNameIsQuotedAndCannotSplitTheHeader) {
    put("a.txt", "A");
    const int fd = raw_client();
    const std::string got = exchange(
        fd,
        "GET /a.txt?download=x%22y%5C%5Cz%0d%0aSet-Cookie:%20evil%5C HTTP/1.1\r\nHost: h\r\n\r\n",
        [](const std::string &s) { return complete(s, 1) && s.back() == 'A'; });
    close(fd);
    // Inside the quoted string a backslash escapes the next character, so the name's own
    // backslashes are escaped too: the last one would otherwise escape the closing quote.
    EXPECT_EQ("attachment; filename=\"x\\\"y\\\\\\\\zSet-Cookie: evil\\\\\"",
              header(got, "Content-disposition"));
    EXPECT_EQ(std::string::npos, got.find("\r\nSet-Cookie"));
}

TEST_F(HttpTest, WritersFormLinesExactly) {
    site_.answer = [](http_request *r) {
        ns_http_conn *c = r->connection;
        kv_list h;
        kv_init(&h, 4);
        ns_http_set_header_str(&h, "A", "1");
        ns_http_set_header_str(&h, "Skipped", nullptr);
        ns_http_set_header_str(&h, "Split", "x\r\nInjected: y");
        ns_http_push_method(c, HTTP_POST, "/t?q=1", 1, 0);
        ns_http_push_headers(c, &h);
        ns_http_push_header_int(c, "N", -5);
        ns_http_push_header_str(c, nullptr, "v");
        kv_free(&h);
        copy_headers_to_request(r, nullptr);
        kv_list extra;
        kv_init(&extra, 2);
        kv_push(&extra, "Host", "other", 0);
        kv_push(&extra, "X-New", "n", 0);
        copy_headers_to_request(r, &extra);
        kv_free(&extra);
        EXPECT_STREQ("other", ns_http_get_header_str(&r->headers, "Host"));
        EXPECT_STREQ("n", ns_http_get_header_str(&r->headers, "x-new"));
        ns_http_respond_ex(r, 200, nullptr, nullptr, 0, 1);
    };
    const std::string got = ask("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(0u, got.find("POST /t?q=1 HTTP/1.0\r\nA: 1\r\nSplit: xInjected: y\r\n\r\nN: -5\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
        << got;
}

TEST_F(HttpTest, HooksRunAroundEveryRequestAndAnswer) {
    static int requests = 0, responses = 0;
    requests = responses = 0;
    ns_http_on_request = [](ns_http_conn *, http_request *) { requests++; };
    ns_http_on_response = [](ns_http_conn *, http_request *) { responses++; };
    const int fd = raw_client();
    exchange(fd, "GET /missing HTTP/1.1\r\nHost: h\r\n\r\nGET /missing HTTP/1.1\r\nHost: h\r\n\r\n",
             [](const std::string &s) { return answers(s) == 2; });
    close(fd);
    EXPECT_EQ(2, requests);
    EXPECT_EQ(2, responses);
}

// The record accepted last that is still open, or null.
ns_connection *last_accepted() {
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
        if ((c->flags & NS_F_INCOMING) && !(c->flags & NS_F_CLOSED)) return c;
    return nullptr;
}

// Sum of the bytes an HTTP link's queue holds in its memory chunks.
uint64_t queued_bytes(const ns_http_conn *hc) {
    uint64_t n = 0;
    for (const http_out_chunk *k = hc->out; k != nullptr; k = k->next)
        if (k->fd < 0 && k->shared == nullptr) n += k->buf.length - k->buf.pos;
    return n;
}

// An answer queued piece by piece meets its link's bound as one queued whole would: the memory
// the link already holds counts, the piece that would pass the bound is refused and not queued,
// nor is any piece after it, and the pass closes the link.
TEST_F(HttpTest, AnAnswerQueuedPieceByPieceMeetsItsLinksBound) {
    struct Case {
        const char *name;
        uint32_t piece;
        int pieces;
        bool refused;
    };
    constexpr uint32_t kBound = 1u << 20;
    const Case cases[] = {
        {"pieces within the bound", 64u << 10, 8, false},
        {"pieces past the bound", 64u << 10, 32, true},
        {"one piece past the bound", kBound + 1, 1, true},
    };
    const uint32_t saved = ns_param_max_unsent;
    ns_param_max_unsent = kBound;
    const std::string piece(kBound + 1, 'p');
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint32_t> taken;
        uint64_t queued = 0, memory = 0;
        site_.answer = [&](http_request *r) {
            ns_http_conn *hc = r->connection;
            ns_connection *c = hc->connection;
            // The pieces are queued in one turn, none of them sent yet.
            for (int i = 0; i < k.pieces; i++)
                taken.push_back(ns_http_push_data(hc, piece.data(), k.piece));
            queued = queued_bytes(hc);
            memory = c->memory;
            ns_http_respond_code(r, 200, nullptr);
        };
        const int fd = raw_client();
        send_all(fd, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(serve_until([&] { return !taken.empty(); }));
        const auto first_refused = std::find(taken.begin(), taken.end(), 0u);
        EXPECT_EQ(k.refused, first_refused != taken.end());
        EXPECT_TRUE(std::all_of(first_refused, taken.end(), [](uint32_t n) { return n == 0; }));
        EXPECT_TRUE(
            std::all_of(taken.begin(), first_refused, [&](uint32_t n) { return n == k.piece; }));
        EXPECT_LE(memory, kBound);
        EXPECT_LE(queued, kBound);
        if (k.refused) {
            EXPECT_TRUE(closes(fd));
        }
        close(fd);
    }
    site_.answer = nullptr;
    ns_param_max_unsent = saved;
}

// A request's body is held once, as the record's memory, and only where its route reads it: the
// bytes the parser has passed leave the read buffer, and a route that reads no body has it
// dropped as it comes. A kept body is bounded by the bound of all records like any memory.
TEST_F(HttpTest, ABodyIsHeldOnceAndOnlyWhereItsRouteReadsIt) {
    struct Case {
        const char *name;
        bool wanted;
        uint64_t total;        // ns_param_max_unsent_total
        uint64_t least, most;  // the link's memory with half the body received
        bool answered;
    };
    constexpr size_t kBody = 4u << 20, kHalf = kBody / 2;
    // The head's read block and a read step.
    constexpr uint64_t kSlack = 256u << 10;
    const Case cases[] = {
        {"a route that reads the body", true, 256u << 20, kHalf, kHalf + kSlack, true},
        {"a route that reads none", false, 256u << 20, 0, kSlack, true},
        {"a body past the bound of all", true, 1u << 20, 0, 1u << 20, false},
    };
    const uint64_t saved_total = ns_param_max_unsent_total;
    std::string body(kBody, 'b');
    for (size_t i = 0; i < kBody; i += 4096) body[i] = char('a' + i / 4096 % 26);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ns_param_max_unsent_total = k.total;
        ns_http_on_body_wanted = k.wanted ? nullptr : wants_no_body;
        std::string seen = "<none>";
        site_.answer = [&](http_request *r) {
            seen = r->body != nullptr ? std::string(r->body, r->body_length) : "<none>";
            ns_http_respond_code(r, 200, nullptr);
        };
        const int fd = raw_client();
        ns_connection *c = nullptr;
        ASSERT_TRUE(serve_until([&] { return (c = last_accepted()) != nullptr; }));
        const uint32_t id = c->id;
        const std::string head =
            "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
        const uint64_t received = ns_stat_received;
        // The link's memory at its largest while the first half comes, until it ends.
        uint64_t memory = 0;
        const auto feed = [&](const std::string &bytes) {
            size_t at = 0;
            return serve_until([&] {
                if (ns_get_connection(id) == nullptr || c->pending_error != 0) return true;
                memory = std::max(memory, c->memory);
                const ssize_t n =
                    send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) at += size_t(n);
                return at == bytes.size() && ns_stat_received - received >= head.size() + kHalf;
            });
        };
        ASSERT_TRUE(feed(head + body.substr(0, kHalf)));
        EXPECT_GE(memory, k.least);
        EXPECT_LE(memory, k.most);
        if (!k.answered) {
            EXPECT_TRUE(closes(fd));
            close(fd);
            continue;
        }
        size_t at = kHalf;
        std::string got;
        ASSERT_TRUE(serve_until([&] {
            const ssize_t n =
                send(fd, body.data() + at, body.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) at += size_t(n);
            got += nstest::drain(fd);
            return complete(got, 1);
        }));
        EXPECT_NE(std::string::npos, got.find("HTTP/1.1 200"));
        EXPECT_TRUE(k.wanted ? seen == body : seen == "<none>");
        close(fd);
    }
    ns_http_on_body_wanted = nullptr;
    site_.answer = nullptr;
    ns_param_max_unsent_total = saved_total;
}

}  // namespace

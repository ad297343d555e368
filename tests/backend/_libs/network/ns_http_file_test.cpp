// Static files through real clients: keep-alive, HEAD, byte ranges, validators and 304, gzip
// copies made without a shell, the memory cache, index files and large files.
#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ns_http.h"
#include "ns_http_fixture.h"

namespace {

using httptest::header;
using httptest::HttpTest;

// Headers and body of a curl run with -D - (headers first).
struct Answer {
    std::string head, body;
};
Answer split(const std::string &out) {
    // curl prints the heads of every answer before the body; the last blank line ends them.
    const size_t p = out.rfind("\r\n\r\n");
    if (p == std::string::npos) return {out, ""};
    return {out.substr(0, p + 4), out.substr(p + 4)};
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str()); d != nullptr) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Moves a file's modification time into the past, so that copies made now count as newer.
void age(const std::string &path) {
    utimbuf t{1600000000, 1600000000};
    utime(path.c_str(), &t);
}

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST_F(HttpTest, KeptAliveConnectionServesSeveralFiles) {
    put("a.txt", "AAA");
    put("b.txt", "BB");
    const auto r = curl({"-w", " %{num_connects}", url("/a.txt"), url("/b.txt")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("AAA 1BB 0", r.out);
}

TEST_F(HttpTest, HeadGetsEveryHeaderAndNoBody) {
    put("a.txt", "12345");
    const auto r = curl({"-I", "-w", "%{size_download}", url("/a.txt")});
    EXPECT_NE(std::string::npos, r.out.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ("5", header(r.out, "Content-Length"));
    EXPECT_EQ("text/plain; charset=UTF-8", header(r.out, "Content-Type"));
    EXPECT_EQ("bytes", header(r.out, "Accept-Ranges"));
    EXPECT_EQ("private, max-age=600", header(r.out, "Cache-Control"));
    EXPECT_EQ("/", header(r.out, "Service-Worker-Allowed"));
    EXPECT_FALSE(header(r.out, "Etag").empty());
    EXPECT_EQ('0', r.out.back());
}

TEST_F(HttpTest, RangesRunToTheEndOfTheFile) {
    const std::string data = pattern(1000);
    put("r.bin", data);
    struct Case {
        const char *range;
        const char *code;
        const char *content_range;
        size_t from;
    };
    const Case cases[] = {
        {"100-199", "206", "bytes 100-999/1000", 100},
        {"999-", "206", "bytes 999-999/1000", 999},
        {"0-", "200", "", 0},
        {"1000-", "416", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        const auto r = curl({"-D", "-", "-r", c.range, url("/r.bin")});
        const Answer a = split(r.out);
        EXPECT_EQ(std::string("HTTP/1.1 ") + c.code, a.head.substr(0, 12));
        EXPECT_EQ(c.content_range, header(a.head, "Content-Range"));
        if (c.code[0] == '2') {
            EXPECT_EQ(data.substr(c.from), a.body);
            EXPECT_EQ(std::to_string(1000 - c.from), header(a.head, "Content-Length"));
        }
    }
}

TEST_F(HttpTest, ValidatorsGiveNotModified) {
    put("v.css", "body{}");
    const Answer first = split(curl({"-D", "-", url("/v.css")}).out);
    const std::string etag = header(first.head, "Etag");
    const std::string modified = header(first.head, "Last-Modified");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ("text/css", header(first.head, "Content-Type"));
    struct Case {
        std::vector<std::string> args;
        const char *code;
    };
    const Case cases[] = {
        {{"-H", "If-None-Match: " + etag}, "304"},
        {{"-z", modified}, "304"},  // curl writes If-Modified-Since in the same date form
        {{"-H", "If-None-Match: 1" + etag}, "200"},
        {{"-H", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}, "200"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        for (const char *a : {"-D", "-", "-w", "%{http_code}"}) args.push_back(a);
        args.push_back(url("/v.css"));
        const auto r = curl(args);
        EXPECT_EQ(c.code, r.out.substr(r.out.size() - 3));
        if (std::string(c.code) == "304") {
            EXPECT_FALSE(header(r.out, "Date").empty());
            EXPECT_EQ(std::string::npos, r.out.find("body{}"));
        }
    }
}

TEST_F(HttpTest, RestartChangesTheValidators) {
    put("v.txt", "x");
    const std::string before = header(curl({"-I", url("/v.txt")}).out, "Etag");
    ns_http_free();
    ASSERT_EQ(0, ns_http_init());
    listen();
    ASSERT_NE(0, port_);
    const std::string after = header(curl({"-I", url("/v.txt")}).out, "Etag");
    ASSERT_FALSE(before.empty());
    EXPECT_NE(before, after);
}

TEST_F(HttpTest, GzipCopyOfANameWithSpacesAndQuotes) {
    const std::string name = "my \"app\" file.js";
    const std::string data = "function f() { return '" + std::string(2000, 'z') + "'; }\n";
    put(name, data);
    age(root_ + "/" + name);
    const std::string target = url("/my%20%22app%22%20file.js");
    const Answer first = split(curl({"--compressed", "-D", "-", target}).out);
    EXPECT_EQ("", header(first.head, "Content-Encoding"));
    EXPECT_EQ("", header(first.head, "Accept-Ranges"));
    EXPECT_EQ(data, first.body);
    const std::vector<std::string> cached = files_in(cache_);
    ASSERT_EQ(1u, cached.size());
    EXPECT_EQ(43u, cached[0].size());  // 40 hex digits of the path's SHA-1 and ".gz"

    const Answer second = split(curl({"--compressed", "-D", "-", target}).out);
    EXPECT_EQ("gzip", header(second.head, "Content-Encoding"));
    EXPECT_EQ("bytes", header(second.head, "Accept-Ranges"));
    EXPECT_EQ("application/x-javascript", header(second.head, "Content-Type"));
    EXPECT_LT(std::stoul(header(second.head, "Content-Length")), data.size());
    EXPECT_EQ(data, second.body);
}

TEST_F(HttpTest, FailedGzipLeavesNoCopyAndServesPlain) {
    // A gzip that writes some bytes and fails stands first in PATH.
    const std::string bin = dir_.file("bin");
    mkdir(bin.c_str(), 0700);
    dir_.write_file("bin/gzip", "#!/bin/sh\necho partial\nexit 1\n");
    chmod((bin + "/gzip").c_str(), 0700);
    const std::string old_path = getenv("PATH");
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    put("app.js", "var a = 1;");
    age(root_ + "/app.js");
    for (int i = 0; i < 2; i++) {
        const std::string got =
            ask("GET /app.js HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
        EXPECT_EQ("", header(got, "Content-Encoding"));
        EXPECT_EQ("10", header(got, "Content-Length"));
    }
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(files_in(cache_).empty());
    EXPECT_TRUE(logged("gzip failed for"));
}

TEST_F(HttpTest, ExtensionsCompareExactly) {
    put("x.JS", "var a;");
    put("y.unknown", "?");
    const std::string got = ask("GET /x.JS HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ("application/octet-stream", header(got, "Content-Type"));
    EXPECT_TRUE(files_in(cache_).empty());
    struct Case {
        const char *ext, *type;
    };
    const Case cases[] = {
        {"html", "text/html; charset=UTF-8"}, {"jpeg", "image/jpeg"},
        {"log", "text/plain; charset=UTF-8"}, {"map", "text/html; charset=windows-1251"},
        {"HTML", "application/octet-stream"}, {"", "application/octet-stream"}};
    for (const auto &c : cases) EXPECT_STREQ(c.type, ns_http_get_mime_type(c.ext)) << c.ext;
    EXPECT_STREQ("application/octet-stream", ns_http_get_mime_type(nullptr));
}

TEST_F(HttpTest, MemoryCacheTakesFilesUntilItsLimitAndNoticesChanges) {
    ns_http_param_memcache = 100;
    put("m.txt", "cached");
    put("big.txt", std::string(200, 'b'));
    put("empty.txt", "");
    EXPECT_EQ("cached", curl({url("/m.txt")}).out);
    EXPECT_TRUE(logged("   add to memcache: "));
    EXPECT_EQ(6u, ns_http_stat_memcache_size);
    EXPECT_EQ("cached", curl({url("/m.txt")}).out);
    EXPECT_TRUE(logged("   use from memcache: "));
    // A new file time replaces the entry, once the stat of the old one is a second old.
    put("m.txt", "changed!");
    utimbuf t{1700000000, 1700000000};
    utime((root_ + "/m.txt").c_str(), &t);
    ns_clock_offset += 1000;
    EXPECT_EQ("changed!", curl({url("/m.txt")}).out);
    EXPECT_EQ(8u, ns_http_stat_memcache_size);
    EXPECT_EQ("d!", curl({"-r", "6-", url("/m.txt")}).out);

    EXPECT_EQ(std::string(200, 'b'), curl({url("/big.txt")}).out);
    EXPECT_TRUE(logged("   memcache is full: 8 bytes of 100 available"));
    const auto r = curl({"-w", "%{http_code}", url("/empty.txt")});
    EXPECT_EQ("200", r.out);
}

TEST_F(HttpTest, FoldersServeTheirIndexAndTheIndexFolderIsTheFallback) {
    put("index.html", "root index");
    put("sub/index.html", "sub index");
    put("ui/only.txt", "from ui");
    put("ui/index.html", "ui index");
    EXPECT_EQ("root index", curl({url("/")}).out);
    EXPECT_EQ("sub index", curl({url("/sub/")}).out);
    EXPECT_EQ("sub index", curl({url("/sub")}).out);
    EXPECT_EQ("404", curl({"-o", "/dev/null", "-w", "%{http_code}", url("/only.txt")}).out);
    ns_http_param_index_dir = "ui";
    EXPECT_EQ("from ui", curl({url("/only.txt")}).out);
    EXPECT_EQ("ui index", curl({url("/")}).out);
    EXPECT_EQ("sub index", curl({url("/sub/")}).out);
    EXPECT_TRUE(logged("200 | GET "));
}

TEST_F(HttpTest, LargeFileStreamsWhole) {
    const std::string data = pattern(3 << 20);
    put("big.bin", data);
    const auto r = curl({url("/big.bin")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(data.size(), r.out.size());
    EXPECT_TRUE(data == r.out);
}

}  // namespace

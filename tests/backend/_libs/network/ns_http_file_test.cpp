// Static files through real clients: keep-alive, HEAD, byte ranges, validators and 304, gzip
// copies made without a shell, the memory cache, index files and large files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "loopback.h"
#include "ns_http.h"
#include "ns_http_fixture.h"

namespace {

using httptest::cut_answers;
using httptest::Framed;
using httptest::header;
using httptest::holds_answers;
using httptest::HttpTest;
using httptest::pattern;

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

// Sets a file's modification time to the second and nanosecond given.
void set_mtime(const std::string &path, time_t sec, long nsec) {
    const timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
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
    const std::string target = url("/my%20%22app%22%20file.js");
    const Answer first = split(curl({"--compressed", "-D", "-", target}).out);
    EXPECT_EQ("", header(first.head, "Content-Encoding"));
    EXPECT_EQ("", header(first.head, "Accept-Ranges"));
    EXPECT_EQ(data, first.body);
    ASSERT_TRUE(serve_until([] { return ns_http_gzip_making() == 0; }));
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

// A gzip copy removed from the cache folder while the server runs is not served from what was
// known of it: the file goes out plain and whole while its copy is made again, then as the copy.
TEST_F(HttpTest, AGzipCopyRemovedFromTheCacheIsMadeAgain) {
    const std::string data = "var v = '" + std::string(3000, 'v') + "';\n";
    put("v.js", data);
    const auto get = [&] { return split(curl({"--compressed", "-D", "-", url("/v.js")}).out); };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first copy" : "copy made again");
        const Answer plain = get();
        EXPECT_EQ("", header(plain.head, "Content-Encoding"));
        EXPECT_TRUE(plain.body == data);
        ASSERT_TRUE(serve_until([] { return ns_http_gzip_making() == 0; }));
        const Answer copy = get();
        EXPECT_EQ("gzip", header(copy.head, "Content-Encoding"));
        EXPECT_TRUE(copy.body == data);
        const std::vector<std::string> cached = files_in(cache_);
        ASSERT_EQ(1u, cached.size());
        ASSERT_EQ(0, unlink((cache_ + "/" + cached[0]).c_str()));
    }
}

// The directory of PATH that holds program, or "".
std::string found_in_path(const std::string &program) {
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find(':', at), path.size());
        const std::string dir = path.substr(at, end - at);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return dir;
        at = end + 1;
    }
    return "";
}

// A gzip copy is made beside the loop, once for each version of its file whatever the file's
// time says: a file dated a day ahead (a clock set back, a file from another machine) is gzipped
// once, goes out plain and whole while its copy is made (another request is answered meanwhile),
// and as its copy after; a change that keeps its size and moves its time by nanoseconds only is
// a new version, copied anew. A gzip that fails leaves no copy and is not run again for the same
// version. The gzip found first in PATH counts its runs and waits at a gate the test opens.
TEST_F(HttpTest, AFileDatedAheadIsGzippedOnceAndServedPlainWhileItsCopyIsMade) {
    struct Case {
        const char *what;
        bool works;
    };
    const Case cases[] = {{"gzip works", true}, {"gzip fails", false}};
    const std::string real = found_in_path("gzip");
    ASSERT_FALSE(real.empty());
    const std::string bin = dir_.file("bin");
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    struct Restore {
        std::string path = getenv("PATH");
        ~Restore() { setenv("PATH", path.c_str(), 1); }
    } restore;
    setenv("PATH", (bin + ":" + restore.path).c_str(), 1);
    const time_t ahead = time(nullptr) + 86400;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string runs = "runs" + std::to_string(n), gate = "gate" + std::to_string(n);
        const std::string name = "ahead" + std::to_string(n++) + ".js";
        // The gate's wait is bounded, so that a loop that waits for gzip is not held for ever.
        dir_.write_file("bin/gzip", "#!/bin/sh\necho run >> '" + dir_.file(runs) +
                                        "'\ni=0\nwhile [ ! -e '" + dir_.file(gate) +
                                        "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n" +
                                        (c.works ? "exec '" + real + "/gzip' \"$@\"\n"
                                                 : std::string("echo partial\nexit 1\n")));
        ASSERT_EQ(0, chmod((bin + "/gzip").c_str(), 0700));
        const auto ran = [&] {
            const std::string text = dir_.read_file(runs);
            return int(std::count(text.begin(), text.end(), '\n'));
        };
        const auto get = [&] {
            return split(curl({"--compressed", "-D", "-", url("/" + name)}).out);
        };
        const auto plain_and_whole = [&](const Answer &a, const std::string &body) {
            EXPECT_EQ("", header(a.head, "Content-Encoding"));
            EXPECT_EQ("", header(a.head, "Accept-Ranges"));
            EXPECT_TRUE(a.body == body);
        };
        const std::string before = "var v = '" + std::string(3000, '1') + "';\n";
        const std::string after = "var v = '" + std::string(3000, '2') + "';\n";
        put(name, before);
        set_mtime(root_ + "/" + name, ahead, 500);

        plain_and_whole(get(), before);
        ASSERT_TRUE(serve_until([&] { return ran() == 1; }));
        plain_and_whole(get(), before);
        EXPECT_EQ(1u, ns_http_gzip_making());
        dir_.write_file(gate, "");
        ASSERT_TRUE(serve_until([] { return ns_http_gzip_making() == 0; }));
        for (int i = 0; i < 3; i++) {
            const Answer a = get();
            EXPECT_EQ(c.works ? "gzip" : "", header(a.head, "Content-Encoding"));
            EXPECT_TRUE(a.body == before);
        }
        EXPECT_EQ(1, ran());
        EXPECT_EQ(c.works ? 1u : 0u, files_in(cache_).size());
        EXPECT_EQ(!c.works, logged("gzip failed for " + root_ + "/" + name));

        put(name, after);
        set_mtime(root_ + "/" + name, ahead, 501);
        plain_and_whole(get(), after);
        ASSERT_TRUE(serve_until([] { return ns_http_gzip_making() == 0; }));
        const Answer a = get();
        EXPECT_EQ(c.works ? "gzip" : "", header(a.head, "Content-Encoding"));
        EXPECT_TRUE(a.body == after);
        EXPECT_EQ(2, ran());
        for (const std::string &f : files_in(cache_)) unlink((cache_ + "/" + f).c_str());
    }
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
    // A new file time replaces the entry.
    put("m.txt", "changed!");
    utimbuf t{1700000000, 1700000000};
    utime((root_ + "/m.txt").c_str(), &t);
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

// Pipelined requests of one read share one look at the disk, and no later read is answered
// from it: a file put at the root, which wins over the index folder, is served from the next
// read on, on the same kept-alive connection as on a new one, and one removed is missed.
TEST_F(HttpTest, PipelinedRequestsSeeTheRootAsItIsAtTheirRead) {
    ns_http_param_memcache = 1 << 20;
    ns_http_param_index_dir = "ui";
    put("ui/p.txt", "from ui");
    const std::string get = "GET /p.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    const auto bodies = [](const std::string &got, const std::string &body) {
        int n = 0;
        for (size_t at = got.find(body); at != std::string::npos; at = got.find(body, at + 1)) n++;
        return n;
    };
    const int fd = raw_client();
    // Every body starts with "from ".
    const auto served = [&](int n) {
        return [&bodies, n](const std::string &s) { return bodies(s, "from ") == n; };
    };
    std::string got = exchange(fd, get + get + get, served(3));
    EXPECT_EQ(3, bodies(got, "from ui"));
    put("p.txt", "from root");
    got = exchange(fd, get + get, served(2));
    EXPECT_EQ(2, bodies(got, "from root")) << got;
    ASSERT_EQ(0, unlink((root_ + "/p.txt").c_str()));
    got = exchange(fd, get + get, served(2));
    EXPECT_EQ(2, bodies(got, "from ui")) << got;
    close(fd);
    EXPECT_EQ("from ui", curl({url("/p.txt")}).out);
}

// Where a path was found is remembered, and what changes on disk is served from the next request
// on: each case asks for a path under a root of its own ("www" in a folder of the case's, index
// folder "ui") on a kept-alive connection, changes the disk, and asks again on that connection
// and on a new one, with the memory cache off and on. The changes reach the file, a folder on its
// way, the index folder, the root and the folders above it, and places outside the root that
// links lead to.
TEST_F(HttpTest, WhatChangesOnDiskIsServedFromTheNextRequest) {
    ns_http_param_index_dir = "ui";
    std::string site, root;  // the case's folder, and the root in it
    const std::string away = dir_.file("away");
    const auto write = [](const std::string &path, const std::string &bytes) {
        for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
            mkdir(path.substr(0, p).c_str(), 0700);
        // Written in place: the file keeps its inode, as an editor that saves in place keeps it.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(ssize_t(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
        close(fd);
    };
    const auto at = [&root](const std::string &rel) { return root + "/" + rel; };
    const auto put_at = [&](const std::string &rel, const std::string &bytes) {
        write(at(rel), bytes);
    };
    const auto remove = [&](const std::string &rel) { ASSERT_EQ(0, unlink(at(rel).c_str())); };
    const auto move = [&](const std::string &from, const std::string &to) {
        ASSERT_EQ(0, rename(at(from).c_str(), at(to).c_str())) << from;
    };
    const auto link_to = [&](const std::string &target, const std::string &rel) {
        ASSERT_EQ(0, symlink(target.c_str(), at(rel).c_str())) << rel;
    };
    struct Case {
        const char *what;
        const char *path;
        std::function<void()> before, change;
        const char *first, *then;  // the bodies served, "404" for none
    };
    const Case cases[] = {
        {"a file of the index folder rewritten", "/a.txt", [&] { put_at("ui/a.txt", "one"); },
         [&] { put_at("ui/a.txt", "two"); }, "one", "two"},
        {"a file of the root rewritten", "/a.txt", [&] { put_at("a.txt", "one"); },
         [&] { put_at("a.txt", "two, longer"); }, "one", "two, longer"},
        {"a file put in the root over the index folder's", "/a.txt",
         [&] { put_at("ui/a.txt", "ui"); }, [&] { put_at("a.txt", "root"); }, "ui", "root"},
        {"a folder made in the root over the index folder's", "/s/a.txt",
         [&] { put_at("ui/s/a.txt", "ui"); }, [&] { put_at("s/a.txt", "root"); }, "ui", "root"},
        {"a file of the root removed over the index folder's", "/a.txt",
         [&] {
             put_at("a.txt", "root");
             put_at("ui/a.txt", "ui");
         },
         [&] { remove("a.txt"); }, "root", "ui"},
        {"a file of the index folder removed", "/a.txt", [&] { put_at("ui/a.txt", "ui"); },
         [&] { remove("ui/a.txt"); }, "ui", "404"},
        {"a file made in the index folder", "/a.txt", [&] { put_at("ui/b.txt", "other"); },
         [&] { put_at("ui/a.txt", "new"); }, "404", "new"},
        {"a file replaced by another moved over it", "/a.txt", [&] { put_at("ui/a.txt", "old"); },
         [&] {
             put_at("ui/a.tmp", "new");
             move("ui/a.tmp", "ui/a.txt");
         },
         "old", "new"},
        {"a folder's index file rewritten", "/sub/", [&] { put_at("ui/sub/index.html", "one"); },
         [&] { put_at("ui/sub/index.html", "two"); }, "one", "two"},
        {"the index folder replaced", "/a.txt", [&] { put_at("ui/a.txt", "old"); },
         [&] {
             move("ui", "ui.old");
             put_at("ui/a.txt", "new");
         },
         "old", "new"},
        {"the root replaced", "/a.txt", [&] { put_at("ui/a.txt", "old"); },
         [&] {
             ASSERT_EQ(0, rename(root.c_str(), (root + ".old").c_str()));
             put_at("ui/a.txt", "new");
         },
         "old", "new"},
        {"the folder that holds the root replaced", "/a.txt", [&] { put_at("ui/a.txt", "old"); },
         [&] {
             ASSERT_EQ(0, rename(site.c_str(), (site + ".old").c_str()));
             put_at("ui/a.txt", "new");
         },
         "old", "new"},
        {"the root a link pointed elsewhere", "/a.txt",
         [&] {
             write(site + "/one/ui/a.txt", "one");
             write(site + "/two/ui/a.txt", "two");
             ASSERT_EQ(0, rmdir(root.c_str()));
             ASSERT_EQ(0, symlink("one", root.c_str()));
         },
         [&] {
             ASSERT_EQ(0, symlink("two", (site + "/www.new").c_str()));
             ASSERT_EQ(0, rename((site + "/www.new").c_str(), root.c_str()));
         },
         "one", "two"},
        {"a link on the way pointed elsewhere", "/lib/a.txt",
         [&] {
             put_at("one/a.txt", "one");
             put_at("two/a.txt", "two");
             link_to("one", "lib");
         },
         [&] {
             link_to("two", "lib.new");
             move("lib.new", "lib");
         },
         "one", "two"},
        {"a file rewritten in a folder outside that a link leads to", "/ext/a.txt",
         [&] {
             write(away + "/ext/a.txt", "one");
             link_to(away + "/ext", "ext");
         },
         [&] { write(away + "/ext/a.txt", "two"); }, "one", "two"},
        {"a file rewritten through another hard link", "/a.txt",
         [&] {
             write(away + "/hard.txt", "one");
             mkdir(at("ui").c_str(), 0700);
             ASSERT_EQ(0, ::link((away + "/hard.txt").c_str(), at("ui/a.txt").c_str()));
         },
         [&] { write(away + "/hard.txt", "two"); }, "one", "two"},
    };
    // What a GET of path answers on the kept-alive connection *fd (made when -1): the body, or
    // the status when it is not 200.
    const auto served = [this](int *fd, const std::string &path) -> std::string {
        if (*fd < 0) *fd = raw_client();
        std::string got =
            exchange(*fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n", holds_answers(1));
        const std::vector<Framed> a = cut_answers(&got);
        if (a.size() != 1u) return "no answer";
        const std::string status = a[0].head.substr(9, 3);
        return status == "200" ? a[0].body : status;
    };
    int n = 0;
    for (const uint32_t memcache : {0u, 1u << 20})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (memcache != 0 ? ", cached" : ", from disk"));
            ns_http_param_memcache = memcache;
            site = dir_.file("site" + std::to_string(n++));
            root = site + "/www";
            ASSERT_EQ(0, mkdir(site.c_str(), 0700));
            ASSERT_EQ(0, mkdir(root.c_str(), 0700));
            ns_http_param_root_dir = root.c_str();
            c.before();
            int fd = -1;
            EXPECT_EQ(c.first, served(&fd, c.path));
            // The answer is remembered: asked again, it is the same.
            EXPECT_EQ(c.first, served(&fd, c.path));
            c.change();
            EXPECT_EQ(c.then, served(&fd, c.path));
            close(fd);
            fd = -1;
            EXPECT_EQ(c.then, served(&fd, c.path));
            close(fd);
        }
}

TEST_F(HttpTest, LargeFileStreamsWhole) {
    const std::string data = pattern(3 << 20);
    put("big.bin", data);
    const auto r = curl({url("/big.bin")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(data.size(), r.out.size());
    EXPECT_TRUE(data == r.out);
}

// A file rewritten within the second of its last answer: the next answer on the same kept-alive
// connection carries the new bytes with their own length, and the answer behind it still starts
// where the framing says.
TEST_F(HttpTest, RewrittenFileIsAnsweredWholeFromOneSource) {
    struct Case {
        const char *what;
        std::string before, after;
    };
    const Case cases[] = {
        {"larger", "small", pattern(5000)},
        {"shorter", pattern(5000), "cut"},
        {"same size", "aaaa", "bbbb"},
    };
    put("next.txt", "next");
    int n = 0;
    // The second request comes at once, or a second later by the layer's clock: the file times
    // stay within one second either way.
    for (const int64_t later : {0, 1000})
        for (const uint32_t memcache : {0u, 1u << 20}) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.what) + (memcache != 0 ? ", cached" : ", from disk") +
                             (later != 0 ? ", a second later" : ""));
                ns_http_param_memcache = memcache;
                const std::string name = "f" + std::to_string(n++) + ".txt";
                const std::string path = root_ + "/" + name;
                put(name, c.before);
                set_mtime(path, 1700000000, 100);
                const int fd = raw_client();
                const std::string get = "GET /" + name + " HTTP/1.1\r\nHost: h\r\n\r\n";
                std::string got = exchange(fd, get, holds_answers(1));
                std::vector<Framed> a = cut_answers(&got);
                if (a.size() != 1u) {
                    ADD_FAILURE() << "no first answer";
                    close(fd);
                    continue;
                }
                EXPECT_TRUE(c.before == a[0].body);

                put(name, c.after);
                set_mtime(path, 1700000000, 200);
                ns_clock_offset += later;
                got = exchange(fd, get + "GET /next.txt HTTP/1.1\r\nHost: h\r\n\r\n",
                               holds_answers(2));
                close(fd);
                a = cut_answers(&got);
                if (a.size() != 2u) {
                    ADD_FAILURE() << a.size() << " whole answers; " << got.size() << " bytes more";
                    continue;
                }
                EXPECT_EQ(c.after.size(), a[0].body.size());
                EXPECT_TRUE(c.after == a[0].body);
                EXPECT_EQ("HTTP/1.1 200 OK", a[1].head.substr(0, 15));
                EXPECT_EQ("next", a[1].body);
                EXPECT_EQ(0u, got.size());
            }
        }
}

// A file cut short while its answer streams: the connection ends where the file did, so the
// client learns that the answer is incomplete, and the answer queued behind it never stands in
// for the missing bytes.
TEST_F(HttpTest, FileCutShortWhileStreamingEndsTheConnection) {
    // Larger than the socket buffers on both sides take, so that the answer is still streaming
    // when the file is cut.
    const size_t size = 32u << 20;
    put("big.bin", pattern(size));
    put("next.txt", "next");
    const int fd = raw_client();
    const std::string requests =
        "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\nGET /next.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(ssize_t(requests.size()), write(fd, requests.data(), requests.size()));
    // The file streams; the second request waits behind it in the read buffer.
    ASSERT_TRUE(serve_until([&] { return site_.requests == 1; }));
    ASSERT_EQ(0, truncate((root_ + "/big.bin").c_str(), 1000));

    std::string got;
    bool eof = false;
    serve_until([&] {
        got += nstest::drain(fd, &eof);
        return eof || got.find("next") != std::string::npos;
    });
    close(fd);
    const size_t head = got.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, head);
    EXPECT_EQ(std::to_string(size), header(got, "Content-Length"));
    EXPECT_TRUE(eof);
    EXPECT_LT(got.size() - head - 4, size);
    EXPECT_EQ(1, httptest::answers(got));
    EXPECT_EQ(std::string::npos, got.find("next"));
    EXPECT_EQ(1, site_.requests);
    EXPECT_TRUE(logged("file read error: the file is shorter than its answer"));
}

// Pipes, devices and folders under the root are never opened or announced as files, whether the
// path comes from the static lookup or straight from a handler.
TEST_F(HttpTest, OnlyRegularFilesAreServed) {
    put("a.txt", "A");
    ASSERT_EQ(0, mkfifo((root_ + "/pipe.txt").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", (root_ + "/zero.txt").c_str()));
    ASSERT_EQ(0, symlink((root_ + "/pipe.txt").c_str(), (root_ + "/to_pipe.txt").c_str()));
    // A folder whose index file is itself a folder.
    put("folder/index.html/x", "x");
    bool direct = false;
    site_.answer = [&](http_request *r) {
        if (direct)
            ns_http_respond_file(r, (root_ + "/" + r->uri->path).c_str(), nullptr);
        else
            ns_http_respond(r, nullptr);
    };
    struct Case {
        const char *path, *status;
    };
    const Case cases[] = {
        {"a.txt", "HTTP/1.1 200"},    {"pipe.txt", "HTTP/1.1 404"},
        {"zero.txt", "HTTP/1.1 404"}, {"to_pipe.txt", "HTTP/1.1 404"},
        {"folder", "HTTP/1.1 404"},   {"folder/index.html", "HTTP/1.1 404"},
    };
    for (const bool d : {false, true}) {
        direct = d;
        // HEAD opens nothing: the type of what the path names decides alone.
        for (const std::string method : {"GET", "HEAD"}) {
            for (const Case &c : cases) {
                SCOPED_TRACE(method + " " + c.path + (d ? ", from a handler" : ", looked up"));
                const std::string got =
                    ask(method + " /" + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
                EXPECT_EQ(c.status, got.substr(0, 12));
            }
        }
    }
}

// An answer to HEAD names the length of a body it does not carry: the next answer on the same
// connection starts right after the head.
TEST_F(HttpTest, HeadAnswerCarriesNoBodyOnAKeptAliveConnection) {
    put("a.txt", "12345");
    put("b.txt", "bb");
    struct Case {
        const char *what;
        std::string head;
        uint32_t memcache;
        const char *status, *length;
    };
    const Case cases[] = {
        {"from disk", "HEAD /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", 0, "HTTP/1.1 200", "5"},
        {"cached", "HEAD /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", 1 << 20, "HTTP/1.1 200", "5"},
        {"range", "HEAD /a.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-\r\n\r\n", 0, "HTTP/1.1 206",
         "3"},
        {"missing", "HEAD /none.txt HTTP/1.1\r\nHost: h\r\n\r\n", 0, "HTTP/1.1 404", "9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ns_http_param_memcache = c.memcache;
        const int fd = raw_client();
        const std::vector<bool> heads = {true, false};
        std::string got = exchange(fd, c.head + "GET /b.txt HTTP/1.1\r\nHost: h\r\n\r\n",
                                   holds_answers(2, heads));
        close(fd);
        const std::vector<Framed> a = cut_answers(&got, heads);
        ASSERT_EQ(2u, a.size());
        EXPECT_EQ(c.status, a[0].head.substr(0, 12));
        EXPECT_EQ(c.length, header(a[0].head, "Content-Length"));
        EXPECT_EQ("HTTP/1.1 200", a[1].head.substr(0, 12));
        EXPECT_EQ("bb", a[1].body);
        EXPECT_EQ("", got);
    }
}

}  // namespace

namespace {

// Descriptors the process holds open (the listing's own included, in every count alike).
int open_fds() {
    return int(files_in("/proc/self/fd").size());
}

// The newest open record the listeners accepted with an id from first on, or null.
ns_connection *accepted_since(uint32_t first) {
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
        if ((c->flags & NS_F_INCOMING) && !(c->flags & NS_F_CLOSED) && c->id >= first) return c;
    return nullptr;
}

// Everything a record has still to send: its write buffer, and the HTTP queue with its files.
uint64_t unsent_output(const ns_connection *c) {
    return uint64_t(c->wbuf.length - c->wbuf.pos) + c->queued + c->queued_files;
}

// A client of the site that writes and reads only when told, plain or over TLS (OpenSSL in this
// process, its handshake driven by the loop's turns).
class Client {
   public:
    Client(uint16_t port, bool tls, int rcvbuf) : fd_(test::tcp_client(port, rcvbuf)) {
        if (fd_ < 0) return;
        nstest::set_nonblocking(fd_);
        if (!tls) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_connect_state(ssl_);
    }
    ~Client() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Writes all of bytes while the loop turns; false when the patience ran out first.
    bool write_all(const std::string &bytes) {
        size_t at = 0;
        return fd_ >= 0 && HttpTest::serve_until([&] {
                   // A write that must be retried is retried with the same bytes, as TLS wants.
                   const ssize_t n =
                       ssl_ != nullptr
                           ? SSL_write(ssl_, bytes.data() + at, int(bytes.size() - at))
                           : send(fd_, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT);
                   if (n > 0) at += size_t(n);
                   return at == bytes.size();
               });
    }
    // What has arrived, without waiting.
    std::string read_some() {
        if (ssl_ == nullptr) return nstest::drain(fd_);
        std::string got;
        char buf[65536];
        for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        return got;
    }

   private:
    int fd_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
};

// The record the listener accepted since first (ns_next_id before the client connected), its
// socket's send buffer made small so that answers wait in the queue; null (and a failure) when
// none came.
ns_connection *accepted_small(uint32_t first) {
    ns_connection *c = nullptr;
    if (!HttpTest::serve_until([&] { return (c = accepted_since(first)) != nullptr; })) {
        ADD_FAILURE() << "the listener accepted nothing";
        return nullptr;
    }
    const int small = 16 * 1024;
    setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return c;
}

}  // namespace

// A client that sends many GETs in one write and reads none of the answers: the requests behind
// the first wait in the read buffer while the link's answers are unsent, so the link holds a
// file's worth beyond the read hold at most, one file open, while another client is answered at
// once. Once the client reads, every answer comes whole and in order.
TEST_F(HttpTest, PipelinedGetsWaitWhileTheLinksAnswersAreUnsent) {
    struct Case {
        const char *name;
        bool cached;  // from the memory cache, else streamed from the file
        bool tls;
    };
    const Case cases[] = {
        {"a cached file", true, false},
        {"a streamed file", false, false},
        {"a cached file over TLS", true, true},
        {"a streamed file over TLS", false, true},
    };
    // What the test sets goes back however it ends: the TLS files are texts of this test.
    struct Restore {
        uint32_t hold = ns_param_max_unsent_read;
        ~Restore() {
            ns_param_max_unsent_read = hold;
            ns_param_ssl_key_file = ns_param_ssl_cert_file = nullptr;
        }
    } restore;
    ns_param_max_unsent_read = 64u << 10;
    const size_t size = 512u << 10;
    const std::string body = pattern(size);
    put("big.bin", body);
    put("small.txt", "small");
    const std::string key = dir_.file("key.pem"), cert = dir_.file("cert.pem");
    ns_param_ssl_key_file = key.c_str();
    ns_param_ssl_cert_file = cert.c_str();
    free(ns_ssl_cert_chain_temp);
    ns_ssl_cert_chain_temp = strdup(dir_.file("chain_temp.pem").c_str());
    const uint16_t tls_port = nstest::listen_named(
        [this](uint16_t p) { return ns_http_listen(p, 1, httptest::site_handler, &site_); });
    pass();  // the first pass makes the self-signed pair
    constexpr int kGets = 40;
    std::string gets;
    for (int i = 0; i < kGets; i++) gets += "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n";

    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ns_http_param_memcache = k.cached ? 64u << 20 : 0;
        site_.requests = 0;
        const int fds = open_fds();
        const uint32_t first = ns_next_id;
        Client hog(k.tls ? tls_port : port_, k.tls, 16 * 1024);
        ns_connection *c = accepted_small(first);
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(hog.write_all(gets));
        uint64_t most = 0;
        int most_fds = 0;
        for (int i = 0; i < 300; i++) {
            ns_poll();
            most = std::max(most, unsent_output(c));
            most_fds = std::max(most_fds, open_fds() - fds);
        }
        EXPECT_LE(most, ns_param_max_unsent_read + size + 4096);
        EXPECT_LE(most_fds, 3);  // the client's socket, the accepted one and a file
        EXPECT_LT(site_.requests, kGets / 2);
        EXPECT_NE(std::string::npos,
                  ask("GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n").find("HTTP/1.1 200 OK"));

        std::string got;
        int answered = 0;
        bool whole = true;
        ASSERT_TRUE(serve_until([&] {
            got += hog.read_some();
            for (const Framed &f : cut_answers(&got)) {
                whole &= f.body == body;
                answered++;
            }
            return answered == kGets;
        }));
        EXPECT_TRUE(whole);
        EXPECT_EQ(kGets + 1, site_.requests);  // and the other client's
    }
}

// The bounds on memory count the queue: an answer built in memory that would take its link past
// its bound, or all links past theirs, closes the link. A file streamed from disk holds one piece
// in memory, whatever its size, and a cached file's answer sends the cache's own bytes: both pass.
TEST_F(HttpTest, TheBoundsOnMemoryCountTheQueue) {
    struct Case {
        const char *name;
        Source source;
        uint32_t link;   // ns_param_max_unsent
        uint64_t total;  // ns_param_max_unsent_total
        bool closed;
    };
    const Case cases[] = {
        {"a built answer past its link's bound", built, 256u << 10, 0, true},
        {"a cached answer past its link's bound", cached, 256u << 10, 0, false},
        {"a streamed answer past its link's bound", streamed, 256u << 10, 0, false},
        {"a built answer past the bound of all links", built, 0, 256u << 10, true},
        {"a cached answer past the bound of all links", cached, 0, 256u << 10, false},
        {"a streamed answer past the bound of all links", streamed, 0, 256u << 10, false},
    };
    const uint32_t saved[] = {ns_param_max_unsent, ns_param_max_unsent_read};
    const uint64_t saved_total = ns_param_max_unsent_total;
    ns_param_max_unsent_read = 0;
    const size_t size = 4u << 20;
    const std::string body = pattern(size);
    put("big.bin", body);
    // Accepted sockets take the listener's small buffer: the answer waits in the queue.
    const int small = 16 * 1024;
    setsockopt(nstest::listener_on(port_)->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        answer_from(k.source, body);
        ns_param_max_unsent = k.link;
        ns_param_max_unsent_total = k.total;
        const int fd = test::tcp_client(port_, small);
        ASSERT_GE(fd, 0);
        nstest::set_nonblocking(fd);
        send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
        if (k.closed) {
            std::string got;
            EXPECT_TRUE(closes(fd, &got));
            EXPECT_LT(got.size(), size);
        } else {
            bool eof = false;
            std::string got = exchange(fd, "", holds_answers(1), &eof);
            EXPECT_FALSE(eof);
            const std::vector<Framed> a = cut_answers(&got);
            ASSERT_EQ(1u, a.size());
            EXPECT_TRUE(a[0].body == body);
        }
        close(fd);
    }
    site_.answer = nullptr;
    ns_param_max_unsent = saved[0];
    ns_param_max_unsent_read = saved[1];
    ns_param_max_unsent_total = saved_total;
}

// A cached file changed while a slow reader still takes an answer that sends the cache's bytes:
// that entry stays, counted in the cache, until its last answer has gone, and every later version
// goes out from disk meanwhile, so that the process holds one version of the file however often
// it changes. Each client gets the version it asked for, whole; once the old answer is gone the
// next request caches the file as it is.
TEST_F(HttpTest, ACacheEntryStillSentAfterItsFileChangedCountsUntilItsLastAnswer) {
    ns_http_param_memcache = 64u << 20;
    constexpr int kVersions = 4;
    std::vector<std::string> versions;
    for (int v = 0; v <= kVersions; v++) {
        std::string bytes = pattern((1u << 20) + size_t(v) * 1000);
        bytes[0] = char('0' + v);
        versions.push_back(bytes);
    }
    const std::string path = root_ + "/doc.bin";
    put("doc.bin", versions[0]);
    set_mtime(path, 1700000000, 0);
    const uint32_t first = ns_next_id;
    Client slow(port_, false, 4096);
    ns_connection *c = accepted_small(first);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(slow.write_all("GET /doc.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(serve_until([&] {
        got += slow.read_some();
        return !got.empty();
    }));
    EXPECT_EQ(versions[0].size(), ns_http_stat_memcache_size);

    for (int v = 1; v <= kVersions; v++) {
        SCOPED_TRACE("version " + std::to_string(v));
        put("doc.bin", versions[size_t(v)]);
        set_mtime(path, 1700000000 + v, 0);
        const auto r = curl({url("/doc.bin")});
        EXPECT_EQ(0, r.status);
        EXPECT_TRUE(r.out == versions[size_t(v)]);
        EXPECT_EQ(versions[0].size(), ns_http_stat_memcache_size);
    }
    EXPECT_TRUE(logged("   memcache: an older version still goes out; "));

    std::vector<Framed> answered;
    ASSERT_TRUE(serve_until([&] {
        got += slow.read_some();
        answered = cut_answers(&got);
        return !answered.empty();
    }));
    EXPECT_TRUE(answered[0].body == versions[0]);
    // The entry's last answer has gone: the next request finds the entry stale and caches the
    // file as it is now.
    EXPECT_TRUE(curl({url("/doc.bin")}).out == versions[kVersions]);
    EXPECT_EQ(versions[kVersions].size(), ns_http_stat_memcache_size);
    EXPECT_TRUE(curl({url("/doc.bin")}).out == versions[kVersions]);
}

// A client that pipelines many GETs and reads slowly through a small window: the memory its link
// holds stays within the read hold and one answer, since a chunk that began to go out takes no
// more answers and each is freed as it goes. Answers of a cached file send the cache's bytes and
// cost the link no copy at all. Every answer arrives whole and in order.
TEST_F(HttpTest, ASlowReaderOfPipelinedAnswersHoldsAtMostTheHoldAndOneAnswer) {
    struct Case {
        const char *name;
        bool cached;    // from the memory cache, else built in memory by the handler
        uint64_t most;  // bound on the link's memory
    };
    constexpr uint32_t kHold = 64u << 10;
    constexpr size_t kSize = 512u << 10;
    // The head chunks of the answers queued behind the hold, and the read block of the requests.
    constexpr uint64_t kSlack = 256u << 10;
    // The chunk that is going out may hold up to 256 KiB while its unsent bytes are within the
    // hold, when the next answer is queued.
    constexpr uint64_t kChunk = 256u << 10;
    const Case cases[] = {
        {"a cached file", true, kSlack},
        {"an answer built in memory", false, kHold + kSize + kChunk + kSlack},
    };
    const uint32_t saved_hold = ns_param_max_unsent_read;
    ns_param_max_unsent_read = kHold;
    const std::string body = pattern(kSize);
    put("big.bin", body);
    constexpr int kGets = 30;
    std::string gets;
    for (int i = 0; i < kGets; i++) gets += "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ns_http_param_memcache = k.cached ? 64u << 20 : 0;
        site_.answer = nullptr;
        if (!k.cached)
            site_.answer = [&](http_request *r) {
                ns_http_respond_content(r, 200, body.data(), int32_t(kSize),
                                        "application/octet-stream", nullptr);
            };
        const uint32_t first = ns_next_id;
        Client slow(port_, false, 4096);
        ns_connection *c = accepted_small(first);
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(slow.write_all(gets));
        uint64_t most = 0;
        std::string got;
        int answered = 0;
        bool whole = true;
        ASSERT_TRUE(serve_until([&] {
            if (ns_connection *now = accepted_since(first); now == c)
                most = std::max(most, c->memory);
            got += slow.read_some();
            for (const Framed &f : cut_answers(&got)) {
                whole &= f.body == body;
                answered++;
            }
            return answered == kGets;
        }));
        EXPECT_TRUE(whole);
        EXPECT_LE(most, k.most);
    }
    site_.answer = nullptr;
    ns_param_max_unsent_read = saved_hold;
}

// Static files: the path of a request under the root, content types, validators and 304, byte
// ranges, the disk cache of gzip copies and the memory cache of file contents.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

#include "file.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "sha1.h"
#include "str.h"

extern char **environ;

uint8_t ns_http_param_gzip_cache_enabled = 1;
const char *ns_http_param_gzip_cache_ext = "html,htm,js,css,json,woff,ttf,svg,eot";
const char *ns_http_param_gzip_cache_dir = nullptr;
uint32_t ns_http_param_memcache = 0;
uint64_t ns_http_stat_memcache_size = 0;

namespace ns_http_detail {
uint32_t if_modified_random = 0;
str_builder *temp_str = nullptr;
}  // namespace ns_http_detail

using ns_http_detail::respond_end;
using ns_http_detail::respond_head;

namespace {

struct memcache_entry {
    char *path;  // owned
    uint32_t mtime;
    uint8_t *data;  // owned
    uint32_t size;
};

// Maps keyed by path, looked up by any text without making a string of it.
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using path_map = std::unordered_map<std::string, T, text_hash, std::equal_to<>>;

char *gzip_cache_dir = nullptr;
bool gzip_cache_dir_exists = false;
path_map<memcache_entry *> memcache;

struct mime {
    const char *ext;
    const char *type;
};

constexpr mime kMimeTypes[] = {
    {"htm", "text/html; charset=UTF-8"},
    {"html", "text/html; charset=UTF-8"},
    {"js", "application/x-javascript"},
    {"css", "text/css"},
    {"ico", "image/x-icon"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"tiff", "image/tiff"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"bmp", "image/x-ms-bmp"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=UTF-8"},
    {"log", "text/plain; charset=UTF-8"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"xml", "text/xml"},
    {"rss", "application/rss+xml"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/x-m4a"},
    {"ra", "audio/x-realaudio"},
    {"3gpp", "video/3gpp"},
    {"3gp", "video/3gp"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"flv", "video/x-flv"},
    {"m4v", "video/x-m4v"},
    {"mng", "video/x-mng"},
    {"asx", "video/x-ms-asf"},
    {"asf", "video/x-ms-asf"},
    {"wmv", "video/x-ms-wmv"},
    {"avi", "video/x-msvideo"},
    {"map", "text/html; charset=windows-1251"},
};

void free_memcache(memcache_entry *e) {
    free(e->path);
    free(e->data);
    free(e);
}

void drop_entry(path_map<memcache_entry *>::iterator it) {
    ns_http_stat_memcache_size -= it->second->size;
    free_memcache(it->second);
    memcache.erase(it);
}

// What stat said about a path, and when (ns_clock ms).
struct stat_entry {
    struct stat st;
    bool ok;
    int64_t at;
};
path_map<stat_entry> stat_cache;
// How long a stat result is taken as current. A busy site asks for the same few files many times
// a second; their times have one-second steps anyway.
constexpr int64_t kStatValidMs = 1000;
constexpr size_t kStatCacheMax = 4096;

bool stat_of(const char *path, struct stat *st) {
    if (path == nullptr) return false;
    const int64_t now = ns_clock();
    if (auto it = stat_cache.find(std::string_view(path)); it != stat_cache.end()) {
        const stat_entry &e = it->second;
        if (now >= e.at && now - e.at < kStatValidMs) {
            *st = e.st;
            return e.ok;
        }
    }
    if (stat_cache.size() >= kStatCacheMax) stat_cache.clear();
    stat_entry e{};
    e.ok = stat(path, &e.st) == 0;
    e.at = now;
    *st = e.st;
    stat_cache[path] = e;
    return e.ok;
}

void forget_stat(const std::string &path) {
    if (auto it = stat_cache.find(std::string_view(path)); it != stat_cache.end())
        stat_cache.erase(it);
}

bool earlier(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The current time as an HTTP date, formatted once a second.
const char *now_date() {
    static int32_t last = -1;
    static char text[64];
    const auto now = int32_t(time(nullptr));
    if (now != last) {
        ns_http_get_date(text, sizeof text, now);
        last = now;
    }
    return text;
}

// Runs "gzip -c -- path" without a shell, its output going to a temporary file that becomes gz
// only when gzip succeeded. The loop waits for it.
bool make_gzip_copy(const char *path, const std::string &gz) {
    const std::string tmp = gz + "." + std::to_string(getpid()) + ".tmp";
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return false;
    posix_spawn_file_actions_addopen(&fa, 1, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *argv[] = {const_cast<char *>("gzip"), const_cast<char *>("-c"), const_cast<char *>("--"),
                    const_cast<char *>(path), nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, "gzip", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    bool ok = rc == 0;
    if (ok) {
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) break;
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (ok) ok = rename(tmp.c_str(), gz.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// The path of the gzip copy of path in the cache folder.
std::string gzip_path(const char *path) {
    char digest[41];
    sha1_str(digest, path, -1);
    std::string gz = std::string(gzip_cache_dir) + "/" + digest + ".gz";
    if (gz.size() > 4095) gz.resize(4095);
    return gz;
}

// Kind of a path: 0 missing, 1 anything but a folder, 2 folder.
int kind(const char *path) {
    struct stat st;
    if (!stat_of(path, &st)) return 0;
    return S_ISDIR(st.st_mode) ? 2 : 1;
}

void append_index_if_dir(str_builder *b, const char *index_file) {
    if (kind(b->buf) == 2) {
        str_append(b, "/");
        str_append(b, index_file);
    }
}

}  // namespace

namespace ns_http_detail {

void files_init() {
    temp_str = str_init(4096);
    ns_http_stat_memcache_size = 0;
    if (!ns_http_param_gzip_cache_enabled) return;
    gzip_cache_dir = str_dup(ns_http_param_gzip_cache_dir != nullptr ? ns_http_param_gzip_cache_dir
                                                                     : file_here("cache"));
    if (gzip_cache_dir == nullptr) return;
    // Every run starts with an empty cache: copies are made again on demand.
    if (file_direxists(gzip_cache_dir)) file_remove_dir(gzip_cache_dir);
    gzip_cache_dir_exists = file_direxists(gzip_cache_dir) != 0;
}

void files_free() {
    free(gzip_cache_dir);
    gzip_cache_dir = nullptr;
    gzip_cache_dir_exists = false;
    str_free(temp_str);
    temp_str = nullptr;
    for (auto &kv : memcache) free_memcache(kv.second);
    memcache.clear();
    stat_cache.clear();
    ns_http_stat_memcache_size = 0;
}

}  // namespace ns_http_detail

const char *ns_http_get_mime_type(const char *extension) {
    if (extension != nullptr && extension[0] != 0)
        for (const mime &m : kMimeTypes)
            if (strcmp(m.ext, extension) == 0) return m.type;
    return "application/octet-stream";
}

const char *ns_http_file(http_request *request) {
    str_builder *b = ns_http_detail::temp_str;
    // No root means nothing is served, never the whole file system.
    if (b == nullptr || request->root_dir == nullptr || request->uri == nullptr) return nullptr;
    const char *path = request->uri->path != nullptr ? request->uri->path : "";
    if (!ns_http_detail::path_is_safe(path)) return nullptr;
    const char *index_file = request->index_file != nullptr ? request->index_file : "index.html";
    str_reset(b);
    str_append(b, request->root_dir);
    if (path[0] != 0) {
        str_append(b, "/");
        str_append(b, path);
    } else if (request->index_dir != nullptr) {
        str_append(b, "/");
        str_append(b, request->index_dir);
    }
    append_index_if_dir(b, index_file);
    if (request->index_dir == nullptr || path[0] == 0 || kind(b->buf) != 0) return b->buf;
    str_reset(b);
    str_append(b, request->root_dir);
    str_append(b, "/");
    str_append(b, request->index_dir);
    str_append(b, "/");
    str_append(b, path);
    append_index_if_dir(b, index_file);
    return b->buf;
}

int ns_http_respond(http_request *request, kv_list *headers) {
    const char *method = http_method_str(http_method(request->method));
    const char *path = ns_http_file(request);
    // Kept for the log line only: a request parsed while this one is answered may reuse the
    // shared path text.
    const std::string shown = ns_http_on_log != nullptr && path != nullptr ? path : "";
    struct stat st;
    // Only regular files: opening a device or a pipe could block the whole loop.
    const int code = path != nullptr && stat_of(path, &st) && S_ISREG(st.st_mode)
                         ? ns_http_respond_file(request, path, headers)
                         : ns_http_respond_error(request, 404, headers);
    ns_http_log(nullptr, "%03u | %s %s", unsigned(code), method, shown.c_str());
    return code;
}

int ns_http_respond_file(http_request *request, const char *path, kv_list *headers) {
    ns_http_conn *hc = request->connection;
    ns_http_log(hc, "   send file: %s", path);
    const char *ext = file_ext(path);
    const char *type = ns_http_get_mime_type(ext);
    struct stat st {};
    const bool found = stat_of(path, &st);
    uint32_t mtime = found ? uint32_t(st.st_mtime) : 0;
    if (mtime != 0) mtime -= request->mtime_offset;
    // Most answers are for the file of the answer before: its texts are kept.
    static bool have_dates = false;
    static uint32_t last_mtime = 0;
    static char mod_date[64], etag[16];
    if (!have_dates || mtime != last_mtime) {
        have_dates = true;
        ns_http_get_date(mod_date, sizeof mod_date, int32_t(mtime));
        snprintf(etag, sizeof etag, "%u", mtime);
        last_mtime = mtime;
    }

    kv_list local;
    kv_list *list = headers;
    if (list == nullptr) {
        kv_init(&local, 12);
        list = &local;
    }
    const auto done = [&](int code) {
        if (list == &local) kv_free(&local);
        return code;
    };

    const char *inm = ns_http_get_header_str(&request->headers, "If-None-Match");
    const char *ims = ns_http_get_header_str(&request->headers, "If-Modified-Since");
    if ((inm != nullptr && strcmp(inm, etag) == 0) ||
        (ims != nullptr && strcmp(ims, mod_date) == 0)) {
        ns_http_set_header_str(list, "Date", now_date());
        respond_head(request, 304, list);
        return done(respond_end(request, 304, 1));
    }
    static bool have_cache = false;
    static uint32_t last_cache_time = 0;
    static char cache[48];
    if (!have_cache || request->cache_time != last_cache_time) {
        have_cache = true;
        if (request->cache_time != 0)
            snprintf(cache, sizeof cache, "private, max-age=%u", request->cache_time);
        else
            snprintf(cache, sizeof cache, "no-cache");
        last_cache_time = request->cache_time;
    }

    std::string gz;
    const char *served = path;
    bool gzip = false, ranges = true;
    const char *accept = ns_http_get_header_str(&request->headers, "Accept-Encoding");
    if (accept != nullptr && strstr(accept, "gzip") != nullptr &&
        ns_http_param_gzip_cache_enabled && gzip_cache_dir != nullptr &&
        str_inlist(ns_http_param_gzip_cache_ext, ext, ",")) {
        gz = gzip_path(path);
        struct stat gst;
        if (stat_of(gz.c_str(), &gst) && earlier(st.st_mtim, gst.st_mtim)) {
            served = gz.c_str();
            gzip = true;
        } else {
            if (!gzip_cache_dir_exists)
                gzip_cache_dir_exists = file_mkpath(gzip_cache_dir, 0750) == 0;
            if (gzip_cache_dir_exists) {
                ns_http_log(nullptr, "create gzip temp file for %s ...", path);
                if (make_gzip_copy(path, gz))
                    ns_http_log(nullptr, "%s created", gz.c_str());
                else
                    ns_http_log(nullptr, "gzip failed for %s", path);
                forget_stat(gz);
            }
            // The copy is used from the next request on; this one gets the plain file whole.
            ranges = false;
        }
    }
    struct stat sst {};
    const uint64_t size =
        gzip ? (stat_of(served, &sst) ? uint64_t(sst.st_size) : 0) : uint64_t(st.st_size);

    int code = 200;
    uint64_t start = 0;
    char range_text[80];
    if (ranges) {
        ns_http_set_header_str(list, "Accept-Ranges", "bytes");
        const char *range = ns_http_get_header_str(&request->headers, "Range");
        if (range != nullptr) {
            const int64_t from = strlen(range) > 6 ? ns_http_strtoint(range + 6) : 0;
            if (from < 0 || uint64_t(from) >= size)
                return done(ns_http_respond_error(request, 416, list));
            if (from > 0) {
                start = uint64_t(from);
                code = 206;
                snprintf(range_text, sizeof range_text, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64,
                         start, size - 1, size);
                ns_http_set_header_str(list, "Content-Range", range_text);
            }
        }
    }
    ns_http_set_header_str(list, "Date", now_date());
    ns_http_set_header_str(list, "Last-Modified", mod_date);
    ns_http_set_header_str(list, "Etag", etag);
    ns_http_set_header_str(list, "Cache-Control", cache);
    ns_http_set_header_str(list, "Service-Worker-Allowed", "/");
    ns_http_set_header_str(list, "Content-Type", type);
    char length_text[24];
    snprintf(length_text, sizeof length_text, "%" PRIu64, size - start);
    ns_http_set_header_str(list, "Content-Length", length_text);
    if (gzip) ns_http_set_header_str(list, "Content-Encoding", "gzip");

    if (request->method == HTTP_HEAD) {
        respond_head(request, code, list);
        return done(respond_end(request, code, 1));
    }

    // An empty file has nothing to keep in memory; it is answered from disk.
    if (ns_http_param_memcache != 0 && size > 0) {
        auto it = memcache.find(std::string_view(served));
        if (it != memcache.end() && it->second->mtime != mtime) {
            drop_entry(it);
            it = memcache.end();
        }
        if (it == memcache.end()) {
            if (ns_http_stat_memcache_size + size > ns_http_param_memcache) {
                ns_http_log(hc, "   memcache is full: %u bytes of %u available",
                            unsigned(ns_http_stat_memcache_size), ns_http_param_memcache);
            } else {
                auto *e = static_cast<memcache_entry *>(calloc(1, sizeof(memcache_entry)));
                if (e == nullptr) abort();
                e->path = str_dup(served);
                e->mtime = mtime;
                e->size = uint32_t(size);
                e->data = static_cast<uint8_t *>(malloc(size_t(size)));
                if (e->data == nullptr) abort();
                ns_http_log(hc, "   add to memcache: %s", served);
                const int64_t n = file_read_block(served, 0, e->data, e->size);
                if (n != int64_t(size)) {
                    free_memcache(e);
                    return done(ns_http_respond_error(request, 500, nullptr));
                }
                it = memcache.emplace(served, e).first;
                ns_http_stat_memcache_size += size;
            }
        }
        if (it != memcache.end()) {
            ns_http_log(hc, "   use from memcache: %s", served);
            respond_head(request, code, list);
            ns_http_push_data(hc, it->second->data + start, uint32_t(size - start));
            return done(respond_end(request, code, 1));
        }
    }

    const int fd = open(served, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return done(ns_http_respond_error(request, 500, nullptr));
    respond_head(request, code, list);
    ns_http_push_file(hc, fd, start, size);
    return done(respond_end(request, code, 1));
}

// Static files: the path of a request under the root, content types, validators and 304, byte
// ranges, the choice of a gzip copy (made in ns_http_gzip.cpp) and the memory cache of file
// contents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "file.h"
#include "mem.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "str.h"

uint8_t ns_http_param_gzip_cache_enabled = 1;
const char *ns_http_param_gzip_cache_ext = "html,htm,js,css,json,woff,ttf,svg,eot";
const char *ns_http_param_gzip_cache_dir = nullptr;
uint32_t ns_http_param_memcache = 0;
uint64_t ns_http_stat_memcache_size = 0;

namespace ns_http_detail {
uint32_t if_modified_random = 0;
str_builder *temp_str = nullptr;
}  // namespace ns_http_detail

using ns_http_detail::file_version;
using ns_http_detail::path_map;
using ns_http_detail::respond_end;
using ns_http_detail::respond_head;
using ns_http_detail::version_of;

namespace {

// A file's bytes held in memory, with the version of the file they were read from. Answers send
// the bytes themselves, each holding a reference. An entry whose file changed stays (and stays
// counted in the cache) until its last answer has gone: the cache holds one version of a file.
struct memcache_entry {
    char *path;  // owned
    file_version version;
    ns_http_shared *bytes;  // one reference owned, version.size bytes
};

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
    ns_http_detail::shared_release(e->bytes);
    free(e);
}

void drop_entry(path_map<memcache_entry *>::iterator it) {
    ns_http_stat_memcache_size -= it->second->version.size;
    free_memcache(it->second);
    memcache.erase(it);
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

// The file path for the request (see ns_http_file) with what stat said about it: *found is false
// when nothing is there. The look taken to find the path is the one the answer goes by, so that
// a request costs one look at its file at most.
const char *resolve(http_request *request, struct stat *st, bool *found) {
    *found = false;
    // No root means nothing is served, never the whole file system.
    if (ns_http_detail::temp_str == nullptr || request->root_dir == nullptr ||
        request->uri == nullptr)
        return nullptr;
    const char *path = request->uri->path != nullptr ? request->uri->path : "";
    if (!ns_http_detail::path_is_safe(path)) return nullptr;
    const char *index_file = request->index_file != nullptr ? request->index_file : "index.html";
    return ns_http_detail::look_up(request, path, index_file, st, found);
}

// ---- The file of one answer ----

// A file opened for an answer, with what fstat said about it then. An answer streamed from disk
// takes its length from here and its bytes from the same descriptor, never from another look at
// the path, so that a file changed meanwhile cannot lend one version's length to another's bytes.
struct open_file {
    int fd = -1;
    struct stat st {};

    open_file() = default;
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;
    ~open_file() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Hands the descriptor over to the output queue.
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Opens for reading a path that stat has just found to be a regular file, and checks the
// descriptor again in case the path was replaced meanwhile. Nothing else is read as a file:
// O_NONBLOCK keeps a pipe put there from blocking the loop. 0, 404 when the path is no regular
// file any more, or 500 when it cannot be opened.
int open_regular(const char *path, open_file *f) {
    f->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f->fd < 0) return 500;
    if (fstat(f->fd, &f->st) != 0) return 500;
    return S_ISREG(f->st.st_mode) ? 0 : 404;
}

// Reads size bytes at offset 0 of fd. False when the file ended sooner or the read failed.
bool read_whole(int fd, uint8_t *data, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, data + done, size_t(size - done), off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += uint64_t(n);
    }
    return true;
}

// The texts an answer's header list borrows until its head is written.
struct file_texts {
    const char *etag = nullptr;
    const char *modified = nullptr;
    const char *cache = nullptr;
    char range[80] = "";
    char length[24] = "";
};

// The Etag and Last-Modified texts of an offset-adjusted file time. Most answers are for the file
// of the answer before, so the texts are kept; they are valid until the next call.
void validators(uint32_t mtime, file_texts *t) {
    static bool have = false;
    static uint32_t last = 0;
    static char modified[64], etag[16];
    if (!have || mtime != last) {
        have = true;
        ns_http_get_date(modified, sizeof modified, int32_t(mtime));
        snprintf(etag, sizeof etag, "%u", mtime);
        last = mtime;
    }
    t->etag = etag;
    t->modified = modified;
}

// "private, max-age=%u" for a cache time, "no-cache" for none; kept like the validators.
const char *cache_control(uint32_t cache_time) {
    static bool have = false;
    static uint32_t last = 0;
    static char text[48];
    if (!have || cache_time != last) {
        have = true;
        if (cache_time != 0)
            snprintf(text, sizeof text, "private, max-age=%u", cache_time);
        else
            snprintf(text, sizeof text, "no-cache");
        last = cache_time;
    }
    return text;
}

bool not_modified(http_request *r, const file_texts &t) {
    const char *inm = ns_http_get_header_str(&r->headers, "If-None-Match");
    const char *ims = ns_http_get_header_str(&r->headers, "If-Modified-Since");
    return (inm != nullptr && strcmp(inm, t.etag) == 0) ||
           (ims != nullptr && strcmp(ims, t.modified) == 0);
}

// How a file goes out: plain, plain and whole while its gzip copy is being made, or the copy.
enum class coding { plain, plain_whole, gzip };

// The gzip copy serves a client that takes gzip, for the listed extensions, while it is a copy of
// the file as it is now (ns_http_detail::gzip_copy); until then the file goes out plain and whole:
// a range of it must not be joined to a range of its copy, which has the same validators. With
// coding::gzip, gz holds what stat says about the copy and gz_path its path.
coding choose_coding(http_request *r, const char *path, const char *ext, const struct stat &plain,
                     struct stat *gz, const char **gz_path) {
    const char *accept = ns_http_get_header_str(&r->headers, "Accept-Encoding");
    if (accept == nullptr || strstr(accept, "gzip") == nullptr ||
        !ns_http_param_gzip_cache_enabled || !str_inlist(ns_http_param_gzip_cache_ext, ext, ","))
        return coding::plain;
    return ns_http_detail::gzip_copy(path, plain, gz_path, gz) ? coding::gzip : coding::plain_whole;
}

// The status and first byte of the answer from the request's "Range" (only its start is read:
// the answer always runs to the end of the file). 416 when the start lies outside the file.
int range_of(http_request *r, uint64_t size, kv_list *list, file_texts *t, uint64_t *start) {
    *start = 0;
    ns_http_set_header_str(list, "Accept-Ranges", "bytes");
    const char *range = ns_http_get_header_str(&r->headers, "Range");
    if (range == nullptr) return 200;
    const int64_t from = strlen(range) > 6 ? ns_http_strtoint(range + 6) : 0;
    if (from < 0 || uint64_t(from) >= size) return 416;
    if (from == 0) return 200;
    *start = uint64_t(from);
    snprintf(t->range, sizeof t->range, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, *start, size - 1,
             size);
    ns_http_set_header_str(list, "Content-Range", t->range);
    return 206;
}

void add_file_headers(kv_list *list, file_texts *t, const char *type, uint64_t length, bool gzip) {
    ns_http_set_header_str(list, "Date", now_date());
    ns_http_set_header_str(list, "Last-Modified", t->modified);
    ns_http_set_header_str(list, "Etag", t->etag);
    ns_http_set_header_str(list, "Cache-Control", t->cache);
    ns_http_set_header_str(list, "Service-Worker-Allowed", "/");
    ns_http_set_header_str(list, "Content-Type", type);
    str_of_uint_ex(t->length, length);
    ns_http_set_header_str(list, "Content-Length", t->length);
    if (gzip) ns_http_set_header_str(list, "Content-Encoding", "gzip");
}

// ---- Memory cache ----

// What the cache has for a file: its entry; none (a new one may be made); or an entry of an
// older version that answers still send, which stays until the last of them has gone, the file
// going out from disk meanwhile. Its bytes thus stay counted in the cache's bound however often
// the file changes while slow readers take it, and no second version is held beside them.
enum class cached { hit, miss, older };

// The entry of path for the file stat described (hit, *entry set); a stale one that no answer
// sends any more is dropped.
cached find_entry(const char *path, const struct stat &st, const memcache_entry **entry) {
    auto it = memcache.find(std::string_view(path));
    if (it == memcache.end()) return cached::miss;
    if (it->second->version == version_of(st)) {
        *entry = it->second;
        return cached::hit;
    }
    if (it->second->bytes->refs > 1) return cached::older;
    drop_entry(it);
    return cached::miss;
}

// A new entry for the opened file at path when the cache has room for it, else null. *failed is
// set when the file could not be read whole.
const memcache_entry *add_entry(ns_http_conn *hc, const char *path, const open_file &f,
                                bool *failed) {
    const auto size = uint64_t(f.st.st_size);
    if (ns_http_stat_memcache_size + size > ns_http_param_memcache) {
        ns_http_log(hc, "   memcache is full: %u bytes of %u available",
                    unsigned(ns_http_stat_memcache_size), ns_http_param_memcache);
        return nullptr;
    }
    if (auto it = memcache.find(std::string_view(path)); it != memcache.end()) drop_entry(it);
    auto *e = static_cast<memcache_entry *>(mem_calloc("ns_http", 1, sizeof(memcache_entry)));
    e->path = str_dup(path);
    e->version = version_of(f.st);
    e->bytes = ns_http_detail::shared_new(size);
    ns_http_log(hc, "   add to memcache: %s", path);
    // The bytes come from the descriptor the size came from; a file cut short since then reads
    // short and is not kept. One changed without changing its size gets a newer time than the
    // one kept here, so the entry goes at the next request.
    if (!read_whole(f.fd, e->bytes->data, size)) {
        free_memcache(e);
        *failed = true;
        return nullptr;
    }
    memcache.emplace(path, e);
    ns_http_stat_memcache_size += size;
    return e;
}

// Where an answer's length and bytes come from, one place for both: a memory cache entry, or
// the file as opened (fstat and its descriptor). An answer to HEAD sends no bytes and takes its
// length from stat.
struct file_source {
    const memcache_entry *entry = nullptr;
    open_file file;
    uint64_t size = 0;
};

// Finds the source of the file at path, which stat described as st. 0, or the status to answer
// instead (404 when the path no longer names a regular file, 500 when it cannot be read).
int take_source(http_request *r, const char *path, const struct stat &st, file_source *src) {
    src->size = uint64_t(st.st_size);
    if (r->method == HTTP_HEAD) return 0;
    // An empty file has nothing to keep in memory; it is answered from disk.
    const bool cache = ns_http_param_memcache != 0 && st.st_size > 0;
    const cached in_cache = cache ? find_entry(path, st, &src->entry) : cached::miss;
    if (in_cache == cached::hit) {
        src->size = src->entry->version.size;
        return 0;
    }
    if (in_cache == cached::older)
        ns_http_log(r->connection, "   memcache: an older version still goes out; %s from disk",
                    path);
    if (const int refused = open_regular(path, &src->file); refused != 0) return refused;
    src->size = uint64_t(src->file.st.st_size);
    if (cache && in_cache == cached::miss && src->size > 0) {
        bool failed = false;
        src->entry = add_entry(r->connection, path, src->file, &failed);
        if (failed) return 500;
    }
    return 0;
}

// Most bytes of a cached file that an answer copies rather than shares: a copy this short costs
// less than the write of a chunk of its own.
constexpr uint64_t kCopyMax = 16u << 10;

// Answers with the head in list and the source's bytes from start to its end: from memory, or
// streamed from disk (the queue takes the descriptor over). Returns the status answered.
int send_file(http_request *r, int code, kv_list *list, const char *path, file_source *src,
              uint64_t start) {
    ns_http_conn *hc = r->connection;
    respond_head(r, code, list);
    if (r->method == HTTP_HEAD) return respond_end(r, code, 1);
    if (src->entry != nullptr) {
        ns_http_log(hc, "   use from memcache: %s", path);
        // A short answer is copied behind its head, which goes out with it in one write; a
        // longer one sends the entry's own bytes, shared by every answer that sends them.
        if (src->size - start <= kCopyMax)
            ns_http_push_data(hc, src->entry->bytes->data + start, uint32_t(src->size - start));
        else
            ns_http_detail::push_shared(hc, src->entry->bytes, start, src->size);
    } else {
        ns_http_push_file(hc, src->file.release(), start, src->size);
    }
    return respond_end(r, code, 1);
}

// ns_http_respond_file for a path stat has just looked at: plain is what it said, null when it
// found nothing, which is answered with missing.
int respond_file(http_request *request, const char *path, kv_list *headers, int missing,
                 const struct stat *found) {
    ns_http_log(request->connection, "   send file: %s", path);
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
    if (found == nullptr) return done(ns_http_respond_error(request, missing, list));
    const struct stat &plain = *found;
    if (!S_ISREG(plain.st_mode)) return done(ns_http_respond_error(request, 404, list));

    file_texts texts;
    uint32_t mtime = uint32_t(plain.st_mtime);
    if (mtime != 0) mtime -= request->mtime_offset;
    validators(mtime, &texts);
    if (not_modified(request, texts)) {
        ns_http_set_header_str(list, "Date", now_date());
        respond_head(request, 304, list);
        return done(respond_end(request, 304, 1));
    }
    texts.cache = cache_control(request->cache_time);

    const char *ext = file_ext(path);
    struct stat gz;
    const char *gz_path = nullptr;
    const coding how = choose_coding(request, path, ext, plain, &gz, &gz_path);
    const char *served = how == coding::gzip ? gz_path : path;
    file_source src;
    if (const int refused = take_source(request, served, how == coding::gzip ? gz : plain, &src);
        refused != 0)
        return done(ns_http_respond_error(request, refused, nullptr));
    int code = 200;
    uint64_t start = 0;
    if (how != coding::plain_whole) {
        code = range_of(request, src.size, list, &texts, &start);
        if (code == 416) return done(ns_http_respond_error(request, 416, list));
    }
    add_file_headers(list, &texts, ns_http_get_mime_type(ext), src.size - start,
                     how == coding::gzip);
    return done(send_file(request, code, list, served, &src, start));
}

}  // namespace

namespace ns_http_detail {

void files_init() {
    temp_str = str_init(4096);
    ns_http_stat_memcache_size = 0;
    gzip_init();
}

void files_free() {
    lookups_free();
    gzip_free();
    str_free(temp_str);
    temp_str = nullptr;
    for (auto &kv : memcache) free_memcache(kv.second);
    memcache.clear();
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
    struct stat st;
    bool found;
    return resolve(request, &st, &found);
}

int ns_http_respond(http_request *request, kv_list *headers) {
    const char *method = http_method_str(http_method(request->method));
    struct stat st;
    bool found;
    const char *path = resolve(request, &st, &found);
    // Kept for the log line only: a request parsed while this one is answered may reuse the
    // shared path text.
    const std::string shown = ns_http_on_log != nullptr && path != nullptr ? path : "";
    const int code = path != nullptr
                         ? respond_file(request, path, headers, 404, found ? &st : nullptr)
                         : ns_http_respond_error(request, 404, headers);
    ns_http_log(nullptr, "%03u | %s %s", unsigned(code), method, shown.c_str());
    return code;
}

int ns_http_respond_file(http_request *request, const char *path, kv_list *headers) {
    struct stat st;
    return respond_file(request, path, headers, 500, stat(path, &st) == 0 ? &st : nullptr);
}

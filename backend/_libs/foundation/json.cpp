#include "json.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_internal.h"
#include "mem.h"
#include "str.h"
#include "utf.h"

#if defined(__SANITIZE_ADDRESS__)
#define JSON_FENCE_SPARE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JSON_FENCE_SPARE 1
#endif
#endif
#ifdef JSON_FENCE_SPARE
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The token array keeps its room across parses, so the slots after the last token hold tokens of
// an earlier text. A walk that steps past a container's end reads one of them without any fault;
// sanitized builds fence the spare room off so that such a read is reported where it happens.
void fence_spare(const json_ctx *ctx) {
#ifdef JSON_FENCE_SPARE
    if (ctx->tokens != nullptr && ctx->capacity > ctx->count)
        ASAN_POISON_MEMORY_REGION(ctx->tokens + ctx->count,
                                  size_t(ctx->capacity - ctx->count) * sizeof(json_token));
#else
    (void)ctx;
#endif
}

void open_spare(const json_ctx *ctx) {
#ifdef JSON_FENCE_SPARE
    if (ctx->tokens != nullptr)
        ASAN_UNPOISON_MEMORY_REGION(ctx->tokens, size_t(ctx->capacity) * sizeof(json_token));
#else
    (void)ctx;
#endif
}

constexpr int32_t kMinTokens = 16;

// Room for at least want tokens; the spare room must be open.
void reserve_tokens(json_ctx *ctx, int64_t want) {
    const auto cap = static_cast<int32_t>(std::min<int64_t>(want, INT32_MAX));
    if (cap <= ctx->capacity) return;
    ctx->tokens = static_cast<json_token *>(
        mem_realloc("json", ctx->tokens, static_cast<size_t>(cap) * sizeof(json_token)));
    ctx->capacity = cap;
}

void grow_tokens(json_ctx *ctx) {
    reserve_tokens(ctx, std::max<int64_t>(kMinTokens, int64_t{ctx->capacity} * 2));
}

// Bytes that end a primitive.
constexpr std::array<bool, 256> kDelimiter = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'\0', '\t', '\n', '\r', ' ', ',', ':', ']', '}'}) t[c] = true;
    return t;
}();

// Bytes at which the scan of a string stops: its end, escapes, a NUL, and the lead of a
// multi-byte sequence that must be checked.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    t['"'] = t['\\'] = t[0] = true;
    for (int c = 0x80; c < 0x100; c++) t[c] = true;
    return t;
}();

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at s[at], all within the text.
bool read_hex4(const char *s, int32_t n, int32_t at, uint32_t *value) {
    if (at > n - 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_digit(static_cast<unsigned char>(s[at + i]));
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

int32_t put_utf8(char *out, uint32_t cp) {
    if (cp < 0x10000) return str_u16tou8(out, static_cast<uint16_t>(cp));
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Checks the character that starts at s[at]. Returns its length, or minus the error: a text that
// ends inside the character is also inside its string, so it is unterminated.
int32_t utf8_sequence(const char *s, int32_t n, int32_t at) {
    const int len = utf8_valid_char(s + at, size_t(n - at));
    if (len < 0) return -JSON_ERROR_UNTERMINATED;
    return len == 0 ? -JSON_ERROR_INVALID : len;
}

// One run of the tokenizer over one text. Tokens are addressed by index, as the array may move.
struct Tokenizer {
    json_ctx *ctx;
    char *s;
    int32_t n;
    int32_t count = 0;
    int32_t super = -1;  // the token that new tokens become children of
    // Innermost open container. Until a container closes, its descendants field links to the
    // next open container out, so closing costs O(1) however deep the text is.
    int32_t open = -1;
    int32_t weight = 0;
    int32_t max_weight = 1;
    int32_t parse_end = 0;

    json_token &tok(int32_t i) { return ctx->tokens[i]; }

    int32_t add(int32_t type, int32_t start, int32_t end) {
        if (count == ctx->capacity) grow_tokens(ctx);
        tok(count) = json_token{ctx, type, super, start, end, 0, 0};
        if (super >= 0) tok(super).size++;
        return count++;
    }

    uint8_t run();
    uint8_t open_container(int32_t pos, unsigned char c);
    uint8_t close_container(int32_t pos, unsigned char c);
    uint8_t string(int32_t *pos);
};

uint8_t Tokenizer::open_container(int32_t pos, unsigned char c) {
    weight += c == '{' ? 2 : 1;
    if (weight > JSON_MAX_WEIGHT) return JSON_ERROR_INVALID;
    max_weight = std::max(max_weight, weight);
    int32_t i = add(c == '{' ? JSON_OBJECT : JSON_ARRAY, pos, -1);
    tok(i).descendants = open;
    open = i;
    super = i;
    return JSON_OK;
}

uint8_t Tokenizer::close_container(int32_t pos, unsigned char c) {
    if (open < 0) return JSON_ERROR_INVALID;
    if (super >= 0 && tok(super).type == JSON_STRING && tok(super).size == 0) {
        return JSON_ERROR_INVALID;
    }
    json_token &t = tok(open);
    if (t.type != (c == '}' ? JSON_OBJECT : JSON_ARRAY)) return JSON_ERROR_INVALID;
    weight -= c == '}' ? 2 : 1;
    int32_t closed = open;
    open = t.descendants;
    t.end = pos + 1;
    t.descendants = count - closed - 1;
    super = t.parent;
    return JSON_OK;
}

}  // namespace

uint8_t json_unescape_one(char *s, int32_t n, int32_t *r, int32_t *w) {
    char e = s[*r + 1];
    char out;
    switch (e) {
        case 'n':
            out = '\n';
            break;
        case 'r':
            out = '\r';
            break;
        case 't':
            out = '\t';
            break;
        case 'b':
            out = '\b';
            break;
        case 'f':
            out = '\f';
            break;
        case '"':
        case '\\':
        case '/':
            out = e;
            break;
        case 'u':
        case 'U': {
            uint32_t cp;
            if (!read_hex4(s, n, *r + 2, &cp)) return JSON_ERROR_INVALID;
            int32_t used = 6;
            // A pair of escapes makes one character; a half alone would be ill-formed UTF-8, so
            // it becomes U+FFFD.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                uint32_t low;
                int32_t next = *r + 6;
                if (next < n - 1 && s[next] == '\\' && (s[next + 1] == 'u' || s[next + 1] == 'U') &&
                    read_hex4(s, n, next + 2, &low) && low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    used = 12;
                } else {
                    cp = 0xFFFD;
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            *w += put_utf8(s + *w, cp);
            *r += used;
            return JSON_OK;
        }
        default:
            return JSON_ERROR_INVALID;
    }
    s[(*w)++] = out;
    *r += 2;
    return JSON_OK;
}

namespace {

// The string whose opening quote is at s[*pos]; on success *pos is just past the closing quote.
uint8_t Tokenizer::string(int32_t *pos) {
    const int32_t start = *pos + 1;
    int32_t r = start;  // next byte to read
    int32_t w = start;  // next byte to write; behind r once an escape has been decoded
    for (;;) {
        if (w == r) {
            while (r < n && !kStringStop[static_cast<unsigned char>(s[r])]) r++;
            w = r;
        } else {
            while (r < n && !kStringStop[static_cast<unsigned char>(s[r])]) s[w++] = s[r++];
        }
        if (r >= n) return JSON_ERROR_UNTERMINATED;
        char c = s[r];
        if (c == '"') break;
        if (c == 0) return JSON_ERROR_UNTERMINATED;
        if (c == '\\') {
            // A backslash that ends the text would be kept as it is, and the text still ends
            // inside the string.
            if (r + 1 >= n) return JSON_ERROR_UNTERMINATED;
            if (uint8_t err = json_unescape_one(s, n, &r, &w)) return err;
            continue;
        }
        int32_t k = utf8_sequence(s, n, r);
        if (k < 0) return static_cast<uint8_t>(-k);
        if (w != r) memmove(s + w, s + r, static_cast<size_t>(k));
        w += k;
        r += k;
    }
    add(JSON_STRING, start, w);
    *pos = r + 1;
    return JSON_OK;
}

uint8_t Tokenizer::run() {
    // Blanks, before the first value too, are passed over: only a value made or a container
    // closed can end the parse.
    int32_t pos = 0;
    while (pos < n) {
        auto c = static_cast<unsigned char>(s[pos]);
        switch (c) {
            case '{':
            case '[':
                if (uint8_t err = open_container(pos, c)) return err;
                pos++;
                break;
            case '}':
            case ']':
                if (uint8_t err = close_container(pos, c)) return err;
                pos++;
                break;
            case '"':
                if (uint8_t err = string(&pos)) return err;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                pos++;
                continue;
            case ':':
                if (super < 0) return JSON_ERROR_INVALID;
                super = count - 1;
                pos++;
                continue;
            case ',': {
                if (super < 0) return JSON_ERROR_INVALID;
                const json_token &t = tok(super);
                if (t.type == JSON_STRING && t.size == 0) return JSON_ERROR_INVALID;
                if (t.type == JSON_STRING || t.type == JSON_PRIMITIVE) super = t.parent;
                pos++;
                continue;
            }
            case 0:
                return JSON_ERROR_INVALID;
            default: {
                int32_t start = pos;
                for (; pos < n; pos++) {
                    auto b = static_cast<unsigned char>(s[pos]);
                    if (kDelimiter[b]) break;
                    if (b < 0x21 || b > 0x7E) return JSON_ERROR_INVALID;
                }
                add(JSON_PRIMITIVE, start, pos);
                break;
            }
        }
        // A value was made or a container closed: with none open, the first value is complete
        // and the rest of the text is not examined.
        if (open < 0) {
            parse_end = pos;
            return JSON_OK;
        }
    }
    return JSON_ERROR_UNTERMINATED;
}

// Wraps a fresh context around a successful parse, or frees it.
json_token *read_new(char *text, int32_t len, uint8_t owns_text) {
    auto *ctx = static_cast<json_ctx *>(mem_calloc("json", 1, sizeof(json_ctx)));
    json_token *root = json_read_ctx(ctx, text, len);
    if (!root) {
        json_free_ctx(ctx);
        free(ctx);
        return nullptr;
    }
    ctx->owns_text = owns_text;
    return root;
}

}  // namespace

void json_init_ctx(json_ctx *ctx) {
    *ctx = json_ctx{};
}

void json_free_ctx(json_ctx *ctx) {
    if (!ctx) return;
    open_spare(ctx);
    free(ctx->tokens);
    free(ctx->stack);
    ctx->tokens = nullptr;
    ctx->count = 0;
    ctx->capacity = 0;
    ctx->stack = nullptr;
    ctx->stack_capacity = 0;
}

json_token *json_read_ctx(json_ctx *ctx, char *text, int32_t len) {
    open_spare(ctx);
    ctx->count = 0;
    ctx->parse_end = 0;
    ctx->max_weight = 0;
    ctx->text = text;
    ctx->text_len = 0;
    if (!text) {
        ctx->error = JSON_ERROR_INVALID;
        return nullptr;
    }
    if (len < 0) {
        size_t n = strlen(text);
        if (n > INT32_MAX) {
            ctx->error = JSON_ERROR_INVALID;
            return nullptr;
        }
        len = static_cast<int32_t>(n);
    }
    ctx->text_len = len;
    if (ctx->capacity == 0) grow_tokens(ctx);

    Tokenizer t{ctx, text, len};
    ctx->error = t.run();
    if (ctx->error != JSON_OK) {
        fence_spare(ctx);
        return nullptr;
    }
    ctx->count = t.count;
    fence_spare(ctx);
    ctx->max_weight = static_cast<int16_t>(t.max_weight);
    ctx->parse_end = t.parse_end;
    return ctx->tokens;
}

json_token *json_read_strict(json_ctx *ctx, char *text, int32_t len, int32_t max_tokens) {
    return json_read_strict_find(ctx, text, len, max_tokens, nullptr, nullptr, 0, nullptr);
}

json_token *json_read_strict_find(json_ctx *ctx, char *text, int32_t len, int32_t max_tokens,
                                  const char *key, json_found *found, int32_t room,
                                  int32_t *found_count) {
    return json_read_strict_gather(ctx, text, len, max_tokens, key, &found, &room, 0, found_count);
}

json_token *json_read_strict_gather(json_ctx *ctx, char *text, int32_t len, int32_t max_tokens,
                                    const char *key, json_found **found, int32_t *room,
                                    int32_t limit, int32_t *found_count) {
    const int64_t size = text == nullptr ? 0 : len < 0 ? int64_t(strlen(text)) : len;
    int64_t tokens = 0;
    const uint8_t checked =
        json_strict_tokens(text, size, max_tokens, &tokens, key, found, room, limit, found_count);
    if (checked != JSON_OK || size > INT32_MAX) {
        open_spare(ctx);
        ctx->count = 0;
        ctx->parse_end = 0;
        ctx->max_weight = 0;
        ctx->text = text;
        ctx->text_len = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
        ctx->error = checked != JSON_OK ? checked : uint8_t{JSON_ERROR_INVALID};
        fence_spare(ctx);
        return nullptr;
    }
    open_spare(ctx);
    reserve_tokens(ctx, std::max<int64_t>(tokens, kMinTokens));
    return json_read_ctx(ctx, text, static_cast<int32_t>(size));
}

json_token *json_read(char *text, int32_t len) {
    if (!text || len == 0 || (len < 0 && !*text)) return nullptr;
    return read_new(text, len, 0);
}

json_token *json_safe(const char *text, int32_t len) {
    if (!text) return nullptr;
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    if (n == 0 || n > INT32_MAX) return nullptr;
    auto *copy = static_cast<char *>(mem_alloc("json", n + 1));
    memcpy(copy, text, n);
    copy[n] = 0;
    json_token *root = read_new(copy, static_cast<int32_t>(n), 1);
    if (!root) free(copy);
    return root;
}

json_token *json_open(const char *path) {
    if (!path || strstr(path, "..")) return nullptr;
    // Checked before opening, so that a FIFO or device never blocks the caller.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    char *buf = nullptr;
    size_t n = 0;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size <= INT32_MAX) {
        n = static_cast<size_t>(st.st_size);
        buf = static_cast<char *>(malloc(n + 1));
        if (buf && fread(buf, 1, n, f) != n) {
            free(buf);
            buf = nullptr;
        }
    }
    fclose(f);
    if (!buf) return nullptr;
    buf[n] = 0;
    json_token *root = read_new(buf, static_cast<int32_t>(n), 1);
    if (!root) free(buf);
    return root;
}

json_token *json_open_subpath(const char *dir, const char *name) {
    if (!dir || !name) return nullptr;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return json_open(path);
}

json_token *json_copy(const json_token *tok) {
    if (!tok || !tok->ctx) return nullptr;
    const json_ctx *src = tok->ctx;
    const auto first = static_cast<int32_t>(tok - src->tokens);
    const int32_t count = 1 + tok->descendants;
    const int32_t base = tok->start;
    const int32_t len = tok->end - base;

    auto *ctx = static_cast<json_ctx *>(mem_calloc("json", 1, sizeof(json_ctx)));
    auto *text = static_cast<char *>(mem_alloc("json", static_cast<size_t>(len) + 1));
    auto *tokens = static_cast<json_token *>(
        mem_alloc("json", static_cast<size_t>(count) * sizeof(json_token)));
    memcpy(text, src->text + base, static_cast<size_t>(len));
    text[len] = 0;
    for (int32_t i = 0; i < count; i++) {
        json_token t = src->tokens[first + i];
        t.ctx = ctx;
        t.start -= base;
        t.end -= base;
        t.parent = i == 0 ? -1 : t.parent - first;
        tokens[i] = t;
    }
    ctx->tokens = tokens;
    ctx->count = count;
    ctx->capacity = count;
    ctx->parse_end = len;
    ctx->text = text;
    ctx->text_len = len;
    ctx->max_weight = src->max_weight;
    ctx->owns_text = 1;
    return tokens;
}

json_token *json_detach(json_ctx *ctx) {
    if (!ctx || ctx->count == 0 || !ctx->tokens || !ctx->text) return nullptr;
    auto *own = static_cast<json_ctx *>(mem_calloc("json", 1, sizeof(json_ctx)));
    auto *text = static_cast<char *>(mem_alloc("json", static_cast<size_t>(ctx->text_len) + 1));
    memcpy(text, ctx->text, static_cast<size_t>(ctx->text_len));
    text[ctx->text_len] = 0;
    *own = *ctx;
    own->text = text;
    own->owns_text = 1;
    own->stack = nullptr;
    own->stack_capacity = 0;
    for (int32_t i = 0; i < own->count; i++) own->tokens[i].ctx = own;
    free(ctx->stack);
    json_init_ctx(ctx);
    return own->tokens;
}

uint64_t json_copy_size(const json_token *tok) {
    if (!tok || !tok->ctx) return 0;
    return sizeof(json_ctx) + static_cast<uint64_t>(tok->end - tok->start) + 1 +
           static_cast<uint64_t>(1 + tok->descendants) * sizeof(json_token);
}

uint64_t json_detach_size(const json_ctx *ctx) {
    if (!ctx || ctx->count == 0 || !ctx->tokens || !ctx->text) return 0;
    // The token array moves as it is, room included.
    return sizeof(json_ctx) + static_cast<uint64_t>(ctx->text_len) + 1 +
           static_cast<uint64_t>(ctx->capacity) * sizeof(json_token);
}

int json_free(json_token *tok) {
    if (!tok || !tok->ctx) return 0;
    json_ctx *ctx = tok->ctx;
    if (ctx->owns_text) free(ctx->text);
    json_free_ctx(ctx);
    free(ctx);
    return 0;
}

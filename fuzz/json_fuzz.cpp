// libFuzzer target for the tokenizer and the re-serialiser. Any bytes are tokenized in place;
// a text that parses must write out as a text that parses again and writes out the same, reading
// every value on the way must not change what is written, and writing with replacements must
// give a text that parses. The strict check with each key once must agree with the tokenizer on
// which keys of an object are one. Sanitizers catch every read or write outside the text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "jkr.h"
#include "json.h"

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "json_fuzz: %s\n", what);
    abort();
}

// A text in a block of its length and one spare byte, as the in-place readers need.
struct Text {
    explicit Text(const void *data, size_t n) : len(static_cast<int32_t>(n)) {
        buf = static_cast<char *>(malloc(n + 1));
        if (n) memcpy(buf, data, n);
        buf[n] = 'x';
    }
    ~Text() { free(buf); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;

    char *buf;
    int32_t len;
};

std::string stringify(const json_token *tok, const json_replacement *list = nullptr,
                      int32_t entries = 0) {
    int32_t len = 0;
    char *out = json_stringify_ex(tok, &len, list, entries);
    check(out != nullptr && len >= 0, "no text for a token");
    std::string s(out, static_cast<size_t>(len));
    free(out);
    return s;
}

// The tree as the readers see it: each container's children are the tokens of its range whose
// parent it is, a key's value the token right after it. Written out and read back, a text must
// keep this tree. Recursive, so only for texts of modest depth.
constexpr int kMaxDumpWeight = 256;

void dump(const json_ctx &ctx, int32_t i, std::string *out) {
    const json_token &t = ctx.tokens[i];
    const std::string text(ctx.text + t.start, ctx.text + t.end);
    if (t.type == JSON_STRING || t.type == JSON_PRIMITIVE) {
        *out += (t.type == JSON_STRING ? "s" : "p") + std::to_string(text.size()) + ":" + text;
        return;
    }
    *out += t.type == JSON_OBJECT ? '{' : '[';
    const int32_t last = i + t.descendants;
    for (int32_t c = i + 1; c <= last; c += 1 + ctx.tokens[c].descendants) {
        if (ctx.tokens[c].parent != i) continue;
        dump(ctx, c, out);
        const bool key = t.type == JSON_OBJECT && ctx.tokens[c].type >= JSON_STRING;
        if (key && ctx.tokens[c].size && c < last && ctx.tokens[c + 1].parent == c) {
            *out += '=';
            dump(ctx, c + 1, out);
        }
        *out += ',';
    }
    *out += t.type == JSON_OBJECT ? '}' : ']';
}

// The library's walk over the children of the container at i, and the value it gives each
// member, against the oracle's reading above.
void check_walk(const json_ctx &ctx, int32_t i) {
    const json_token &t = ctx.tokens[i];
    const int32_t last = i + t.descendants;
    const json_token *w = json_first(ctx.tokens + i);
    for (int32_t c = i + 1; c <= last; c += 1 + ctx.tokens[c].descendants) {
        if (ctx.tokens[c].parent != i) continue;
        check(w == ctx.tokens + c, "walk misses a child");
        const bool key = t.type == JSON_OBJECT && ctx.tokens[c].type >= JSON_STRING;
        const bool valued = key && ctx.tokens[c].size && c < last && ctx.tokens[c + 1].parent == c;
        check(json_value(w) == (valued ? w + 1 : nullptr), "wrong member value");
        w = json_next(w);
    }
    check(w == nullptr, "walk goes past the children");
}

// Whether the keys of every object differ as the tokenizer decoded them in place.
bool keys_differ(const json_ctx &ctx) {
    for (int32_t i = 0; i < ctx.count; i++) {
        if (ctx.tokens[i].type != JSON_OBJECT) continue;
        std::set<std::string> keys;
        const int32_t last = i + ctx.tokens[i].descendants;
        for (int32_t c = i + 1; c <= last; c += 1 + ctx.tokens[c].descendants) {
            const json_token &k = ctx.tokens[c];
            if (k.parent != i) continue;
            if (!keys.emplace(ctx.text + k.start, ctx.text + k.end).second) return false;
        }
    }
    return true;
}

std::string tree(const json_ctx &ctx) {
    std::string out;
    if (ctx.max_weight <= kMaxDumpWeight) dump(ctx, 0, &out);
    return out;
}

// Reads every string and primitive the way callers do, and looks each key up again. Containers
// are not read as text: that writes a NUL after their closing bracket, which in lenient texts
// ([[1]2]) may be the first byte of the next value.
void read_values(const json_ctx &ctx) {
    for (int32_t i = 0; i < ctx.count; i++) {
        const json_token *t = ctx.tokens + i;
        const json_token *p = json_parent(t);
        check(!p || (p < t && (p->type == JSON_OBJECT || p->type == JSON_ARRAY)), "bad parent");
        if (t->type == JSON_OBJECT || t->type == JSON_ARRAY) {
            check_walk(ctx, i);
            json_tok(t, "0");
            json_tok(t, "a/1/b");
            continue;
        }
        json_tod(t);
        json_toi(t);
        json_toui(t);
        json_tob(t);
        json_can_num(t);
        const char *s = json_tos(t);
        if (s && p && p->type == JSON_OBJECT && t->parent == p - ctx.tokens) json_param_tok(p, s);
    }
}

// An array read as a table: its first element the header, the others rows, each row read with
// the header's first names and a few that are missing. Last, as reading a container cell
// terminates its text in place.
void read_table(const json_token *root) {
    if (root->type != JSON_ARRAY) return;
    const json_token *header = json_param_tok(root, "0");
    jkr_reader r;
    jkr_init(&r, header, nullptr);
    const char *names[] = {"a", "b", "", "zz", "a"};
    for (int32_t i = 1; i < 8; i++) {
        const json_token *row = json_param_tok(root, std::to_string(i).c_str());
        if (!row) break;
        for (const char *n : names) {
            jkr_int(&r, row, n, -1);
            jkr_uint(&r, row, n, 1);
            jkr_dbl(&r, row, n, 0.5);
            jkr_str(&r, row, n, "def");
            jkr_tok(&r, row, n);
        }
        if (i == 4) jkr_reset(&r);
    }
}

// The reader of peers' texts agrees with the checks: a text that is not strict fails as invalid
// whatever its size, a strict one within the bound parses unless a key repeats, and one past it
// fails for its size; the ids of a strict text are found, each object's first, in order.
void read_strict(const char *text, size_t size, bool strict, bool unique) {
    constexpr int32_t kBound = 8;
    Text copy(text, size);
    json_ctx ctx;
    json_init_ctx(&ctx);
    const json_token *root = json_read_strict(&ctx, copy.buf, copy.len, kBound);
    if (!strict) check(ctx.error == JSON_ERROR_INVALID, "a text that is not JSON not refused");
    if (strict && unique)
        check(root != nullptr || ctx.error == JSON_ERROR_TOO_MANY, "a strict text refused");
    if (root != nullptr) check(unique && ctx.count <= kBound, "a text past the checks parsed");
    if (ctx.error == JSON_ERROR_TOO_MANY) check(strict, "a text that is not JSON taken as large");
    json_free_ctx(&ctx);
    json_found found[4];
    const int32_t n = json_strict_find(text, int64_t(size), "id", found, 4);
    check((n >= 0) == strict, "ids found in a text that is not strict");
    for (int32_t i = 0; i < std::min(n, 4); i++) {
        check(found[i].start < found[i].end && size_t(found[i].end) <= size, "id out of the text");
        check(i == 0 || found[i].element > found[i - 1].element, "ids out of order");
    }
    // The reader finds the same ids in its own pass, read or refused for its size.
    Text again(text, size);
    json_init_ctx(&ctx);
    json_found in_pass[4];
    int32_t m = 0;
    json_read_strict_find(&ctx, again.buf, again.len, kBound, "id", in_pass, 4, &m);
    check(m == (ctx.error == JSON_ERROR_INVALID ? -1 : n), "the reader found other ids");
    for (int32_t i = 0; i < std::min(m, 4); i++)
        check(in_pass[i].element == found[i].element && in_pass[i].start == found[i].start &&
                  in_pass[i].end == found[i].end,
              "the reader found an id elsewhere");
    json_free_ctx(&ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    Text in(data, size);
    const auto *text = reinterpret_cast<const char *>(data);
    const bool strict = json_strict_text(text, int64_t(size));
    const bool unique = json_strict_unique(text, int64_t(size));
    check(strict || !unique, "keys checked in a text that is not strict");
    read_strict(text, size, strict, unique);
    json_ctx ctx;
    json_init_ctx(&ctx);
    json_token *root = json_read_ctx(&ctx, in.buf, in.len);
    if (root) {
        check(ctx.parse_end > 0 && ctx.parse_end <= in.len, "parse_end out of the text");
        if (strict) check(unique == keys_differ(ctx), "keys told one otherwise than tokenized");
        const std::string out = stringify(root);

        Text again_text(out.data(), out.size());
        json_ctx again;
        json_init_ctx(&again);
        json_token *again_root = json_read_ctx(&again, again_text.buf, again_text.len);
        check(again_root != nullptr, "written text does not parse");
        check(stringify(again_root) == out, "written text does not write the same");
        // Writing leaves out tokens and so can only lower the weight: a deep text may write out
        // shallow enough to dump while the text itself is not.
        if (ctx.max_weight <= kMaxDumpWeight) {
            check(tree(again) == tree(ctx), "written text reads as another tree");
        }
        json_free_ctx(&again);

        read_values(ctx);
        check(stringify(root) == out, "reading values changed the written text");

        // Every third value replaced, by turns with a text and with nothing.
        std::vector<json_replacement> list;
        for (int32_t i = 0; i < ctx.count; i += 3) {
            const bool text = list.size() % 2;
            list.push_back({ctx.tokens + i, text ? "0" : nullptr, 0});
        }
        const std::string replaced =
            stringify(root, list.data(), static_cast<int32_t>(list.size()));
        if (!replaced.empty()) {
            Text r(replaced.data(), replaced.size());
            json_ctx rc;
            json_init_ctx(&rc);
            check(json_read_ctx(&rc, r.buf, r.len) != nullptr, "replaced text does not parse");
            json_free_ctx(&rc);
        }
        read_table(root);

        // The parse moved out reads the same on its own copy of the text, which is then spoilt.
        const std::string before = stringify(root);
        json_token *moved = json_detach(&ctx);
        check(moved != nullptr && ctx.count == 0, "the parse did not move");
        memset(in.buf, '#', size_t(in.len));
        check(stringify(moved) == before, "the moved parse writes another text");
        json_free(moved);
    }
    json_free_ctx(&ctx);
    return 0;
}

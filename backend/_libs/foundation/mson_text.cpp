// The tree as JSON text: built from tokens, written compact or pretty, saved to a file.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file.h"
#include "jstr.h"
#include "mson.h"
#include "mson_internal.h"
#include "str.h"

namespace {

// ---- Building from tokens ----

// A primitive's number as strtod reads it in the C locale. strtod stops only at a byte that
// cannot continue a number, and the byte after the token may be one (a caller's text need not
// end in NUL), so it reads a terminated copy of exactly the token's bytes; json_tod terminates in
// place, which for a number that ends the text writes past it.
double token_number(const char *s, int32_t len) {
    char small[64];
    std::string big;
    const char *text = small;
    if (static_cast<size_t>(len) < sizeof small) {
        memcpy(small, s, static_cast<size_t>(len));
        small[len] = 0;
    } else {
        big.assign(s, static_cast<size_t>(len));
        text = big.c_str();
    }
    return str_to_dbl(text);
}

// Texts of the tree are NUL-terminated, so a "\u0000" inside a string or key ends it there.
std::string_view token_text(const json_ctx *ctx, const json_token &t) {
    const char *s = ctx->text + t.start;
    return {s, strnlen(s, static_cast<size_t>(t.end - t.start))};
}

// The node of one token; a container comes back empty.
mson *node_of(const json_ctx *ctx, const json_token &t) {
    switch (t.type) {
        case JSON_OBJECT:
            return mson_new_node(MSON_OBJECT);
        case JSON_ARRAY:
            return mson_new_node(MSON_ARRAY);
        case JSON_STRING: {
            mson *node = mson_new_node(MSON_STRING);
            std::string_view text = token_text(ctx, t);
            node->value.str = str_ndup(text.data(), static_cast<int32_t>(text.size()));
            return node;
        }
        default:
            break;
    }
    const char *s = ctx->text + t.start;
    switch (s[0]) {
        case 't':
        case 'f': {
            mson *node = mson_new_node(MSON_BOOL);
            node->value.flag = s[0] == 't';
            return node;
        }
        case 'n':
            return mson_new_node(MSON_NULL);
        default: {
            mson *node = mson_new_node(MSON_NUMBER);
            node->value.num = token_number(s, t.end - t.start);
            return node;
        }
    }
}

// A key the tree can hold: a string or a primitive other than null, with a value right after
// it inside the object's tokens.
bool usable_key(const json_ctx *ctx, int32_t k, int32_t last) {
    const json_token &t = ctx->tokens[k];
    if (t.type == JSON_PRIMITIVE) {
        if (ctx->text[t.start] == 'n') return false;
    } else if (t.type != JSON_STRING) {
        return false;
    }
    return t.size > 0 && k + 1 <= last && ctx->tokens[k + 1].parent == k;
}

// ---- Writing ----

// Indentation is two blanks per level, counted up to level 101.
constexpr int32_t kMaxIndentLevel = 101;
constexpr auto kSpaces = [] {
    std::array<char, 210> blanks{};
    blanks.fill(' ');
    return blanks;
}();
static_assert(2 * kMaxIndentLevel <= static_cast<int32_t>(kSpaces.size()));

// Writes a tree without recursion: each open container is a frame on a list.
class Writer {
   public:
    explicit Writer(bool pretty) : pretty_(pretty) { jstr_init(&out_, 64); }
    ~Writer() {
        jstr_free(&out_);
        jstr_free(&scratch_);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void write(const mson *root);
    // Hands the text (from malloc) to the caller.
    char *take(size_t *len) {
        char *text = out_.buf;
        if (len) *len = out_.len;
        out_ = jstr{};
        return text;
    }

   private:
    using member_iter = std::map<std::string, mson *, std::less<>>::const_iterator;
    struct Frame {
        const mson *node;
        int32_t depth;
        int32_t done;  // children written
        member_iter next;
    };

    void cat(const char *s, size_t n) {
        // jstr_cat would take a length of 0 as "up to the NUL".
        if (n) jstr_cat(&out_, s, static_cast<int64_t>(n));
    }
    void indent(int32_t level) { cat(kSpaces.data(), 2 * static_cast<size_t>(level)); }
    void raw(const char *s, size_t n) {
        if (pretty_) {
            cat(s, n);
        } else {
            jstr_raw(&out_, s, static_cast<int64_t>(n));
        }
    }
    // The writer's value and key calls put in a comma after anything but a bracket or colon,
    // which suits the compact form only; the pretty form writes them into an empty scratch
    // writer and copies them over.
    void escaped(const char *s) {
        if (!pretty_) {
            jstr_ustr(&out_, s, -1);
            return;
        }
        jstr_reset(&scratch_);
        jstr_ustr(&scratch_, s, -1);
        cat(scratch_.buf, scratch_.len);
    }
    void key(const std::string &k) {
        if (!pretty_) {
            jstr_ukey(&out_, k.c_str(), -1);
            return;
        }
        jstr_reset(&scratch_);
        jstr_ukey(&scratch_, k.c_str(), -1);
        cat(scratch_.buf, scratch_.len);
        cat(" ", 1);
    }
    void scalar(const mson *node);
    void open(const mson *node, int32_t depth);
    void close(const Frame &f);

    bool pretty_;
    jstr out_{};
    jstr scratch_{};
    std::vector<Frame> stack_;
};

void Writer::scalar(const mson *node) {
    switch (node->type) {
        case MSON_STRING:
            if (node->value.str) {
                escaped(node->value.str);
                return;
            }
            break;
        case MSON_BOOL:
            if (node->value.flag) {
                raw("true", 4);
            } else {
                raw("false", 5);
            }
            return;
        case MSON_NUMBER:
            // "%.16g" would write nan or inf, which no JSON reader takes back.
            if (!std::isfinite(node->value.num)) {
                raw("0", 1);
            } else {
                char text[MSON_NUM_SIZE];
                raw(text, mson_num_text(text, node->value.num));
            }
            return;
        default:
            break;
    }
    raw("null", 4);
}

void Writer::open(const mson *node, int32_t depth) {
    const bool obj = node->type == MSON_OBJECT;
    if (pretty_) {
        cat(obj ? "{\n" : "[\n", 2);
    } else if (obj) {
        jstr_opn_obj(&out_);
    } else {
        jstr_opn_arr(&out_);
    }
    stack_.push_back({node, depth, 0, obj ? node->value.members->map.cbegin() : member_iter{}});
}

void Writer::close(const Frame &f) {
    const bool obj = f.node->type == MSON_OBJECT;
    if (!pretty_) {
        if (obj) {
            jstr_cls_obj(&out_);
        } else {
            jstr_cls_arr(&out_);
        }
        return;
    }
    cat("\n", 1);
    indent(std::min(f.depth, kMaxIndentLevel - 1));
    cat(obj ? "}" : "]", 1);
}

void Writer::write(const mson *root) {
    if (root->type != MSON_OBJECT && root->type != MSON_ARRAY) {
        scalar(root);
        return;
    }
    open(root, 0);
    while (!stack_.empty()) {
        Frame &f = stack_.back();
        const std::string *k = nullptr;
        const mson *child;
        if (f.node->type == MSON_OBJECT) {
            if (f.next == f.node->value.members->map.cend()) {
                close(f);
                stack_.pop_back();
                continue;
            }
            k = &f.next->first;
            child = f.next->second;
            ++f.next;
        } else {
            if (f.done == f.node->value.items->count) {
                close(f);
                stack_.pop_back();
                continue;
            }
            child = static_cast<const mson *>(f.node->value.items->items[f.done]);
        }
        const int32_t depth = f.depth + 1;
        if (pretty_) {
            if (f.done > 0) cat(",\n", 2);
            indent(std::min(depth, kMaxIndentLevel));
        }
        f.done++;
        if (k) key(*k);
        // May add a frame, after which f is no longer valid.
        if (child->type == MSON_OBJECT || child->type == MSON_ARRAY) {
            open(child, depth);
        } else {
            scalar(child);
        }
    }
}

mson *tree_of(json_token *tok) {
    mson *tree = mson_parse_ex(tok);
    json_free(tok);
    return tree;
}

}  // namespace

mson *mson_parse_ex(const json_token *tok) {
    if (!tok || !tok->ctx) return nullptr;
    const json_ctx *ctx = tok->ctx;
    const json_token *toks = ctx->tokens;
    mson *root = node_of(ctx, *tok);
    if (tok->type != JSON_OBJECT && tok->type != JSON_ARRAY) return root;

    // One pass over the root's tokens. The lenient grammar lets tokens hang below values (the
    // '2' of '[1:2]') and puts keys without values in objects, so a token counts only when its
    // parent is the innermost open container; everything else is passed over. Containers are
    // left by their descendants count, never by walking parent links.
    struct Open {
        int32_t tok;
        int32_t last;  // index of its last descendant
        mson *node;
    };
    const auto first = static_cast<int32_t>(tok - toks);
    std::vector<Open> open{{first, first + tok->descendants, root}};
    for (int32_t j = first + 1; j <= first + tok->descendants;) {
        while (j > open.back().last) open.pop_back();
        const Open &o = open.back();
        if (toks[j].parent != o.tok) {
            j++;
            continue;
        }
        int32_t at = j;  // the token of the value
        mson *child;
        if (o.node->type == MSON_ARRAY) {
            child = node_of(ctx, toks[at]);
            mson_push(o.node, child);
        } else {
            if (!usable_key(ctx, j, o.last)) {
                j++;
                continue;
            }
            at = j + 1;
            child = node_of(ctx, toks[at]);
            mson_put_member(o.node, std::string(token_text(ctx, toks[j])), child);
        }
        const json_token &v = toks[at];
        if ((v.type == JSON_OBJECT || v.type == JSON_ARRAY) && v.descendants > 0) {
            open.push_back({at, at + v.descendants, child});
        }
        j = at + 1;
    }
    return root;
}

mson *mson_parse(char *text, int32_t len) {
    json_token *tok = json_read(text, len);
    return tok ? tree_of(tok) : nullptr;
}

mson *mson_open(const char *path) {
    json_token *tok = json_open(path);
    return tok ? tree_of(tok) : nullptr;
}

mson *mson_open_subpath(const char *dir, const char *name) {
    json_token *tok = json_open_subpath(dir, name);
    return tok ? tree_of(tok) : nullptr;
}

char *mson_stringify(const mson *node, uint8_t pretty) {
    if (!node) return nullptr;
    Writer w(pretty != 0);
    w.write(node);
    return w.take(nullptr);
}

int64_t mson_save(const mson *node, const char *path, uint8_t pretty) {
    if (!path || strstr(path, "..")) return -1;
    if (!node) return file_save(path, "", 0);
    Writer w(pretty != 0);
    w.write(node);
    size_t len = 0;
    char *text = w.take(&len);
    int64_t written = file_save(path, text, static_cast<int64_t>(len));
    free(text);
    return written;
}

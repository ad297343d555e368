// Re-serialisation: a token's subtree written back out as compact JSON, with replacements.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "json.h"
#include "mem.h"
#include "str_internal.h"

// One open container or key of the writer. A frame ends after the last token of its subtree;
// tokens are then known to be its children by their parent link.
struct json_frame {
    int32_t tok;      // index of the container or key
    int32_t last;     // index of the last token of its subtree
    int32_t written;  // children written, for the commas
    int32_t type;     // JSON_OBJECT, JSON_ARRAY, or kKey
};

namespace {

constexpr int32_t kKey = 0;

// The largest block a json_buffer can describe: its capacity is a power of two in 32 bits.
constexpr int64_t kMaxCap = int64_t{1} << 30;

// Appends to a json_buffer by its growth rule; the NUL is written once at the end.
class Out {
   public:
    explicit Out(json_buffer *b) : b_(b) {}

    void put(const char *p, size_t n) {
        reserve(n);
        memcpy(b_->buf + b_->len, p, n);
        b_->len += static_cast<int32_t>(n);
    }
    void put(char c) {
        reserve(1);
        b_->buf[b_->len++] = c;
    }
    // Escaped as the jstr writer escapes, each run that needs no escape in one piece.
    void escaped(const char *text, size_t n) {
        str_json_escape(text, n,
                        [this](const char *run, size_t run_len, const char *esc, size_t esc_len) {
                            put(run, run_len);
                            put(esc, esc_len);
                        });
    }
    void finish() {
        reserve(0);
        b_->buf[b_->len] = 0;
    }

   private:
    // Room for n more bytes and the NUL: the capacity doubles, from 1, until it exceeds the text.
    void reserve(size_t n) {
        const int64_t need = int64_t{b_->len} + static_cast<int64_t>(n);
        if (b_->buf && need < b_->cap) return;
        if (need >= kMaxCap) mem_die("json", "text too large");
        int64_t cap = b_->cap > 0 ? b_->cap : 1;
        while (cap <= need) cap *= 2;
        b_->buf = static_cast<char *>(mem_realloc("json", b_->buf, static_cast<size_t>(cap)));
        b_->cap = static_cast<int32_t>(cap);
    }

    json_buffer *b_;
};

// Makes room for `need` frames; the tokenizer's max_weight covers every stack the walk builds, so
// growing past it happens only for contexts made otherwise.
bool reserve_frames(json_ctx *ctx, int32_t need) {
    if (need <= ctx->stack_capacity) return true;
    if (need > INT16_MAX) return false;
    ctx->stack = static_cast<json_frame *>(
        mem_realloc("json", ctx->stack, static_cast<size_t>(need) * sizeof(json_frame)));
    ctx->stack_capacity = static_cast<int16_t>(need);
    return true;
}

class Writer {
   public:
    Writer(json_buffer *b, const json_token *top, const json_replacement *list, int32_t entries)
        : out_(b),
          ctx_(top->ctx),
          tokens_(ctx_->tokens),
          first_(static_cast<int32_t>(top - tokens_)),
          last_(std::min(first_ + top->descendants, ctx_->count - 1)),
          list_(list),
          entries_(list ? entries : 0) {}

    void run();

   private:
    json_frame *top() { return depth_ ? ctx_->stack + depth_ - 1 : nullptr; }
    void comma(json_frame *f) {
        if (f && f->written++) out_.put(',');
    }
    bool replaced(int32_t i, json_frame *f);
    void push(int32_t tok, int32_t last, int32_t type);
    void key(int32_t i);
    void value(int32_t i);
    void close();

    Out out_;
    json_ctx *ctx_;
    const json_token *tokens_;
    int32_t first_;
    int32_t last_;
    const json_replacement *list_;
    int32_t entries_;
    int32_t next_entry_ = 0;
    int32_t depth_ = 0;
};

void Writer::run() {
    reserve_frames(ctx_, ctx_->max_weight);
    for (int32_t i = first_; i <= last_; i++) {
        const json_token &t = tokens_[i];
        while (depth_ && top()->last < i) close();
        json_frame *f = top();
        // Only children of the innermost frame are written. The others are tokens the lenient
        // grammar hangs below a string or primitive ([1:2]); they go with their subtree.
        if (f && t.parent != f->tok) {
            i += t.descendants;
            continue;
        }
        const bool is_key = f && f->type == JSON_OBJECT;
        if (!is_key && replaced(i, f)) {
            i += t.descendants;
            continue;
        }
        comma(f);
        if (t.type == JSON_OBJECT || t.type == JSON_ARRAY) {
            push(i, i + t.descendants, t.type);
        } else if (is_key) {
            key(i);
        } else {
            value(i);
        }
    }
    while (depth_) close();
    out_.finish();
}

// Applies the replacement entry for token i, if the next one targets it. Entries for tokens
// already passed (keys, left-out tokens, or a list out of order) are dropped on the way.
bool Writer::replaced(int32_t i, json_frame *f) {
    const json_token *t = tokens_ + i;
    std::less<const json_token *> before;
    while (next_entry_ < entries_ &&
           (!list_[next_entry_].target || before(list_[next_entry_].target, t))) {
        next_entry_++;
    }
    if (next_entry_ == entries_ || list_[next_entry_].target != t) return false;
    const json_replacement &r = list_[next_entry_++];
    if (r.text) {
        comma(f);
        out_.put(r.text, r.len > 0 ? static_cast<size_t>(r.len) : strlen(r.text));
    } else if (f && f->type == kKey) {
        comma(f);
        out_.put("null", 4);
    }
    return true;
}

void Writer::push(int32_t tok, int32_t last, int32_t type) {
    if (!reserve_frames(ctx_, depth_ + 1)) mem_die("json", "nesting too deep");
    ctx_->stack[depth_++] = json_frame{tok, last, 0, type};
    if (type != kKey) out_.put(type == JSON_OBJECT ? '{' : '[');
}

// A key opens a frame that ends with its value. A primitive key is written bare, as it came, and
// a key without value without a colon, so that the text reads back into the same tokens.
void Writer::key(int32_t i) {
    const json_token &k = tokens_[i];
    // The value must lie in the object's range: a key inside a closed object may have been given
    // a child after the object closed ([{a}:1]).
    const bool has_value = k.size > 0 && i < top()->last && tokens_[i + 1].parent == i;
    if (k.type == JSON_STRING) {
        out_.put('"');
        out_.escaped(ctx_->text + k.start, static_cast<size_t>(k.end - k.start));
        out_.put('"');
    } else {
        out_.put(ctx_->text + k.start, static_cast<size_t>(k.end - k.start));
    }
    if (!has_value) return;
    out_.put(':');
    push(i, i + 1 + tokens_[i + 1].descendants, kKey);
}

void Writer::value(int32_t i) {
    const json_token &t = tokens_[i];
    const char *s = ctx_->text + t.start;
    const auto n = static_cast<size_t>(t.end - t.start);
    if (t.type == JSON_STRING) {
        out_.put('"');
        out_.escaped(s, n);
        out_.put('"');
    } else {
        out_.put(s, n);
    }
}

void Writer::close() {
    const json_frame &f = ctx_->stack[--depth_];
    if (f.type == JSON_OBJECT) out_.put('}');
    if (f.type == JSON_ARRAY) out_.put(']');
}

char *write(json_buffer *b, const json_token *tok, int32_t *len, const json_replacement *list,
            int32_t entries) {
    b->len = 0;
    if (!tok || !tok->ctx) {
        if (b->buf) b->buf[0] = 0;
        if (len) *len = 0;
        return nullptr;
    }
    Writer(b, tok, list, entries).run();
    if (len) *len = b->len;
    return b->buf;
}

char *write_new(const json_token *tok, int32_t *len, const json_replacement *list,
                int32_t entries) {
    if (!tok || !tok->ctx) {
        if (len) *len = 0;
        return nullptr;
    }
    json_buffer b;
    json_init_buffer(&b, tok);
    return write(&b, tok, len, list, entries);
}

}  // namespace

void json_init_buffer(json_buffer *b, const json_token *tok) {
    *b = json_buffer{};
    if (!tok) return;
    const int64_t span = int64_t{tok->end} - tok->start + 3;
    int64_t cap = 1;
    while (cap <= span) cap *= 2;
    if (cap > kMaxCap) mem_die("json", "text too large");
    b->buf = static_cast<char *>(mem_alloc("json", static_cast<size_t>(cap)));
    b->buf[0] = 0;
    b->cap = static_cast<int32_t>(cap);
}

void json_free_buffer(json_buffer *b) {
    free(b->buf);
    *b = json_buffer{};
}

char *json_stringify(const json_token *tok, int32_t *len) {
    return write_new(tok, len, nullptr, 0);
}

char *json_stringify_ex(const json_token *tok, int32_t *len, const json_replacement *list,
                        int32_t entries) {
    return write_new(tok, len, list, entries);
}

char *json_stringify_buf(json_buffer *b, const json_token *tok, int32_t *len) {
    return write(b, tok, len, nullptr, 0);
}

char *json_stringify_ex_buf(json_buffer *b, const json_token *tok, int32_t *len,
                            const json_replacement *list, int32_t entries) {
    return write(b, tok, len, list, entries);
}

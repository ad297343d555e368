// Test helper: a JSON text parsed in place into a caller-owned context, for the tests of the
// token readers and writers.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json.h"

namespace test {

// The block holds the text and one spare byte that is a digit, not a NUL: a reader that uses the
// spare byte without terminating the text first reads a wrong number, and one that reads further
// trips the sanitizer.
class JsonDoc {
   public:
    explicit JsonDoc(std::string_view in) {
        buf_ = static_cast<char *>(malloc(in.size() + 1));
        memcpy(buf_, in.data(), in.size());
        buf_[in.size()] = '7';
        json_init_ctx(&ctx_);
        root_ = json_read_ctx(&ctx_, buf_, static_cast<int32_t>(in.size()));
    }
    ~JsonDoc() {
        json_free_ctx(&ctx_);
        free(buf_);
    }
    JsonDoc(const JsonDoc &) = delete;
    JsonDoc &operator=(const JsonDoc &) = delete;

    // Null when the text did not parse.
    json_token *root() const { return root_; }
    // The value at a key or path (json_tok).
    json_token *operator[](const char *path) const { return json_tok(root_, path); }
    json_ctx &ctx() { return ctx_; }

   private:
    char *buf_;
    json_ctx ctx_;
    json_token *root_;
};

}  // namespace test

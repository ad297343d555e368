// json_: one-pass JSON tokenizer. It turns a text into a flat array of tokens in document order
// and unescapes strings in place, so every value can later be read as a NUL-terminated text
// without copying. It owns the token arrays of its contexts, and the text only where a function
// says so; reading values from tokens and writing them back out are left to the accessors built
// on these tokens.
#pragma once

#include <cstdint>

// Token types.
enum : int32_t {
    JSON_OBJECT = 1,
    JSON_ARRAY = 2,
    JSON_STRING = 3,
    JSON_PRIMITIVE = 4,  // number, true, false, null or any other bare word
};

// Values of json_ctx::error.
enum : uint8_t {
    JSON_OK = 0,
    JSON_ERROR_UNTERMINATED = 0xFD,  // the text ends inside a string or with a container open
    JSON_ERROR_INVALID = 0xFE,
};

// Largest nesting weight a text may reach: each open object counts 2 (a frame for the object and
// one for its key), each open array 1. Deeper texts are refused as invalid.
constexpr int32_t JSON_MAX_WEIGHT = INT16_MAX;

struct json_ctx;
// A frame of the work stack that writers of token trees keep in the context; defined by them.
struct json_frame;

// One value, key, container or element. Tokens stand in the order of their first byte, each
// before its children. A key is a token (as a rule a string) whose parent is its object and
// whose only child is the member's value. A pointer to a token is the handle of a parsed value;
// it stays valid until its context is parsed again or freed.
struct json_token {
    json_ctx *ctx;        // the parse it belongs to
    int32_t type;         // JSON_OBJECT ... JSON_PRIMITIVE
    int32_t parent;       // index of the parent token, -1 for the root
    int32_t start;        // container: its "{" or "["; string: first byte after the quote;
                          // primitive: its first byte
    int32_t end;          // just past: the closing bracket; the unescaped content (so end - start
                          // is its length); the primitive's last byte
    int32_t size;         // number of direct children
    int32_t descendants;  // container: the tokens right after it that belong to it; else 0
};

// One parse of one text.
struct json_ctx {
    // Read-only for callers.
    json_token *tokens;  // owned; tokens[0] is the root
    int32_t count;       // tokens of the last successful parse, 0 after a failure
    int32_t capacity;    // room of tokens; kept and only grown across parses
    int32_t parse_end;   // after success: offset just past the first complete value
    char *text;          // the parsed text, strings unescaped in place
    int32_t text_len;
    int16_t max_weight;  // largest nesting weight reached
    uint8_t owns_text;   // 1 when json_free frees text (with free())
    uint8_t error;       // JSON_OK, JSON_ERROR_INVALID or JSON_ERROR_UNTERMINATED
    // Private to the writers of token trees: a block from malloc/realloc, freed with the context.
    json_frame *stack;
    int16_t stack_capacity;
};

// In-place parsing (json_read_ctx, json_read): the tokenizer writes only inside the text, where
// strings shrink as their escapes are decoded. Readers of token values later terminate a value
// in place by writing a NUL just past it, which for a value that ends the text is the byte at
// offset length. The caller must therefore keep length + 1 writable bytes (the text plus one
// spare byte, usually its NUL) for as long as the tokens are read.

// Sets every field of a caller-owned context to zero.
void json_init_ctx(json_ctx *ctx);
// Frees the token array and the stack of a context and zeroes their fields; the text and the
// record stay. A null context is ignored.
void json_free_ctx(json_ctx *ctx);

// Tokenizes the text (length < 0: up to its NUL) into the context, reusing its token array, so a
// module that parses message after message keeps one context. Blanks before the first value are
// skipped, and nothing after the first complete value is examined. Returns the root token with
// error 0, or null with count 0 and error JSON_ERROR_INVALID or JSON_ERROR_UNTERMINATED (a text
// holding no value counts as unterminated; a null text as invalid). text and text_len are set in
// both cases. After a failure the text may be partly unescaped.
json_token *json_read_ctx(json_ctx *ctx, char *text, int32_t len);
// Tokenizes the caller's text in place into a new context (see "In-place parsing"); the text stays
// the caller's and must outlive the tokens. Null for a null or empty text and on every failure.
// Release with json_free.
json_token *json_read(char *text, int32_t len);
// The same on a private NUL-terminated copy, which the context owns; the caller's text is not
// changed. Release with json_free.
json_token *json_safe(const char *text, int32_t len);
// Reads a whole regular file and parses it; the context owns the text. Null when the path is
// null, contains "..", is not a regular file, cannot be read whole, is empty or does not parse.
json_token *json_open(const char *path);
// json_open of "dir/name" (cut to 4095 bytes); null when either text is null.
json_token *json_open_subpath(const char *dir, const char *name);
// A standalone copy of a value token and its subtree, with its own copy of the token's bytes plus
// one spare byte; offsets are relative to the copy, and the copied token is the root. Meant for
// values: the copy of a key would not hold its value. Null for a null token. Release with
// json_free.
json_token *json_copy(const json_token *tok);
// Frees the context a token belongs to: its text when owned, its arrays and the record. Any token
// of the context may be given; all of them are invalid afterwards. A null token, or one without
// context, does nothing. For contexts made by json_read, json_safe, json_open, json_open_subpath
// and json_copy; a caller-owned context is released with json_free_ctx. Returns 0.
int json_free(json_token *tok);

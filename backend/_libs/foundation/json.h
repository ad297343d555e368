// json_: one-pass JSON tokenizer, token access and re-serialisation. The tokenizer turns a text
// into a flat array of tokens in document order and unescapes strings in place; the accessors find
// values by key, index or path and convert them forgivingly; the re-serialiser writes a token's
// subtree back out as compact JSON, optionally replacing chosen values. The module owns the token
// arrays and work stacks of its contexts, and the text only where a function says so.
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
    JSON_ERROR_TOO_MANY = 0xFC,      // json_read_strict: more tokens than its bound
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
    uint8_t error;       // JSON_OK or a JSON_ERROR_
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
// json_read_ctx of a text that must be exactly one JSON value as json_strict_unique reads it
// (blanks around it allowed, each key once in its object) and of at most max_tokens tokens (0: no
// bound): for a text from a peer, where what the tokenizer takes beyond RFC 8259 ("1 1" as a
// value, text after the value) or a key written twice would be read as something its sender did
// not mean. The grammar and UTF-8 are checked and the tokens counted in one pass before any is
// made, so a text that fails makes no token and grows no array: error JSON_ERROR_INVALID for a
// text that is not such a value whatever its size (a text cut short included), or
// JSON_ERROR_TOO_MANY for one that is but holds more tokens than the bound (its keys are not
// compared past the bound). Otherwise the token array grows once, to the count, and the parse is
// json_read_ctx's.
json_token *json_read_strict(json_ctx *ctx, char *text, int32_t len, int32_t max_tokens);
// Bytes the strict check (the functions of this module that check a text as json_strict_text
// does) has read on this thread, each pass counted: for a reader that must take a text in one pass.
extern thread_local uint64_t json_stat_strict_bytes;
// Where json_strict_find found a member.
struct json_found {
    int32_t element;  // -1: a member of the root object; else the index of the root array's
                      // element (an object) that holds it
    int32_t start;    // the value's JSON text is [start, end) of the text: a string with its
    int32_t end;      // quotes, as written
};
// For a text json_strict_text takes: the scalar values (strings and primitives) of the members
// whose key, decoded, is key, of the root when it is an object, and of each object element of a
// root array, the first such member of each object, in text order. The first room of them go to
// found; returns how many there are, or -1 for a text json_strict_text refuses (or a null key),
// when found's content is unspecified. One pass over the text and no token made.
int32_t json_strict_find(const char *text, int64_t size, const char *key, json_found *found,
                         int32_t room);
// json_read_strict that finds in its one pass what json_strict_find finds (a null key: nothing):
// the first room members go to found and *found_count is their count, whichever of JSON_OK and
// JSON_ERROR_TOO_MANY the read ends with, where a message refused for its size names its ids
// without a second pass over it. After JSON_ERROR_INVALID *found_count is -1 and found's content
// is unspecified.
json_token *json_read_strict_find(json_ctx *ctx, char *text, int32_t len, int32_t max_tokens,
                                  const char *key, json_found *found, int32_t room,
                                  int32_t *found_count);
// json_read_strict_find whose room grows in its one pass: *found (null, or a block of *room
// members from mem_alloc) is grown with mem_realloc, *found and *room following it, so that it
// holds the first limit members found (limit <= *room: it does not grow). The caller frees *found.
json_token *json_read_strict_gather(json_ctx *ctx, char *text, int32_t len, int32_t max_tokens,
                                    const char *key, json_found **found, int32_t *room,
                                    int32_t limit, int32_t *found_count);
// Tokenizes the caller's text in place into a new context (see "In-place parsing"); the text stays
// the caller's and must outlive the tokens. Null for a null or empty text and on every failure.
// Release with json_free.
json_token *json_read(char *text, int32_t len);
// The same on a private NUL-terminated copy, which the context owns; the caller's text is not
// changed. Release with json_free.
json_token *json_safe(const char *text, int32_t len);
// Whether the size bytes are exactly one JSON value as RFC 8259 writes it, in valid UTF-8 (utf.h),
// blanks around it allowed: what the tokenizer takes beyond that (bare words, members without a
// value, missing or extra commas, text after the value) fails here. False for a null or empty
// text. Nesting costs heap, not stack, so any depth is checked.
bool json_strict_text(const char *text, int64_t size);
// json_strict_text, and no object has two members whose keys read the same once their escapes are
// decoded as the tokenizer decodes them: a lookup takes the first of such members, other readers
// the last, so a document that holds both means two things.
bool json_strict_unique(const char *text, int64_t size);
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
// Moves the last successful parse of a caller-owned context into a new context with a copy of the
// text (plus a NUL), leaving the caller's context empty as json_init_ctx leaves it and its text
// untouched. The tokens keep their places, so a token of the old parse at index i is the new
// root + i. Costs one copy of the text, none of the tokens: for a large parse that must outlive
// its text. Null when the context holds no parse. Release with json_free.
json_token *json_detach(json_ctx *ctx);
// The bytes of memory that json_copy of tok, or json_detach of ctx, would hold from the heap (the
// record, the text and the token array), for a caller that counts them before it makes one. 0 for
// what those functions would refuse.
uint64_t json_copy_size(const json_token *tok);
uint64_t json_detach_size(const json_ctx *ctx);
// Frees the context a token belongs to: its text when owned, its arrays and the record. Any token
// of the context may be given; all of them are invalid afterwards. A null token, or one without
// context, does nothing. For contexts made by json_read, json_safe, json_open, json_open_subpath
// and json_copy; a caller-owned context is released with json_free_ctx. Returns 0.
int json_free(json_token *tok);

// ---- Token access ----
//
// Every function below accepts a null token (and a token without context) and then gives the
// "missing" result: null, 0 or false. None reports errors.
//
// Token text in place: the text of a token is the bytes from its start to its end. Functions that
// hand out or read a NUL-terminated text write a NUL at the token's end (see "In-place parsing"
// for the spare byte this needs). That byte is the closing quote of a string or the delimiter
// after a primitive, which the tokens no longer need; the tokens stay valid. A container's text
// read this way is not JSON (its strings are unescaped): json_stringify turns containers into
// text. Strings holding an escaped NUL (\u0000) end there when read as a NUL-terminated text.
//
// Conversions are forgiving and work on every token type: a missing value gives 0, false or null;
// a text whose first byte is "f" or "n" (false, null) reads as 0 and one beginning "t" as 1; a
// string such as "12" reads like the number 12; "yes", "abc" and containers read as 0. Number
// texts are read as the C library reads them in the "C" locale, whatever the process locale is.

// The token's text, NUL-terminated in place; null for the primitive null (any primitive whose
// first byte is "n"). For a string: its unescaped content without the quotes.
char *json_toktostr(const json_token *tok);
char *json_tos(const json_token *tok);  // the same
// end - start: the unescaped length of a string, the text length of a primitive.
int32_t json_tol(const json_token *tok);
// The text of a string token read whole; null for any other token and for a string holding a NUL
// (an escaped "\u0000"), whose C text would be another, shorter one.
const char *json_whole_str(const json_token *tok);
// After the word rule: whether the text read as a decimal integer (strtoll, base 10) is not 0.
bool json_tob(const json_token *tok);
// After the word rule: a text beginning "0x" in base 16, any other in base 10, as strtoll reads
// it (leading blanks and a sign accepted, trailing bytes ignored, overflow gives the nearest
// limit). '12.9' gives 12.
int64_t json_toi(const json_token *tok);
// As json_toi but always base 10, as strtoull reads it ("-1" gives 2^64 - 1).
uint64_t json_toui(const json_token *tok);
// After the word rule: the text as strtof reads it.
float json_tof(const json_token *tok);
// After the word rule: the text as strtod reads it; when the number read is followed by ",", the
// text is read again with that comma as the decimal point ('3,5' gives 3.5). Only the token's own
// bytes are read, and its text is not changed beyond the NUL at its end.
double json_tod(const json_token *tok);

// Type tests; a null token gives false except for json_is_null.
bool json_is_object(const json_token *tok);
bool json_is_array(const json_token *tok);
bool json_is_str(const json_token *tok);
bool json_is_bool(const json_token *tok);   // a primitive beginning "t" or "f"
bool json_is_true(const json_token *tok);   // a primitive beginning "t"
bool json_is_false(const json_token *tok);  // a primitive beginning "f"
bool json_is_null(const json_token *tok);   // missing, or a primitive beginning "n"
bool json_is_num(const json_token *tok);    // a primitive not beginning "t", "f" or "n"
bool json_is_int(const json_token *tok);    // json_is_num without "." or ","
bool json_is_dbl(const json_token *tok);    // json_is_num with "." or ","
// Any primitive, or a string beginning with a digit, or with "+" or "-" and a digit.
bool json_can_num(const json_token *tok);

// Navigation. Results point into the token's context (so they are not const, like strchr's).
//
// A member of an object by its key text (byte for byte, same length; a primitive key beginning
// "n" never matches; a key without a value is passed over), or an element of an array by the
// decimal index the key begins with (as strtoul reads it; a key without digits gives null). Null
// for any other token, a null key or no match. Only the container's direct children are visited,
// whole subtrees skipped through their descendants.
json_token *json_param_tok(const json_token *tok, const char *key);
// json_param_tok applied along a path of keys and indexes split at "/" ('params/options/5');
// empty segments are skipped, so a path without segments gives the token itself. Null for a null
// path or at the first miss.
json_token *json_path_tok(const json_token *tok, const char *path);
// json_path_tok when the text holds a "/", else json_param_tok. Every getter below looks up
// through it. A member whose value is null is found (its null token is returned).
json_token *json_tok(const json_token *tok, const char *key_or_path);
// The enclosing container: a member's value gives its object, an element its array, a key its
// object. Null for the root.
json_token *json_parent(const json_token *tok);
// The direct children of a container, in order: json_first gives the first (an array's first
// element, an object's first key), json_next the child after the one given, null after the last.
// Only tokens whose parent is the container count: what a lenient text hangs below a primitive
// ([1:2]) or behind a closed container ([[]:1]) is passed over, as lookups pass it over. Null for
// a token that is not a container (json_first) or not a container's direct child (json_next: a
// member's value gives null, walk its key). Code walks members and elements only through these,
// never by counting tokens: an object's size counts its keys, with or without a value.
//   for (json_token *key = json_first(obj); key; key = json_next(key)) {
//       json_token *value = json_value(key);  // null for {"a"}
json_token *json_first(const json_token *tok);
json_token *json_next(const json_token *tok);
// The value of a member given its key; null for a key without a value ({"a","b"}) and for any
// token that is not a key of an object (an element, a value, a container where a key should be).
json_token *json_value(const json_token *key);
// Whether tok is an array with an element whose text (json_toktostr) equals the text, as strcmp
// compares (the number 5 and the string "5" both match "5"); with a null text, whether an
// element is null.
bool json_in_array(const json_token *array, const char *text);

// Getters through json_tok. Texts are in place (json_toktostr) unless the name ends in "d": those
// return a new copy that the caller frees. A present null value gives null even from the "_def"
// forms; the default applies only when the value is missing.
char *json_str(const json_token *tok, const char *key);
char *json_strd(const json_token *tok, const char *key);
const char *json_str_def(const json_token *tok, const char *key, const char *def);
// Missing: a new copy of def, or null for a null def.
char *json_strd_def(const json_token *tok, const char *key, const char *def);
int64_t json_int(const json_token *tok, const char *key);
uint64_t json_uint(const json_token *tok, const char *key);
double json_dbl(const json_token *tok, const char *key);
bool json_bool(const json_token *tok, const char *key);
int64_t json_int_def(const json_token *tok, const char *key, int64_t def);
double json_dbl_def(const json_token *tok, const char *key, double def);
bool json_bool_def(const json_token *tok, const char *key, bool def);
int32_t json_size(const json_token *tok, const char *key);   // end - start of the value, or 0
int32_t json_count(const json_token *tok, const char *key);  // size of the value, or 0
bool json_exist(const json_token *tok, const char *key);
// A new compact JSON text of the value (json_stringify), which the caller frees; null if missing.
char *json_param_stringify(const json_token *tok, const char *key);

// Conversions of json_path_tok.
char *json_path_str(const json_token *tok, const char *path);
int64_t json_path_int(const json_token *tok, const char *path);
double json_path_dbl(const json_token *tok, const char *path);

// The getters through json_param_tok: one level, no paths. The "flt" pair reads by json_tof.
char *json_param_str(const json_token *tok, const char *key);
const char *json_param_str_def(const json_token *tok, const char *key, const char *def);
char *json_param_strd(const json_token *tok, const char *key);
char *json_param_strd_def(const json_token *tok, const char *key, const char *def);
int64_t json_param_int(const json_token *tok, const char *key);
int64_t json_param_int_def(const json_token *tok, const char *key, int64_t def);
float json_param_flt(const json_token *tok, const char *key);
float json_param_flt_def(const json_token *tok, const char *key, float def);
double json_param_dbl(const json_token *tok, const char *key);
double json_param_dbl_def(const json_token *tok, const char *key, double def);
bool json_param_bool(const json_token *tok, const char *key);
bool json_param_bool_def(const json_token *tok, const char *key, bool def);

// ---- A member set in place ----

// A new text (from malloc; its length to *len) that is the text given (size bytes, < 0: up to
// its NUL) but for the members of its root object that have a value and whose key reads as key
// (decoded, as the lookups compare keys): the first keeps its key and what stands before its
// value, and gets the JSON text value in place of its own; each later one goes with the separator
// before it; without one, "key":value becomes the object's first member. With a null value they
// all go (one that comes first with the separator after it). Every other byte stays as given: the
// other members as written (their numbers, escapes and repeated keys), the blanks, what the
// lenient grammar takes beyond JSON, and anything after the root. key is written between quotes
// as given, so it must need no escape. Null (*len 0) when the text does not parse (json_read),
// its root is no object, the new text would not fit in 32 bits, or the lookup of key in it would
// not give value or another member would still read as key (the lenient grammar can hang a
// member where its place is not its own).
char *json_set_member(const char *text, int32_t size, const char *key, const char *value,
                      int32_t *len);

// ---- Re-serialisation ----
//
// The writers turn a token and its subtree into compact JSON: no blanks, members and elements in
// token order, strings and keys escaped as the jstr writer escapes them (so \u00e9 or \/ in the
// input come out as the raw character), primitives copied exactly as written (1.50, or a bare
// word). Texts the tokenizer accepted beyond strict JSON keep their shape where it has one: a
// primitive key stays bare ({a:1}), a key without value stays without colon ({"a"}). Tokens that
// hang below a string or primitive ([1:2]) or behind a closed container ([[]:1]) are left out.
// Working frames live in the context's stack, sized by its max_weight and kept for the next call;
// no recursion.

// A reusable output buffer, owned by the caller. An all-zero record is empty.
struct json_buffer {
    // Read-only for callers.
    char *buf;    // the text, followed by a NUL once anything was written; from malloc
    int32_t len;  // length of the text
    int32_t cap;  // size of buf: a power of two once anything was written
};

// One value to replace while writing. Entries are consumed in list order, so a list must follow
// token order; an entry whose token the writer has passed (a key, a token left out, an entry out
// of order) or never reaches is dropped.
struct json_replacement {
    const json_token *target;  // a value token: string, primitive or container (written whole);
                               // keys are not replaced
    const char *text;          // ready JSON text to write instead; null: a member's value becomes
                               // null, an array element is left out (with its comma), a top
                               // value writes nothing
    int32_t len;               // length of text; 0 or less: up to its NUL
};

// Zeroes the buffer (a block it held is not freed); with a token, allocates a first block of the
// smallest power of two above the token's text span + 3.
void json_init_buffer(json_buffer *b, const json_token *tok);
// Frees the block and zeroes the buffer.
void json_free_buffer(json_buffer *b);

// A new text holding the token written out, which the caller frees; the length goes to *len when
// len is not null. Null and length 0 for a null token. A text that would reach 1 GiB ends the
// process, as running out of memory does.
char *json_stringify(const json_token *tok, int32_t *len);
char *json_stringify_ex(const json_token *tok, int32_t *len, const json_replacement *list,
                        int32_t entries);
// The same into the caller's buffer: its old text is discarded, its block kept and grown (the
// capacity doubles, from 1, until it exceeds the text). Returns the buffer's block, valid until
// the buffer is used again; null and length 0 (and an empty text) for a null token.
char *json_stringify_buf(json_buffer *b, const json_token *tok, int32_t *len);
char *json_stringify_ex_buf(json_buffer *b, const json_token *tok, int32_t *len,
                            const json_replacement *list, int32_t entries);

// kv_: an ordered list of name/value text pairs, duplicates allowed, insertion order kept.
// The HTTP layer carries header lists, query parameters and extra headers in it. Each item says
// whether the list owns its name and its value; borrowed texts (flags 0) stay the caller's, who
// keeps them alive as long as the list is read.
#pragma once

#include <cstdint>

enum : int32_t {
    KV_OWN_NAME = 1,   // the list frees the name
    KV_OWN_VALUE = 2,  // the list frees the value
};

struct kv_item {
    char *name;
    char *value;  // may be null
    int32_t flags;
};

struct kv_list {
    kv_item *items;    // owned array, insertion order; null while nothing is reserved
    int32_t count;     // pairs in use
    int32_t capacity;  // pairs allocated
};

// Zeroes the record, then reserves capacity items.
void kv_init(kv_list *list, int32_t capacity);
// Grows the array to n items when it holds fewer; never shrinks.
void kv_realloc(kv_list *list, int32_t n);
// Frees the owned texts of every item and the array; items becomes null, count and capacity are
// left as they are: only kv_init may follow. Nothing for a null list.
void kv_free(kv_list *list);
// Appends the pair as given (texts not copied); when the array is full it grows to twice the new
// count. Nothing when list or name is null.
void kv_push(kv_list *list, const char *name, const char *value, int32_t flags);
// Replaces the first item named exactly name (its owned texts freed by its old flags), or pushes
// a new one. Nothing when list or name is null.
void kv_set(kv_list *list, const char *name, const char *value, int32_t flags);

// Lookups by exact name; the first match counts. The _ci forms compare names without ASCII case.
// kv_index: the position, or -1 (also for a null list or name). Items whose name was cleared
// (null) never match: a writer of a list leaves them out the same way.
int32_t kv_index(const kv_list *list, const char *name);
int32_t kv_index_ci(const kv_list *list, const char *name);
// The value read as a decimal integer (strtoll, rest ignored; 0 for a null or empty value), or
// def when the name is absent.
int64_t kv_value_int(const kv_list *list, const char *name, int64_t def);
int64_t kv_value_int_ci(const kv_list *list, const char *name, int64_t def);
// The value read by strtod (0.0 for a null or empty value), or def when the name is absent.
double kv_value_dbl(const kv_list *list, const char *name, double def);
double kv_value_dbl_ci(const kv_list *list, const char *name, double def);
// The value pointer of the first match (null when that value is null), or def when absent.
const char *kv_value_str(const kv_list *list, const char *name, const char *def);
const char *kv_value_str_ci(const kv_list *list, const char *name, const char *def);

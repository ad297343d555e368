// text_map_: the one map from text keys to pointers that every module uses for its name lookups
// (objects by path, documents, translations, variables by name ...). Open addressing with linear
// probing over a power-of-two table of slots that keep each key's hash, so a miss or a collision
// rarely touches the key bytes. Iteration order is unspecified and changes as the map grows.
// The map owns its slot table and, with TEXT_MAP_OWN_KEYS, copies of its keys; the values always
// stay the caller's. An empty map holds no memory, so a record may carry one that stays empty.
// Single-threaded.
#pragma once

#include <cstdint>

// Flags of text_map_init.
enum : uint32_t {
    // The map copies each key it adds and frees the copies; without it the map keeps the
    // caller's pointer, and the key text must stay unchanged while its entry is in the map.
    TEXT_MAP_OWN_KEYS = 0x1,
};

// One entry, as lookups and iteration hand it out. A pointer to an item is valid until the map
// next grows or loses an entry; the value may be changed in place.
struct text_map_item {
    const char *key;  // nullptr marks an empty slot
    void *value;
    uint64_t hash;
};

struct text_map {
    // Read-only for callers.
    uint32_t count;  // entries
    // Private to the module.
    uint32_t mask;  // slots - 1 while a table exists, else 0
    uint32_t flags;
    text_map_item *slots;
};

// Sets the map to empty with the given flags; no memory is taken until the first add.
void text_map_init(text_map *m, uint32_t flags);

// Frees the slot table and the owned key copies, and leaves the map empty with its flags (it can
// be used again). The values are not touched: free them first, by iteration, when they are owned.
void text_map_free(text_map *m);

// The item of a key, or nullptr. The _n form takes a key of len bytes that need not be
// NUL-terminated (len < 0: up to its NUL); a key holding a NUL byte matches nothing.
text_map_item *text_map_find(const text_map *m, const char *key);
text_map_item *text_map_find_n(const text_map *m, const char *key, int64_t len);

// The value of a key, or nullptr when absent (or when nullptr was stored).
void *text_map_get(const text_map *m, const char *key);

// Adds the key with the value, or replaces the value of an existing key; a borrowed key pointer
// is then replaced by the one given, so the old text may be freed afterwards. 0, or ENOMEM with
// the map unchanged. A null key gives EINVAL.
int text_map_set(text_map *m, const char *key, void *value);

// Adds the key only when it is absent: 0, EEXIST (the map unchanged, *existing given when
// asked), ENOMEM or EINVAL as text_map_set.
int text_map_add(text_map *m, const char *key, void *value, void **existing);

// Removes the key: 0 with its value in *value when asked, or ENOENT. Removal moves later entries
// of the same probe run back into the gap, so a loop over text_map_next must not remove entries;
// collect the keys first.
int text_map_remove(text_map *m, const char *key, void **value);

// Iteration: start with *pos = 0 and call until it gives nullptr. Adding or removing entries
// between calls ends the walk's validity.
text_map_item *text_map_next(const text_map *m, uint32_t *pos);

// The hash of len bytes, as the map computes it (exposed for callers that keep hashes).
uint64_t text_map_hash(const char *key, uint64_t len);

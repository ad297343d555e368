// vec_: a growable array of fixed-size items stored by value.
// The holder belongs to the caller (a local or a field of another record); the module owns only
// the item memory. Callers read and write items in place through `data` and `count`.
#pragma once

#include <cstdint>

struct vec {
    // Read and written in place by callers: item k lies at data + k * item_size.
    int32_t count;      // items in use
    int32_t capacity;   // items that data has room for
    int32_t item_size;  // bytes per item, fixed by vec_init
    uint8_t *data;      // capacity * item_size bytes; nullptr while the capacity is 0
};

// Sets the vec to no items with room for `capacity` items of `item_size` bytes (a negative
// capacity counts as 0). Nothing is zeroed. Returns 0, or ENOMEM with the capacity 0.
int vec_init(vec *v, int32_t item_size, int32_t capacity);

// Makes room for one more item and returns the new, last slot. When the count after adding
// exceeds the capacity, the capacity becomes twice the new count; pointers into data stay valid
// until such a growth. With an item, its item_size bytes are copied into the slot (the item may
// lie inside data itself); with nullptr the slot is left as the memory holds it.
// Returns nullptr, with the vec unchanged, when the memory cannot grow.
void *vec_add(vec *v, const void *item);

// Drops every item; capacity and memory are kept.
void vec_reset(vec *v);

// Sorts the items in place with qsort; cmp receives pointers to two items. Items that compare
// equal end in no particular order.
void vec_sort(vec *v, int (*cmp)(const void *, const void *));

// Frees the item memory. The fields are not cleared: only vec_init may follow.
void vec_free(vec *v);

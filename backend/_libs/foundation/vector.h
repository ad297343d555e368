// vector_: a growable array of untyped pointers. The holder and the pointer array belong to the
// module; the objects the pointers name do not, and nothing here frees them.
// Growth: a full vector doubles (at least 1 slot) on vector_add and vector_insert and grows by
// one slot on vector_append; a removal that leaves a positive count equal to a quarter of the
// capacity (integer division) halves it.
#pragma once

#include <cstdint>

struct vector {
    // Read-only for callers; changed through the functions below.
    int32_t capacity;  // slots in items
    int32_t count;     // slots in use, 0 <= count <= capacity
    void **items;      // nullptr while the capacity is 0
};

// A new vector with no items and room for `capacity` pointers (none when 0 or less).
// Returns nullptr when memory runs out. Release with vector_free.
vector *vector_init(int32_t capacity);

// Sets the capacity to max(n, 1). Returns 0; EINVAL, changing nothing, when n is below the
// count; ENOMEM, keeping the old array and capacity, when the allocation fails.
int vector_resize(vector *v, int32_t n);

// Puts the item in slot count. A full vector first doubles (at least 1 slot).
// Returns 0, or ENOMEM with the item not added.
int vector_add(vector *v, void *item);

// As vector_add, but a full vector grows by exactly one slot: for arrays that stay short.
int vector_append(vector *v, void *item);

// Puts the item in slot `index` (0..count; count appends) after moving the items from there up
// by one. A full vector first doubles (at least 1 slot). Returns 0; EINVAL, doing nothing, for
// an index outside 0..count; ENOMEM with the item not added.
int vector_insert(vector *v, int32_t index, void *item);

// Removes the item at the index (nothing when outside 0..count-1); the items above move down
// and the freed top slot is set to nullptr. Then the vector halves when the count left is
// positive and equal to capacity / 4. The removed object is not freed.
void vector_delete(vector *v, int32_t index);

// The item at the index, or nullptr outside 0..count-1.
void *vector_get(const vector *v, int32_t index);

// Replaces the item at the index when 0 <= index < count; the old object is not freed.
void vector_set(vector *v, int32_t index, void *item);

// Drops every item; capacity and array are kept, the old pointers are not cleared.
void vector_clear(vector *v);

// Sorts the items with qsort; cmp receives pointers to two slots (each a pointer to an item
// pointer).
void vector_sort(vector *v, int (*cmp)(const void *, const void *));

// Calls cb(index, item) for index 0, 1, ... while the index is below the count, which is read
// again before each call, so cb may add or remove items. Stops at the first nonzero result and
// returns it; returns 0 when every item was visited.
int vector_enum(const vector *v, int (*cb)(int32_t index, void *item));

// Frees the array and the holder, not the objects; nullptr is ignored.
void vector_free(vector *v);

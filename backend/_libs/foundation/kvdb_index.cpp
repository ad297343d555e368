// The key index: open addressing with linear probing over record offsets. It keeps no key
// copies; keys are read from the image, so a moved image needs no fix-up.

#include <cstdlib>
#include <functional>

#include "kvdb_internal.h"

struct kvdb_index {
    uint64_t *offs;    // offset + 1 per slot, 0 for an empty slot
    uint32_t *hashes;  // hash of the slot's key
    uint64_t mask;     // slot count - 1; the slot count is a power of two
    uint64_t count;
};

namespace {

uint32_t hash_of(std::string_view key) {
    const uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Sets the table to `slots` empty slots; false, changing nothing, when memory runs out.
bool alloc_slots(kvdb_index *ix, uint64_t slots) {
    auto *offs = static_cast<uint64_t *>(calloc(slots, sizeof(uint64_t)));
    auto *hashes = static_cast<uint32_t *>(malloc(slots * sizeof(uint32_t)));
    if (offs == nullptr || hashes == nullptr) {
        free(offs);
        free(hashes);
        return false;
    }
    ix->offs = offs;
    ix->hashes = hashes;
    ix->mask = slots - 1;
    return true;
}

// Kept at most three quarters full, so that probes stay short.
bool too_full(uint64_t count, uint64_t slots) {
    return count * 4 > slots * 3;
}

}  // namespace

kvdb_index *kvdb_index_new(uint64_t expected) {
    uint64_t slots = 16;
    while (too_full(expected, slots)) slots *= 2;
    auto *ix = static_cast<kvdb_index *>(calloc(1, sizeof(kvdb_index)));
    if (ix == nullptr) return nullptr;
    if (!alloc_slots(ix, slots)) {
        free(ix);
        return nullptr;
    }
    return ix;
}

void kvdb_index_free(kvdb_index *ix) {
    if (ix == nullptr) return;
    free(ix->offs);
    free(ix->hashes);
    free(ix);
}

uint64_t kvdb_index_count(const kvdb_index *ix) {
    return ix == nullptr ? 0 : ix->count;
}

uint64_t kvdb_index_find(const kvdb_index *ix, const uint8_t *image, std::string_view key) {
    if (ix == nullptr) return KVDB_NONE;
    const uint32_t h = hash_of(key);
    for (uint64_t i = h & ix->mask; ix->offs[i] != 0; i = (i + 1) & ix->mask) {
        if (ix->hashes[i] == h && kvdb_key_at(image, ix->offs[i] - 1) == key) {
            return ix->offs[i] - 1;
        }
    }
    return KVDB_NONE;
}

bool kvdb_index_reserve(kvdb_index *ix) {
    const uint64_t slots = ix->mask + 1;
    if (!too_full(ix->count + 1, slots)) return true;
    kvdb_index old = *ix;
    if (!alloc_slots(ix, slots * 2)) return false;
    for (uint64_t i = 0; i < slots; i++) {
        if (old.offs[i] == 0) continue;
        uint64_t j = old.hashes[i] & ix->mask;
        while (ix->offs[j] != 0) j = (j + 1) & ix->mask;
        ix->offs[j] = old.offs[i];
        ix->hashes[j] = old.hashes[i];
    }
    free(old.offs);
    free(old.hashes);
    return true;
}

uint64_t kvdb_index_put(kvdb_index *ix, const uint8_t *image, uint64_t offset) {
    const std::string_view key = kvdb_key_at(image, offset);
    const uint32_t h = hash_of(key);
    uint64_t i = h & ix->mask;
    for (; ix->offs[i] != 0; i = (i + 1) & ix->mask) {
        if (ix->hashes[i] == h && kvdb_key_at(image, ix->offs[i] - 1) == key) {
            const uint64_t previous = ix->offs[i] - 1;
            ix->offs[i] = offset + 1;
            return previous;
        }
    }
    ix->offs[i] = offset + 1;
    ix->hashes[i] = h;
    ix->count++;
    return KVDB_NONE;
}

void kvdb_index_erase(kvdb_index *ix, const uint8_t *image, std::string_view key) {
    const uint32_t h = hash_of(key);
    uint64_t i = h & ix->mask;
    for (;; i = (i + 1) & ix->mask) {
        if (ix->offs[i] == 0) return;
        if (ix->hashes[i] == h && kvdb_key_at(image, ix->offs[i] - 1) == key) break;
    }
    // Backward shift instead of tombstones: every later entry of the probe run whose home slot
    // does not lie between the hole and itself moves into the hole, so lookups never stop early.
    for (uint64_t j = i;;) {
        j = (j + 1) & ix->mask;
        if (ix->offs[j] == 0) break;
        const uint64_t home = ix->hashes[j] & ix->mask;
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        ix->offs[i] = ix->offs[j];
        ix->hashes[i] = ix->hashes[j];
        i = j;
    }
    ix->offs[i] = 0;
    ix->count--;
}

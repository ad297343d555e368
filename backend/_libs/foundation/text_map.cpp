#include "text_map.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kFirstSlots = 8;
constexpr uint32_t kMaxSlots = 1u << 31;

constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ull;

uint64_t rotl(uint64_t v, int r) {
    return (v << r) | (v >> (64 - r));
}

// The final mix of MurmurHash3: every input bit reaches every output bit, so that the low bits
// the table indexes with are as good as the high ones.
uint64_t avalanche(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

uint32_t slot_count(const text_map *m) {
    return m->slots ? m->mask + 1 : 0;
}

bool same_key(const text_map_item &it, uint64_t hash, const char *key, uint64_t len) {
    return it.hash == hash && memcmp(it.key, key, len) == 0 && it.key[len] == '\0';
}

// The slot holding the key, or the empty slot where it would go. Needs a table.
text_map_item *probe(const text_map *m, const char *key, uint64_t len, uint64_t hash) {
    for (uint32_t i = uint32_t(hash) & m->mask;; i = (i + 1) & m->mask) {
        text_map_item &it = m->slots[i];
        if (it.key == nullptr || same_key(it, hash, key, len)) return &it;
    }
}

int grow_to(text_map *m, uint32_t slots) {
    auto *table = static_cast<text_map_item *>(calloc(slots, sizeof(text_map_item)));
    if (table == nullptr) return ENOMEM;
    const uint32_t mask = slots - 1;
    for (uint32_t k = 0; k < slot_count(m); k++) {
        const text_map_item &old = m->slots[k];
        if (old.key == nullptr) continue;
        uint32_t i = uint32_t(old.hash) & mask;
        while (table[i].key != nullptr) i = (i + 1) & mask;
        table[i] = old;
    }
    free(m->slots);
    m->slots = table;
    m->mask = mask;
    return 0;
}

// Keeps the load at or below three quarters, so that probe runs stay short.
int room_for_one(text_map *m) {
    const uint32_t slots = slot_count(m);
    if (slots > 0 && uint64_t(m->count + 1) * 4 <= uint64_t(slots) * 3) return 0;
    if (slots == kMaxSlots) return ENOMEM;
    return grow_to(m, slots == 0 ? kFirstSlots : slots * 2);
}

void free_keys(text_map *m) {
    if (!(m->flags & TEXT_MAP_OWN_KEYS)) return;
    for (uint32_t k = 0; k < slot_count(m); k++) free(const_cast<char *>(m->slots[k].key));
}

int insert(text_map *m, const char *key, void *value, bool replace, void **existing) {
    if (key == nullptr) return EINVAL;
    const uint64_t len = strlen(key);
    const uint64_t hash = text_map_hash(key, len);
    if (m->slots) {
        text_map_item *it = probe(m, key, len, hash);
        if (it->key != nullptr) {
            if (!replace) {
                if (existing) *existing = it->value;
                return EEXIST;
            }
            if (!(m->flags & TEXT_MAP_OWN_KEYS)) it->key = key;
            it->value = value;
            return 0;
        }
    }
    const char *stored = key;
    if (m->flags & TEXT_MAP_OWN_KEYS) {
        char *copy = static_cast<char *>(malloc(len + 1));
        if (copy == nullptr) return ENOMEM;
        memcpy(copy, key, len + 1);
        stored = copy;
    }
    if (int rc = room_for_one(m); rc != 0) {
        if (stored != key) free(const_cast<char *>(stored));
        return rc;
    }
    *probe(m, key, len, hash) = text_map_item{stored, value, hash};
    m->count++;
    return 0;
}

}  // namespace

// Two lanes of 8 bytes each, so that the multiplications of a 16-byte step overlap; the final
// mix then spreads every bit of both lanes over the result.
uint64_t text_map_hash(const char *key, uint64_t len) {
    uint64_t a = len * kMul1, b = ~len;
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    uint64_t w0, w1;
    for (; len >= 16; p += 16, len -= 16) {
        memcpy(&w0, p, 8);
        memcpy(&w1, p + 8, 8);
        a = rotl((a ^ w0) * kMul1, 29);
        b = rotl((b ^ w1) * kMul2, 31);
    }
    // The tail by fixed-size loads that may overlap, as a call to copy a variable count would
    // cost more than the whole key.
    w0 = w1 = 0;
    if (len >= 8) {
        memcpy(&w0, p, 8);
        memcpy(&w1, p + len - 8, 8);
    } else if (len >= 4) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + len - 4, 4);
        w0 = uint64_t(lo) << 32 | hi;
    } else {
        for (uint64_t i = 0; i < len; i++) w0 = w0 << 8 | p[i];
    }
    a = rotl((a ^ w0) * kMul1, 29);
    b = rotl((b ^ w1) * kMul2, 31);
    return avalanche(a ^ rotl(b, 32));
}

void text_map_init(text_map *m, uint32_t flags) {
    *m = text_map{0, 0, flags, nullptr};
}

void text_map_free(text_map *m) {
    free_keys(m);
    free(m->slots);
    text_map_init(m, m->flags);
}

text_map_item *text_map_find_n(const text_map *m, const char *key, int64_t len) {
    if (key == nullptr || m->count == 0) return nullptr;
    const uint64_t n = len < 0 ? strlen(key) : uint64_t(len);
    if (len >= 0 && memchr(key, '\0', n) != nullptr) return nullptr;
    text_map_item *it = probe(m, key, n, text_map_hash(key, n));
    return it->key ? it : nullptr;
}

text_map_item *text_map_find(const text_map *m, const char *key) {
    return text_map_find_n(m, key, -1);
}

void *text_map_get(const text_map *m, const char *key) {
    const text_map_item *it = text_map_find(m, key);
    return it ? it->value : nullptr;
}

int text_map_set(text_map *m, const char *key, void *value) {
    return insert(m, key, value, true, nullptr);
}

int text_map_add(text_map *m, const char *key, void *value, void **existing) {
    return insert(m, key, value, false, existing);
}

int text_map_remove(text_map *m, const char *key, void **value) {
    text_map_item *it = text_map_find(m, key);
    if (it == nullptr) return ENOENT;
    if (value) *value = it->value;
    if (m->flags & TEXT_MAP_OWN_KEYS) free(const_cast<char *>(it->key));
    // Backward shift: each later entry of the run that may live in the gap moves into it, so no
    // tombstones are needed and lookups stop at the first empty slot as before.
    uint32_t hole = uint32_t(it - m->slots);
    for (uint32_t i = (hole + 1) & m->mask; m->slots[i].key != nullptr; i = (i + 1) & m->mask) {
        const uint32_t home = uint32_t(m->slots[i].hash) & m->mask;
        // The entry may move back when its home does not lie cyclically within (hole, i].
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        m->slots[hole] = m->slots[i];
        hole = i;
    }
    m->slots[hole] = text_map_item{nullptr, nullptr, 0};
    m->count--;
    return 0;
}

text_map_item *text_map_next(const text_map *m, uint32_t *pos) {
    for (uint32_t n = slot_count(m); *pos < n; (*pos)++) {
        if (m->slots[*pos].key != nullptr) return &m->slots[(*pos)++];
    }
    return nullptr;
}

#include "mson.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "mem.h"
#include "mson_internal.h"
#include "str.h"

namespace {

bool is(const mson *node, int32_t type) {
    return node && node->type == type;
}

bool is_container(const mson *node) {
    return node->type == MSON_OBJECT || node->type == MSON_ARRAY;
}

// Moves the children of a container onto the list, leaving the container to be freed without
// them.
void take_children(mson *node, std::vector<mson *> &out) {
    if (node->type == MSON_OBJECT) {
        for (auto &member : node->value.members->map) out.push_back(member.second);
        node->value.members->map.clear();
    } else if (node->type == MSON_ARRAY) {
        vector *items = node->value.items;
        for (int32_t i = 0; i < items->count; i++)
            out.push_back(static_cast<mson *>(items->items[i]));
        vector_clear(items);
    }
}

// Frees what the node itself holds (text, member map, element array, cache), not its children.
void free_own(mson *node) {
    switch (node->type) {
        case MSON_STRING:
            free(node->value.str);
            break;
        case MSON_OBJECT:
            delete node->value.members;
            break;
        case MSON_ARRAY:
            vector_free(node->value.items);
            break;
        default:
            break;
    }
    free(node->cache);
}

// Frees the nodes on the list with their subtrees. A list instead of recursion, so that no
// document is too deep to free.
void free_all(std::vector<mson *> &todo) {
    while (!todo.empty()) {
        mson *node = todo.back();
        todo.pop_back();
        take_children(node, todo);
        free_own(node);
        free(node);
    }
}

// Frees the node's value with its subtree and its cache; the node is left a null node.
void release_value(mson *node) {
    std::vector<mson *> todo;
    take_children(node, todo);
    free_own(node);
    node->type = MSON_NULL;
    node->value = {};
    node->cache = nullptr;
    free_all(todo);
}

void free_tree(mson *node) {
    if (!node) return;
    release_value(node);
    free(node);
}

// Gives a node without a value the zero value of the type (empty containers).
void init_value(mson *node, int32_t type) {
    node->type = type;
    if (type == MSON_OBJECT) {
        node->value.members = new mson_members;
    } else if (type == MSON_ARRAY) {
        node->value.items = vector_init(0);
        if (!node->value.items) mem_out_of_memory("mson");
    }
}

// Turns the node into an empty node of the type unless it has that type already.
void convert(mson *node, int32_t type) {
    if (node->type == type) return;
    release_value(node);
    init_value(node, type);
}

void drop_cache(mson *node) {
    free(node->cache);
    node->cache = nullptr;
}

mson *member(const mson *obj, const char *key) {
    if (!is(obj, MSON_OBJECT) || !key) return nullptr;
    const auto &map = obj->value.members->map;
    auto it = map.find(std::string_view(key));
    return it == map.end() ? nullptr : it->second;
}

mson *element(const mson *arr, int32_t i) {
    return static_cast<mson *>(arr->value.items->items[i]);
}

// A copy of the node and its subtree, made without recursion; caches are not copied.
mson *copy_tree(const mson *src) {
    auto shallow = [](const mson *from) {
        mson *to = mson_new_node(from->type);
        if (from->type == MSON_STRING) {
            to->value.str = str_dup(from->value.str);
        } else if (!is_container(from)) {
            to->value = from->value;
        }
        return to;
    };
    mson *root = shallow(src);
    std::vector<std::pair<const mson *, mson *>> todo;
    if (is_container(src)) todo.emplace_back(src, root);
    while (!todo.empty()) {
        auto [from, to] = todo.back();
        todo.pop_back();
        if (from->type == MSON_OBJECT) {
            auto &map = to->value.members->map;
            for (const auto &[key, child] : from->value.members->map) {
                mson *c = shallow(child);
                map.emplace_hint(map.end(), key, c);
                if (is_container(child)) todo.emplace_back(child, c);
            }
        } else {
            for (int32_t i = 0; i < from->value.items->count; i++) {
                const mson *child = element(from, i);
                mson *c = shallow(child);
                mson_push(to, c);
                if (is_container(child)) todo.emplace_back(child, c);
            }
        }
    }
    return root;
}

// Merges a source that the function owns and consumes into a destination that shares no node
// with it: every source node ends up in the destination or freed. Pairs wait on a list rather
// than in recursion; they lie in disjoint subtrees, so the order they are taken in does not
// change the result.
void merge_owned(mson *dst, mson *src, bool merge_arrays) {
    std::vector<std::pair<mson *, mson *>> todo{{dst, src}};
    while (!todo.empty()) {
        auto [d, s] = todo.back();
        todo.pop_back();
        if (d->type == MSON_OBJECT && s->type == MSON_OBJECT) {
            // A member missing in the destination would become a null node that then takes the
            // source's value whole: the source node itself can stand in for both steps.
            auto &from = s->value.members->map;
            auto &to = d->value.members->map;
            while (!from.empty()) {
                auto handle = from.extract(from.begin());
                auto it = to.find(handle.key());
                if (it == to.end()) {
                    to.insert(std::move(handle));
                } else {
                    todo.emplace_back(it->second, handle.mapped());
                }
            }
        } else if (d->type == MSON_ARRAY && s->type == MSON_ARRAY && merge_arrays) {
            vector *from = s->value.items;
            int32_t shared = std::min(from->count, d->value.items->count);
            for (int32_t i = 0; i < from->count; i++) {
                auto *item = static_cast<mson *>(from->items[i]);
                if (i < shared) {
                    todo.emplace_back(element(d, i), item);
                } else {
                    mson_push(d, item);
                }
            }
            vector_clear(from);
        } else if (d->type == MSON_ARRAY && s->type == MSON_ARRAY) {
            // The destination takes the source's elements and the source, freed below, takes
            // the destination's old ones.
            std::swap(d->value.items, s->value.items);
        } else {
            release_value(d);
            d->type = s->type;
            d->value = s->value;
            s->type = MSON_NULL;
            s->value = {};
        }
        free_tree(s);
    }
}

// Finds or adds the member for a setter of a scalar type and gives it that type.
mson *scalar_member(mson *obj, const char *key, int32_t type) {
    auto &map = obj->value.members->map;
    auto it = map.find(std::string_view(key));
    if (it == map.end()) {
        mson *node = mson_new_node(type);
        map.emplace(key, node);
        return node;
    }
    convert(it->second, type);
    return it->second;
}

}  // namespace

// ---- Shared with the module's other file ----

mson *mson_new_node(int32_t type) {
    auto *node = static_cast<mson *>(mem_calloc("mson", 1, sizeof(mson)));
    init_value(node, type);
    return node;
}

void mson_push(mson *arr, mson *node) {
    if (vector_add(arr->value.items, node) != 0) mem_out_of_memory("mson");
}

void mson_put_member(mson *obj, std::string key, mson *node) {
    auto [it, added] = obj->value.members->map.try_emplace(std::move(key), node);
    if (!added) {
        free_tree(it->second);
        it->second = node;
    }
}

size_t mson_num_text(char *out, double value) {
    static_assert(MSON_NUM_SIZE >= 30, "str_of_dbl_ex writes up to 30 bytes");
    return static_cast<size_t>(str_of_dbl_ex(out, value));
}

// ---- Creation and release ----

mson *mson_create_obj() {
    return mson_new_node(MSON_OBJECT);
}

mson *mson_create_arr() {
    return mson_new_node(MSON_ARRAY);
}

mson *mson_create_num() {
    return mson_new_node(MSON_NUMBER);
}

mson *mson_create_bool() {
    return mson_new_node(MSON_BOOL);
}

mson *mson_create_str() {
    return mson_new_node(MSON_STRING);
}

mson *mson_create_null() {
    return mson_new_node(MSON_NULL);
}

void mson_free(mson *node) {
    free_tree(node);
}

// ---- Reading ----

mson *mson_get_obj_obj(const mson *obj, const char *key) {
    return member(obj, key);
}

bool mson_check_obj_key(const mson *obj, const char *key) {
    return member(obj, key) != nullptr;
}

int32_t mson_count(const mson *node) {
    if (is(node, MSON_OBJECT)) return static_cast<int32_t>(node->value.members->map.size());
    if (is(node, MSON_ARRAY)) return node->value.items->count;
    return -1;
}

double mson_get_num(const mson *node) {
    if (!node) return 0;
    switch (node->type) {
        case MSON_NUMBER:
            return node->value.num;
        case MSON_BOOL:
            return node->value.flag ? 1 : 0;
        case MSON_STRING:
            return str_to_dbl(node->value.str);
        default:
            return 0;
    }
}

bool mson_get_bool(const mson *node) {
    if (!node) return false;
    switch (node->type) {
        case MSON_BOOL:
            return node->value.flag != 0;
        case MSON_NUMBER:
            return node->value.num != 0;
        case MSON_STRING:
            return str_to_dbl(node->value.str) != 0;
        default:
            return false;
    }
}

const char *mson_get_str(mson *node) {
    if (!node) return nullptr;
    switch (node->type) {
        case MSON_STRING:
            return node->value.str;
        case MSON_BOOL:
            return node->value.flag ? "true" : "false";
        case MSON_NUMBER:
            if (!node->cache) {
                char text[MSON_NUM_SIZE];
                mson_num_text(text, node->value.num);
                node->cache = str_dup(text);
            }
            return node->cache;
        case MSON_OBJECT:
        case MSON_ARRAY:
            free(node->cache);
            node->cache = mson_stringify(node, 0);
            return node->cache;
        default:
            return nullptr;
    }
}

double mson_get_obj_num(const mson *obj, const char *key) {
    return mson_get_num(member(obj, key));
}

bool mson_get_obj_bool(const mson *obj, const char *key) {
    return mson_get_bool(member(obj, key));
}

const char *mson_get_obj_str(const mson *obj, const char *key) {
    return mson_get_str(member(obj, key));
}

double mson_get_obj_num_def(const mson *obj, const char *key, double def) {
    mson *node = member(obj, key);
    return node ? mson_get_num(node) : def;
}

bool mson_get_obj_bool_def(const mson *obj, const char *key, bool def) {
    mson *node = member(obj, key);
    return node ? mson_get_bool(node) : def;
}

const char *mson_get_obj_str_def(const mson *obj, const char *key, const char *def) {
    mson *node = member(obj, key);
    return node ? mson_get_str(node) : def;
}

int32_t mson_indexof_str(const mson *arr, const char *text) {
    if (!is(arr, MSON_ARRAY) || !text) return -1;
    for (int32_t i = 0; i < arr->value.items->count; i++) {
        const char *s = mson_get_str(element(arr, i));
        if (s && strcmp(s, text) == 0) return i;
    }
    return -1;
}

// ---- Changing ----

int mson_set_num(mson *node, double value) {
    if (!is(node, MSON_NUMBER)) return MSON_NUMBER;
    node->value.num = value;
    drop_cache(node);
    return 0;
}

int mson_set_bool(mson *node, uint8_t value) {
    if (!is(node, MSON_BOOL)) return MSON_BOOL;
    node->value.flag = value ? 1 : 0;
    return 0;
}

int mson_set_str(mson *node, const char *text) {
    if (!is(node, MSON_STRING)) return MSON_STRING;
    char *copy = str_dup(text);
    free(node->value.str);
    node->value.str = copy;
    return 0;
}

int mson_set_null(mson *) {
    return 0;
}

int mson_set_obj_obj(mson *obj, const char *key, mson *node) {
    if (!is(obj, MSON_OBJECT)) return MSON_OBJECT;
    if (!key || !node) return -1;
    auto &map = obj->value.members->map;
    auto it = map.find(std::string_view(key));
    if (it == map.end()) {
        map.emplace(key, node);
    } else if (it->second != node) {
        free_tree(it->second);
        it->second = node;
    }
    return 0;
}

int mson_set_obj_num(mson *obj, const char *key, double value) {
    if (!is(obj, MSON_OBJECT)) return MSON_OBJECT;
    if (!key) return -1;
    mson *node = scalar_member(obj, key, MSON_NUMBER);
    node->value.num = value;
    drop_cache(node);
    return 0;
}

int mson_set_obj_bool(mson *obj, const char *key, uint8_t value) {
    if (!is(obj, MSON_OBJECT)) return MSON_OBJECT;
    if (!key) return -1;
    scalar_member(obj, key, MSON_BOOL)->value.flag = value ? 1 : 0;
    return 0;
}

int mson_set_obj_str(mson *obj, const char *key, const char *text) {
    if (!is(obj, MSON_OBJECT)) return MSON_OBJECT;
    if (!key) return -1;
    // Copied first: the text may be the cache or the text of the member about to change.
    char *copy = str_dup(text);
    mson *node = scalar_member(obj, key, MSON_STRING);
    free(node->value.str);
    node->value.str = copy;
    return 0;
}

int mson_add_arr_obj(mson *arr, mson *node) {
    if (!is(arr, MSON_ARRAY)) return MSON_ARRAY;
    if (!node) return -1;
    mson_push(arr, node);
    return 0;
}

int mson_add_arr_str(mson *arr, const char *text) {
    if (!is(arr, MSON_ARRAY)) return MSON_ARRAY;
    mson *node = mson_new_node(MSON_STRING);
    node->value.str = str_dup(text);
    mson_push(arr, node);
    return 0;
}

int mson_del_arr_index(mson *arr, int32_t index) {
    if (!is(arr, MSON_ARRAY)) return MSON_ARRAY;
    if (index < 0 || index >= arr->value.items->count) return -1;
    mson *node = element(arr, index);
    vector_delete(arr->value.items, index);
    free_tree(node);
    return 0;
}

int mson_reset_arr(mson *arr) {
    if (!is(arr, MSON_ARRAY)) return MSON_ARRAY;
    std::vector<mson *> todo;
    take_children(arr, todo);
    free_all(todo);
    return 0;
}

int mson_del_obj_key(mson *obj, const char *key) {
    mson *node = member(obj, key);
    int rc = mson_del_obj_key_wo_free(obj, key);
    if (rc == 0) free_tree(node);
    return rc;
}

int mson_del_obj_key_wo_free(mson *obj, const char *key) {
    if (!is(obj, MSON_OBJECT)) return MSON_OBJECT;
    if (!key) return -1;
    auto &map = obj->value.members->map;
    auto it = map.find(std::string_view(key));
    if (it == map.end()) return -1;
    map.erase(it);
    return 0;
}

int mson_merge(mson *dst, const mson *src, uint8_t merge_arrays) {
    if (!dst || !src) return -1;
    // Merging a node into itself changes nothing, by every rule.
    if (dst == src) return 0;
    // The merge reads a copy, so a source that lies inside the destination, or holds it, is
    // read as it was before the call: it can be neither freed nor grown under the reader.
    merge_owned(dst, copy_tree(src), merge_arrays != 0);
    return 0;
}

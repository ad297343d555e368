// Helpers shared by the mson_ module's own files; no other module includes this header.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "mson.h"

// Ordered by key, which gives the pretty writer its byte order for free and makes the compact
// text of a tree the same on every run.
struct mson_members {
    std::map<std::string, mson *, std::less<>> map;
};

// A new node of the type with the zero value of that type (empty containers).
mson *mson_new_node(int32_t type);
// Appends an element to an array node.
void mson_push(mson *arr, mson *node);
// Makes the node a member, freeing the value it replaces.
void mson_put_member(mson *obj, std::string key, mson *node);
// The text of a number by str_of_dbl_ex ("%.16g", in the C locale); out holds MSON_NUM_SIZE bytes.
// Returns the length.
constexpr size_t MSON_NUM_SIZE = 32;
size_t mson_num_text(char *out, double value);

// mson_: editable JSON document tree. A document is parsed into nodes (or built from scratch),
// changed in place (members set, converted, deleted, trees merged) and written back as compact
// or pretty JSON text or into a file. Every node owns its subtree; the caller owns the root.
// Tokenizing is left to json_, escaping to jstr_, so texts come out as the rest of the system
// writes them. No walk over a tree recurses: any depth a document reaches is safe.
#pragma once

#include <cstdint>

#include "json.h"
#include "vector.h"

// Node types.
enum : int32_t {
    MSON_NULL = 0,
    MSON_STRING = 1,
    MSON_NUMBER = 2,
    MSON_BOOL = 3,
    MSON_OBJECT = 4,
    MSON_ARRAY = 5,
};

// The members of an object: a map from key (a copy) to node, private to the module.
struct mson_members;

// One node. Read-only for callers: change a tree only through the functions below.
struct mson {
    int32_t type;  // MSON_NULL ... MSON_ARRAY
    union {
        char *str;              // MSON_STRING: an owned copy, may be null (written as null)
        double num;             // MSON_NUMBER
        uint8_t flag;           // MSON_BOOL: 0 or 1
        mson_members *members;  // MSON_OBJECT
        vector *items;          // MSON_ARRAY: the elements, owned through this node
    } value;
    // Private: the text mson_get_str made last for a number or a container, owned.
    char *cache;
};

// Running out of memory ends the process with a message: a half-built tree has no use.

// ---- Creation and release ----

// New nodes, freed by mson_free unless handed to a tree. A number starts at 0, a boolean at
// false, a string with a null text; containers start empty.
mson *mson_create_obj();
mson *mson_create_arr();
mson *mson_create_num();
mson *mson_create_bool();
mson *mson_create_str();
mson *mson_create_null();
// Frees the node with its subtree; null is ignored. The node must not be a member or element
// of another tree (take it out with mson_del_obj_key_wo_free first).
void mson_free(mson *node);

// ---- Reading ----

// The member's node, owned by the object; null for a missing member, a null key or a node that
// is not an object.
mson *mson_get_obj_obj(const mson *obj, const char *key);
bool mson_check_obj_key(const mson *obj, const char *key);
// Members of an object or elements of an array; -1 for any other node and for null.
int32_t mson_count(const mson *node);
// A number's value; a boolean as 0 or 1; a string's text as strtod reads it in the C locale
// (0 for a null or empty text); 0 for anything else.
double mson_get_num(const mson *node);
// A boolean's value; a number not equal to 0; a string whose text read as by mson_get_num is
// not 0; false for anything else.
bool mson_get_bool(const mson *node);
// The node as text, owned by the node; null for a null node or type. A string gives its text;
// a boolean "true" or "false"; a number its "%.16g" text (str_of_dbl_ex), kept until the number
// changes; an object or array its compact JSON text, made anew on every call, which frees the
// previous one.
const char *mson_get_str(mson *node);
// The same conversions of a member: a missing member gives 0, false and null, or the default.
double mson_get_obj_num(const mson *obj, const char *key);
bool mson_get_obj_bool(const mson *obj, const char *key);
const char *mson_get_obj_str(const mson *obj, const char *key);
double mson_get_obj_num_def(const mson *obj, const char *key, double def);
bool mson_get_obj_bool_def(const mson *obj, const char *key, bool def);
const char *mson_get_obj_str_def(const mson *obj, const char *key, const char *def);
// Index of the first element whose mson_get_str text equals the text (as strcmp), or -1; -1 too
// for a null text or a node that is not an array. Container elements get their text made.
int32_t mson_indexof_str(const mson *arr, const char *text);

// ---- Changing ----
// Each function that needs a node of one type does nothing when the node is null or of
// another type and then returns that type's number (MSON_OBJECT from mson_set_obj_num given an
// array). Otherwise it returns 0, or -1 when another argument leaves it nothing to do (a null
// key or node, an index out of range, a missing member). Texts given are copied before the
// tree changes, so a text read from the same tree may be passed.

// Set the value of a node of the same type. mson_set_null has nothing to set and returns 0.
int mson_set_num(mson *node, double value);
int mson_set_bool(mson *node, uint8_t value);
int mson_set_str(mson *node, const char *text);  // null makes the text null
int mson_set_null(mson *node);
// Makes the node the member's value; the object owns it afterwards and frees the value it
// replaces. When the call returns nonzero the caller still owns the node. The node must not
// belong to any tree (this one included).
int mson_set_obj_obj(mson *obj, const char *key, mson *node);
// Set a member's value, adding the member when missing and converting it (its old value and
// subtree freed) when it holds another type.
int mson_set_obj_num(mson *obj, const char *key, double value);
int mson_set_obj_bool(mson *obj, const char *key, uint8_t value);
int mson_set_obj_str(mson *obj, const char *key, const char *text);
// Appends the node, which the array owns afterwards (on a nonzero result the caller keeps it);
// it must not belong to any tree.
int mson_add_arr_obj(mson *arr, mson *node);
// Appends a new string node with a copy of the text (null gives a null text).
int mson_add_arr_str(mson *arr, const char *text);
// Removes and frees the element at the index; the later elements move down.
int mson_del_arr_index(mson *arr, int32_t index);
// Removes and frees every element.
int mson_reset_arr(mson *arr);
// Removes the member and frees its value.
int mson_del_obj_key(mson *obj, const char *key);
// Removes the member and leaves its value alive, for a caller that took the node before and
// now owns it.
int mson_del_obj_key_wo_free(mson *obj, const char *key);
// Merges the source into the destination; the source is not changed. Objects merge member by
// member (members only in the destination stay); arrays element by element when merge_arrays
// is set (extra destination elements stay), else the destination array becomes a copy of the
// source's; any other pair makes the destination a copy of the source. Either tree may lie
// inside the other, or be the same node: the source is read as it was before the call.
// Returns 0, or -1 (nothing done) when either node is null.
int mson_merge(mson *dst, const mson *src, uint8_t merge_arrays);

// ---- Parsing and writing ----

// A new tree of the token's value; null for a null token. Objects keep the last value of a
// repeated key and skip members whose key cannot be read (a null, a container, a key without
// a value); a primitive starting with "t" or "f" is a boolean, with "n" null, any other a
// number (a word that is not one gives 0).
mson *mson_parse_ex(const json_token *tok);
// Tokenizes the caller's text in place (length < 0: up to its NUL) and builds the tree; the
// unescaping changes the text, and nothing is written past its length. Null when the text does
// not parse.
mson *mson_parse(char *text, int32_t len);
// The same from a regular file (json_open: no ".." in the path). mson_open_subpath reads
// "dir/name" (cut to 4095 bytes); null when either text is null.
mson *mson_open(const char *path);
mson *mson_open_subpath(const char *dir, const char *name);
// A new JSON text of the node and its subtree (the caller frees it with free()); null for a null
// node. Compact (pretty 0) has no blanks and lists members in key order. Pretty puts every
// member and element on its own line, indented by two blanks per level (at most 202 blanks),
// members sorted by key in byte order, an empty container as the bracket, two line breaks,
// the indentation and the closing bracket; no final line break. Strings are escaped as jstr_ustr
// escapes, numbers written as "%.16g" by str_of_dbl_ex (NaN and the infinities, which JSON cannot
// hold, as 0, like jstr_dbl).
char *mson_stringify(const mson *node, uint8_t pretty);
// Writes mson_stringify's text (empty for a null node) to the file without a final newline,
// replacing it whole through file_save: the text goes to a new file (mode 0600) beside it, which
// then takes the path's place, so a failed save leaves the old file as it was; missing parent
// directories are made. Returns the number of bytes written; -1 for a null path or one
// containing ".." (nothing is touched), -2 when the new content cannot be written in full.
int64_t mson_save(const mson *node, const char *path, uint8_t pretty);

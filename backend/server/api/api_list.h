// api_list_: the one reader of the list parameters of the server's methods, so that the work a
// list causes is bounded by what its caller may get, not by what it sends. A list longer than its
// bound is refused whole before any of it is read, and its repeats are dropped unless the method
// answers one position per element. Every method member that holds a list is a row of the table
// in api_list.cpp, with its bound; handlers read those members only through api_list_param. What
// the elements stand for stays each handler's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct json_token;
struct ns_rpc_req;

// The most elements of a list that no table bounds: names of documents, extensions, types,
// object paths, addresses, filter elements.
constexpr int32_t API_LIST_MAX = 1000;

// Where a row's bound comes from.
enum api_list_bound : uint8_t {
    API_LIST_FIXED,  // API_LIST_MAX
    API_LIST_VARS,   // the variables of the loaded table, and never less than API_LIST_MAX
    API_LIST_NODES,  // the nodes of the loaded table, and never less than API_LIST_MAX
};

struct api_list_row {
    const char *method;
    const char *key;
    api_list_bound bound;
    bool positions;  // the answer has one position per element: repeats are kept
    bool lone_text;  // a text given instead of an array is a list of that one text
};

// Every row, methods in the order of the method table.
const api_list_row *api_list_params(size_t *count);
// The bound of a row with the table as loaded now.
int32_t api_list_limit(const api_list_row *row);

// The params member key of req's method as a list: the elements of an array in order, or the one
// text of a row that takes a lone text; none for an absent member and any other value. Without
// positions, an element whose type and content (a string's unescaped text) equal an earlier
// one's is left out; an object or array element is never taken as a repeat. The tokens live as
// long as the request. Returns 0, or 5045 (SERVER_ERROR_INVALID_FORMAT), having read no element,
// when the member is an array of more elements than the row's bound, or 2457
// (NS_RPC_ERROR_INTERNAL), logged, when the method and key have no row; the caller answers.
int api_list_param(const ns_rpc_req *req, const char *key, std::vector<const json_token *> *items);
// api_list_param for a handler that answers the refusal at once: false having answered it.
bool api_list_read(ns_rpc_req *req, const char *key, std::vector<const json_token *> *items);

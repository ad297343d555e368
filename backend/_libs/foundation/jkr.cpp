/*
 * Reads JSON rows by column name against a header array. cell() is the single path for every typed
 * read. It loads a new row into the cells table through take_row. On the first row, find_column
 * learns which header position each read position maps to, and later rows use that map alone.
 * Results therefore depend on call order, and each row must be read with the same sequence of
 * names.
 */
#include "jkr.h"

#include <algorithm>
#include <cstring>

namespace {

// Calls f on each element of an array in order until f returns false.
template <class F>
void each_element(const json_token *arr, F f) {
    for (json_token *e = json_first(arr); e != nullptr; e = json_next(e))
        if (!f(e)) return;
}

bool is_array(const json_token *t) {
    return t && t->ctx && t->type == JSON_ARRAY;
}

void take_row(jkr_reader *r, const json_token *row) {
    r->row = row;
    r->read_index = 0;
    int32_t n = 0;
    if (is_array(row)) {
        each_element(row, [&](json_token *e) {
            const bool empty_object = e->type == JSON_OBJECT && e->size == 0;
            // An empty object is stored as absent, so reading it gives the default.
            r->cells[n++] = empty_object ? nullptr : e;
            return n < JKR_MAX_CELLS;
        });
    }
    // Columns are only ever found below header_count, so later cells need no clearing.
    const int32_t used = std::min(r->header_count, JKR_MAX_CELLS);
    // Clears the slots a short row left unfilled, so no value from the previous row leaks through.
    // With a header of 3 and a row of 1, cells 1 and 2 are cleared.
    for (; n < used; n++) r->cells[n] = nullptr;
}

// Header position + 1 of the name, 0 when it is not among the first JKR_MAX_NAMES names.
uint8_t find_column(const jkr_reader *r, const char *name) {
    if (!name || !is_array(r->header)) return 0;
    int32_t pos = 0;
    uint8_t found = 0;
    each_element(r->header, [&](json_token *e) {
        const char *s = json_toktostr(e);
        if (s && strcmp(s, name) == 0) found = static_cast<uint8_t>(pos + 1);
        // Stops at the first match. Positions stay below 255, so position + 1 still fits in the
        // byte.
        return !found && ++pos < JKR_MAX_NAMES;
    });
    return found;
}

json_token *cell(jkr_reader *r, const json_token *row, const char *name) {
    if (!row) return nullptr;
    if (row != r->row) take_row(r, row);
    if (!r->first_row) r->first_row = row;
    // Reads beyond the map's size return null without advancing.
    if (r->read_index >= JKR_MAX_READS) return nullptr;
    const int32_t at = r->read_index++;
    // Example: with header ["id","name"], a first row that reads "name" then "id" stores 2 and 1.
    // A later row's first read then returns its second cell, whatever name is passed.
    if (row == r->first_row) r->column_map[at] = find_column(r, name);
    const uint8_t k = r->column_map[at];
    return k ? r->cells[k - 1] : nullptr;
}

}  // namespace

void jkr_init(jkr_reader *r, const json_token *header, const void *user) {
    *r = jkr_reader{};
    r->header = header;
    r->user = user;
    r->header_count = is_array(header) ? header->size : 0;
}

void jkr_reset(jkr_reader *r) {
    r->row = nullptr;
    r->first_row = nullptr;
    r->read_index = 0;
}

int64_t jkr_int(jkr_reader *r, const json_token *row, const char *name, int64_t def) {
    json_token *c = cell(r, row, name);
    return json_can_num(c) ? json_toi(c) : def;
}

uint64_t jkr_uint(jkr_reader *r, const json_token *row, const char *name, uint64_t def) {
    json_token *c = cell(r, row, name);
    return json_can_num(c) ? json_toui(c) : def;
}

double jkr_dbl(jkr_reader *r, const json_token *row, const char *name, double def) {
    json_token *c = cell(r, row, name);
    return json_can_num(c) ? json_tod(c) : def;
}

const char *jkr_str(jkr_reader *r, const json_token *row, const char *name, const char *def) {
    json_token *c = cell(r, row, name);
    return c ? json_tos(c) : def;
}

json_token *jkr_tok(jkr_reader *r, const json_token *row, const char *name) {
    return cell(r, row, name);
}

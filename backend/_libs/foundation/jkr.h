// jkr_: reader of tables stored column-wise in JSON: a header array of column names and rows that
// are arrays of values in the header's order. Each read names its column, but the name is looked
// up in the header only on the first row; every later row reuses the column learned for the same
// read position, so the caller reads every row with the same names in the same order. The reader
// allocates nothing; the parsed document it reads stays with the caller and must outlive it.
#pragma once

#include <cstdint>

#include "json.h"

// Limits of the record's fixed tables. Values of a row beyond the first JKR_MAX_CELLS, reads of a
// row beyond the first JKR_MAX_READS and header names from position JKR_MAX_NAMES on are
// ignored: such reads give their default.
constexpr int32_t JKR_MAX_CELLS = 256;
constexpr int32_t JKR_MAX_READS = 252;
constexpr int32_t JKR_MAX_NAMES = 255;

// A caller-owned reader, usually one per table kept beside the parsed document.
struct jkr_reader {
    // Set by jkr_init; read-only afterwards.
    const json_token *header;  // the array of column names
    const void *user;          // the caller's, not used by the reader (the server keeps the rows
                               // array here)
    // Private to the reader.
    uint8_t column_map[JKR_MAX_READS];  // per read position: header position + 1, 0 for none
    json_token *cells[JKR_MAX_CELLS];   // values of the current row by header position
    const json_token *row;              // the row whose values are in cells
    const json_token *first_row;        // where the map is learned; null until the first read
    int32_t header_count;               // size of the header
    int32_t read_index;                 // read position within the current row
};

// Zeroes the reader, then sets header and user; the header counts only when it is an array (a
// header that is not one has no names, and every read gives its default).
void jkr_init(jkr_reader *r, const json_token *header, const void *user);
// Forgets the current and the first row, so that the next read learns the column map again (for a
// header whose order changed, or a second pass that starts with another row).
void jkr_reset(jkr_reader *r);

// Reads of the next column of a row. A row token other than the last one read starts that row:
// its values are taken in and the read position goes back to 0. On the first row read after
// jkr_init or jkr_reset each read looks its name up in the header (as strcmp compares) and the
// reader remembers the column for that read position; later rows read the remembered column and
// ignore the name. A missing column, a row too short, an element that is an empty object ({}) and
// a row that is not an array give the default; a null row gives the default and changes nothing.
//
// The numeric reads convert cells json_can_num accepts (numbers, true, false, null, strings
// beginning with a digit or a signed digit), by json_toi, json_toui or json_tod; any other cell
// gives the default.
int64_t jkr_int(jkr_reader *r, const json_token *row, const char *name, int64_t def);
uint64_t jkr_uint(jkr_reader *r, const json_token *row, const char *name, uint64_t def);
double jkr_dbl(jkr_reader *r, const json_token *row, const char *name, double def);
// The cell's text in place (json_tos; null for a null cell) for any present cell, else def.
const char *jkr_str(jkr_reader *r, const json_token *row, const char *name, const char *def);
// The cell itself, or null.
json_token *jkr_tok(jkr_reader *r, const json_token *row, const char *name);

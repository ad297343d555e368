// cfg_: the settings files of a service process, "config.cfg" (the user's values) over
// "config.default" (every key with its default), beside the executable. The program declares
// each key as it reads it; cfg_make then rewrites both files in that order. Also edits and saves
// one key of another service's file, and turns settings and schema files into JSON for the API.
// Owns every line, path and text of its objects; the lock file "<main path>.lock" is the only
// guard between processes. Single-threaded: an object belongs to one thread.
//
// The line format, as read:
// - Lines end at "\n"; the "\r"s before it are dropped, and so is what follows a NUL byte;
//   leading white space (that of isspace) and UTF-8 byte order marks are skipped.
// - One "#" there marks the line commented (it goes with the white space after it).
// - "[name]" (the last character being "]", blanks and tabs behind it ignored) is a group header,
//   commented or not; any other line that begins with "[" is dropped. Other lines belong to the
//   group of the line before them.
// - An empty rest is an empty line; a rest with "=" is a key line (key trimmed of white space,
//   value everything after the first "=" as written); a commented rest without "=" is a comment
//   (trimmed); any other line is dropped.
// - Duplicates are dropped, the first line counts: a key line whose trimmed key an earlier key
//   line of its group has, commented or not, and a comment whose trimmed text an earlier comment
//   of its group has.
// A file written reads back as the same lines, so the next rewrite writes the same text.
// As written: every line ended by "\n", the last one too; "[group]"; "key=value", "# key=value"
// when commented, "# key=<string>" for a key without value; "# text"; empty lines, except at the
// very start. cfg_make writes lines without group above the first header, even those declared
// after a group, since only there do they read back without group.
//
// A value "@FILE:<file>[:<key>[:<default>]]" is a redirection: getters return that key (the
// same key when none is given) of that main file (taken as cfg_open takes names), or the
// default. Chains are followed to a depth of CFG_REDIRECT_DEPTH; a deeper one gives NULL.
#pragma once

#include <cstdint>

#include "vector.h"

struct jstr;

// ---- Lines ----

enum cfg_entry_kind {
    CFG_TEXT = 0,   // a comment or an empty line
    CFG_KEY = 1,    // key=value
    CFG_GROUP = 2,  // [group]
};

// One line. Lists of lines are `vector`s of cfg_entry pointers.
struct cfg_entry {
    // Owned texts.
    char *group;  // the line's group (a header's own name); NULL before any header
    char *key;    // key of a key line, text of a comment; NULL for an empty line and a header
    char *value;  // value of a key line; in a declared line, the built-in default
    // Borrowed texts, set in declared key lines only.
    const char *effective;      // value in force: main file, else defaults file, else default
    const char *default_value;  // defaults file's value, else the built-in default
    uint8_t commented;          // 1 for a line commented out with "#"
    uint8_t kind;               // cfg_entry_kind
    // In a declared key that has no value anywhere: the values of its commented lines in the
    // main and defaults files, so that the rewrite keeps them as examples.
    const char *main_example;
    const char *default_example;
};

// ---- The configuration object ----

enum { CFG_DIGEST_SIZE = 32, CFG_REDIRECT_DEPTH = 8, CFG_CHECK_INTERVAL = 3000 };

struct cfg_file {
    // Callers may set.
    int32_t check_interval;  // ms between two looks of cfg_changed at the file; CFG_CHECK_INTERVAL
    // Read-only for callers.
    char *main_path;     // full path of the main file
    char *default_path;  // full path of the defaults file, or NULL
    char *lock_path;     // main_path + ".lock"
    // SHA-256 of each file's text as last read, written or compared; zero bytes until then.
    uint8_t main_digest[CFG_DIGEST_SIZE];
    uint8_t default_digest[CFG_DIGEST_SIZE];
    vector *main_lines;     // the main file's lines; empty when it is missing or empty
    vector *default_lines;  // the defaults file's lines; NULL when there are none
    vector *declared;       // the layout the getters and cfg_line build, in call order
    // Private: lines cfg_make replaced, kept because declared lines borrow their texts, and the
    // texts handed out by cfg_path and redirections (char pointers).
    vector *old_lines;
    vector *owned;
};

// Monotonic milliseconds (time_clock) of the last look of cfg_changed, shared by all objects.
extern uint64_t cfg_changed_time;

// ---- Opening and closing ----

// Opens a main file over an optional defaults file. A name that begins with "." or "/" is used
// as it is, any other is a file beside the executable. Both files are read under the lock; a
// missing or empty file reads as no lines. NULL for a NULL main name (or when the executable's
// folder cannot be found for a relative name). Release with cfg_free.
cfg_file *cfg_open(const char *main_name, const char *default_name);
// Frees the object with every line and every text its functions returned; NULL is ignored.
void cfg_free(cfg_file *cfg);

// ---- Getters: each declares the key in the layout and returns the value in force ----
// Returned texts belong to the object and stay valid until cfg_free.

// Declares (group, key) with the default (copied; NULL for none) and returns the main file's
// value when the key is there uncommented, else the defaults file's, else the default, with a
// redirection followed. A key found nowhere without a default is declared commented and gives
// NULL. A group other than the last declared line's opens with a header first. The first
// declaration of a key keeps its default. NULL for a NULL object or key, declaring nothing.
const char *cfg_group_str(cfg_file *cfg, const char *group, const char *key, const char *def);
// cfg_group_str without a group: keys before any header.
const char *cfg_str(cfg_file *cfg, const char *key, const char *def);
// cfg_str, then frees def, which the caller allocated.
const char *cfg_str_freedef(cfg_file *cfg, const char *key, char *def);
// The default declared as "%jd", "%ju" or "%.16g" (str_of_dbl_ex); the value converted as strtoll,
// strtoull or strtod (C locale) convert it, 0 for no value.
int64_t cfg_int(cfg_file *cfg, const char *key, int64_t def);
uint64_t cfg_uint(cfg_file *cfg, const char *key, uint64_t def);
double cfg_dbl(cfg_file *cfg, const char *key, double def);
// cfg_str; a value that neither begins with "/" nor contains "://" is joined to the executable's
// folder and normalised ('../../data' beside /opt/app/bin/x gives /opt/data). NULL when there
// is no value, when ".." climbs above the root, when the join needs 4096 bytes or more, or when
// the executable's path cannot be read ("file_exefile readlink error" on standard error).
const char *cfg_path(cfg_file *cfg, const char *key, const char *def);
// Adds a literal line to the layout, read by the line format: "" an empty line, "#text" a
// comment, "[name]" a header, "key=value" a key line written as it is; other texts are dropped.
void cfg_line(cfg_file *cfg, const char *text);

// ---- Lookups without declaring ----

// 1 when the main file has a key line with that key outside any group, commented or not.
int cfg_exist(cfg_file *cfg, const char *key);
// The number of lines read from (or set in) the main file.
int32_t cfg_count(cfg_file *cfg);
// In a list of lines: the position of the first key line of (group, key), commented or not, or
// -1; that line, or NULL; its value when it is not commented, else NULL. A NULL list or key
// finds nothing.
int32_t cfg_get_index(const vector *list, const char *group, const char *key);
cfg_entry *cfg_get_line(const vector *list, const char *group, const char *key);
const char *cfg_get_value(const vector *list, const char *group, const char *key);

// ---- Setters, on the main file's lines ----
// A new line goes after the last line of its group; a group not there yet gets a header at the
// end, and a key without group goes to the top. A key or value holding "\r" or "\n", a group
// holding either, and a key containing "=" or beginning (after blanks) with "#" or "[" are
// refused: they would turn into other lines of the file.

// Gives the line of (group, key) a copy of the text, commented exactly when text is NULL. The
// stored text (owned by the object; the old value is freed unless a getter handed it out), or
// NULL when text is NULL, nothing was stored, or cfg or key is NULL.
const char *cfg_set_group_str(cfg_file *cfg, const char *group, const char *key, const char *text);
const char *cfg_set_str(cfg_file *cfg, const char *key, const char *text);
// The number as "%jd" or "%ju"; returns it, or 0 when nothing was stored.
int64_t cfg_set_group_int(cfg_file *cfg, const char *group, const char *key, int64_t v);
int64_t cfg_set_int(cfg_file *cfg, const char *key, int64_t v);
uint64_t cfg_set_group_uint(cfg_file *cfg, const char *group, const char *key, uint64_t v);
uint64_t cfg_set_uint(cfg_file *cfg, const char *key, uint64_t v);

// ---- Writing and watching ----
// Files are replaced whole: the text goes to a temporary file in the same folder, is synced and
// renamed over the old one (a symbolic link keeps pointing to the file it names, which is the one
// replaced). The new file has mode 0600 whatever the old one had, from its making on: a main file
// holds the passwords written into it. A digest changes only when its write succeeded.

// Under the lock, rebuilds both line lists from the layout and writes each file whose text
// changed: the defaults file first with every declared key's default, then (only when that
// worked) the main file with every declared key's value in force. Old keys, comments and blank
// lines go. 0, also when a write failed; -1 for a NULL object or one without main path.
int cfg_make(cfg_file *cfg);
// Writes the main lines to the main file when their text differs from the remembered digest;
// without the lock. 0 (also when nothing needed writing), the errno value of a failed write, or
// -1 for a NULL object.
int cfg_save(cfg_file *cfg);
// 1 when the main file's text differs from the one last read, written or compared (a file still
// missing or empty that was never read has not changed); looks at the file at most once per
// check_interval across all objects, answering 0 in between.
int cfg_changed(cfg_file *cfg);
// Takes the lock: makes the lock file with O_CREAT | O_EXCL, waiting in steps of 10 ms while
// another one is there. A lock more than 60 s old by the system clock is taken over at once, one
// still there after 10 s of the monotonic clock too. Never fails: without a folder in which the
// lock can be made, it goes on without.
void cfg_lock(cfg_file *cfg);
// Removes the lock file.
void cfg_unlock(cfg_file *cfg);

// ---- JSON for the API ----
// Keys and values are written escaped. Each writes one value into w.

// A new text the caller frees: {"current":{...},"default":{...}} with the main lines and the
// defaults lines ("default" only when there are some). Each list is an object of its key lines
// that have a value, commented ones included; each header opens a member object named after its
// group (a repeated header a repeated member), a header without group goes back to the top.
// NULL for a NULL object.
char *cfg_get_json(cfg_file *cfg);
// A raw file as one flat object: every "key=value" piece (lines split at "\n" and "\r") in file
// order, pieces beginning with "#" and headers skipped, nothing trimmed. {} for a missing or
// empty file. Returns 0.
int cfg_get_config_json(const char *path, jstr *w);
// The same, except that each header "[name]..." closes the previous group's object and opens
// "name":{"index":<n>, ...} with n counting headers from 0. Returns 0.
int cfg_get_schema_json(const char *path, jstr *w);
// One member per entry of dir, in directory order, skipping names that begin with "." and, when
// name is not NULL, every entry of another name: "<entry>":{"schema":<schema form of
// dir/entry/schema_file>,"data":<schema form of dir/entry/data_file>}. A path that would need
// 4096 bytes or more reads as a missing file; {} when dir cannot be opened. Returns 0.
int cfg_get_configs_json(const char *dir, const char *name, const char *data_file,
                         const char *schema_file, jstr *w);
// Prints the lines of a list, one per line, on standard output under a title.
void cfg_debug(const vector *list, const char *title);

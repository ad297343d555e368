// Internals shared by the cfg sources and reached by its tests; no other module includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cfg.h"

// The clock by which the lock wait is measured (monotonic milliseconds, time_clock) and the
// 10 ms pause between two looks at a held lock. Tests replace both to run the wait without
// waiting.
extern uint64_t (*cfg_lock_clock)();
extern void (*cfg_lock_pause)();
// Removes a stale or overdue lock before it is taken over (unlink); tests replace it to let a
// rival process take the lock in between.
extern int (*cfg_lock_remove)(const char *path);

// ---- Lines and lists ----

// A new line with copies of the texts (NULL stays NULL); the borrowed fields are NULL.
cfg_entry *cfg_entry_new(uint8_t kind, const char *group, const char *key, const char *value,
                         uint8_t commented);
void cfg_entry_free(cfg_entry *e);
// An empty list, and one freed with its lines.
vector *cfg_list_new();
void cfg_list_free(vector *list);
// vector_add that ends the process with "cfg: out of memory" when memory runs out (mem_).
void cfg_push(vector *list, void *item);
// The group of the last line, which the next line read belongs to; NULL for an empty list.
const char *cfg_list_group(const vector *list);

// Appends the line unless the duplicate rule drops it: a key line when an earlier key line of its
// group has its key, a comment when an earlier comment of its group has its text. Headers and
// empty lines are always added. A dropped line is freed. True when added.
bool cfg_list_add(vector *list, cfg_entry *e);
// Skips what a line may have in front of its "#", "[" or key: the white space that the key trim
// takes away (isspace in the C locale) and UTF-8 byte order marks. Any of it other than blanks and
// tabs left there would make an active key "#k" or "[g]" of the line, written back as a commented
// or a dropped line; a mark in front of a line other than the first (files joined by "cat") would
// become part of its key, no longer told from the rewritten file's first line, whose mark goes.
std::string_view cfg_skip_front(std::string_view line);
// Reads one line (without its "\n") by the line format and adds it to the list.
void cfg_read_line(vector *list, std::string_view line);
// Reads each line of the text, a line ending at "\n" or at the end of the text (nothing after a
// final "\n" is a line); a UTF-8 byte order mark in front is skipped.
void cfg_read_text(vector *list, std::string_view text);
// The file text of a list by the writing rules.
std::string cfg_list_text(const vector *list);

// Writes the list to the file when the SHA-256 of its text differs from digest, and then takes
// the new digest. 0 (also for an empty list, which writes nothing), the errno value of a failed
// write (digest kept), or -1 without path or list.
int cfg_save_list(const char *path, const vector *list, uint8_t *digest);

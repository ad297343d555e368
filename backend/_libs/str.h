// str_: the text layer every module calls. Texts are NUL-terminated byte strings; a null text is
// accepted where a function says so, and a negative length means "up to the NUL".
// Functions that make a new text return memory the caller frees with free(); those that return
// a static buffer say so.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Text utilities: builder, JSON container writer, escaping, formatting, numbers ----
// (section: core)

// ---- end of core ----

// ---- Byte encodings and random texts: base64, URL, hex, UTF-8, UTF-16BE, \u, random ----
// (section: codec)

// ---- end of codec ----

// ---- Text matching, lists and edits: comparisons, match, scan, lists, replace, trim ----
// (section: list)

// ---- end of list ----

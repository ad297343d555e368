// Internal helpers of the JSON module, shared by the tokenizer (json.cpp) and the strict check
// (json_strict.cpp), so that the check reads a key exactly as the lookups later find it. No other
// module includes this header.
#pragma once

#include <cstdint>

#include "json.h"

// Decodes the escape at s[*r] (a backslash with at least one byte after it, within the n bytes of
// s) and writes what it stands for at s[*w], w <= r; advances *r past the escape and *w past what
// was written. The output is never longer than the escape, so it cannot overrun bytes not yet
// read. A pair of \u escapes of a surrogate pair is one character; a half alone becomes U+FFFD.
// JSON_OK, or JSON_ERROR_INVALID for an unknown escape or a \u without four hexadecimal digits.
uint8_t json_unescape_one(char *s, int32_t n, int32_t *r, int32_t *w);

// json_strict_unique over the size bytes, counting the tokens the tokenizer makes of such a text
// into *tokens: JSON_OK; JSON_ERROR_TOO_MANY for such a text of more than max_tokens (0: no
// bound); else JSON_ERROR_INVALID, whatever the count. With a key, the same pass finds the members
// json_strict_find finds: the first *room of them go to *found, which grows (mem_realloc, *found
// and *room updated) while more are found, up to limit of them; *found_count is their count (-1
// after JSON_ERROR_INVALID, when found's content is unspecified).
uint8_t json_strict_tokens(const char *text, int64_t size, int64_t max_tokens, int64_t *tokens,
                           const char *key, json_found **found, int32_t *room, int32_t limit,
                           int32_t *found_count);

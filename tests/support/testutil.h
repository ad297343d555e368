// Test helpers shared by the module tests: byte and text forms that several tests compare in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace test {

// Two lower-case hexadecimal digits a byte, the form in which digests are published.
std::string hex(const void *bytes, size_t n);

// Takes over a heap text made by the code under test: frees it and gives its value, or nullopt
// for NULL, so that a missing result never compares equal to any text.
std::optional<std::string> take(char *text);

// A text that may be NULL, as a string for assertions: "<null>" stands for NULL.
std::string text_or_null(const char *text);

// The text the library's writers give a double outside the integer forms, worked out with
// printf and strtod: "%.16g", or "%.17g" where those 16 digits read back as an infinity.
std::string dbl_text(double v);

// The n largest finite doubles, DBL_MAX first, each followed by its negative: the only values
// whose 16-digit text can leave the double range.
std::vector<double> top_doubles(int n);

// Whether anything, a dangling link included, stands at the path (lstat).
bool exists(const std::string &path);

// Sets or clears the immutable flag of a file: even root can then neither unlink nor rename it,
// while the folder above it may still move, so that a tree holding it cannot be removed whole.
// False where the file system or the process's rights do not allow it.
bool set_immutable(const std::string &path, bool on);

}  // namespace test

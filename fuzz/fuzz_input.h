// Header-only, shared by the fuzz targets that read their input as a script: the bytes left, taken
// from the front, with zeros once they run out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

struct Input {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t byte() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    std::string bytes(size_t k) {
        k = std::min(k, n);
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

// A run of a target that reads its input as a script: the input taken from the front, its first
// byte the run's options.
struct Script {
    Input in;
    uint8_t options;
};

// The start of every run: ready() first (a target sets itself up at its first run and returns at
// once after), the run counted in *runs, then the script.
template <class Ready>
Script begin_script(const uint8_t *data, size_t size, Ready ready, uint64_t *runs) {
    ready();
    (*runs)++;
    Script s{{data, size}, 0};
    s.options = s.in.byte();
    return s;
}

}  // namespace fuzz

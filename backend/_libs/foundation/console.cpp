#include "console.h"

#include <cstdio>
#include <cstdlib>

#include "str.h"

namespace {

constexpr int kLineMax = 255;
constexpr const char kErase[] = "\033[2K\033[A\033[2K\r";

struct line {
    char text[kLineMax + 1];
    int len;
};

// Reads one answer. The prompt is flushed first, since standard output may be a pipe and then
// fully buffered. Bytes past kLineMax are read and dropped, so that the tail of an overlong line
// is not taken for the next answer. A CR before the LF belongs to the line break. Returns false
// at end of input when no byte of a new line could be read.
bool read_line(line *l) {
    fflush(stdout);
    l->len = 0;
    int c;
    bool any = false;
    while ((c = getchar()) != EOF) {
        any = true;
        if (c == '\n') break;
        if (l->len < kLineMax) l->text[l->len++] = static_cast<char>(c);
    }
    if (l->len > 0 && l->text[l->len - 1] == '\r') l->len--;
    l->text[l->len] = '\0';
    return any;
}

// End of input leaves the cursor behind the prompt; move on so that what follows starts on a
// line of its own.
void end_of_input() {
    fputs("\n", stdout);
    fflush(stdout);
}

}  // namespace

int console_press_key() {
    line l;
    if (!read_line(&l)) return EOF;
    return l.len ? static_cast<unsigned char>(l.text[0]) : '\n';
}

int console_input_bool_param(const char *prompt, const int *def) {
    const char *shown = def ? (*def ? "Y/n" : "y/N") : nullptr;
    for (;;) {
        if (shown)
            printf("%s [%s]: ", prompt, shown);
        else
            printf("%s (Y|N): ", prompt);
        // An empty line without a default asks again below the last prompt, not in its place.
        for (;;) {
            const int c = console_press_key();
            if (c == 'Y' || c == 'y') return 1;
            if (c == 'N' || c == 'n') return 0;
            if (c == EOF) {
                end_of_input();
                return def ? (*def != 0) : 0;
            }
            if (c != '\n') break;
            if (!shown) {
                printf("%s (Y|N): ", prompt);
                continue;
            }
            printf("%s%s [%s]: %s\n", kErase, prompt, shown, *def ? "Y" : "N");
            fflush(stdout);
            return *def != 0;
        }
        fputs(kErase, stdout);
    }
}

char *console_input_str_param(const char *prompt, const char *def) {
    if (def)
        printf("%s [%s]: ", prompt, def);
    else
        printf("%s: ", prompt);
    line l;
    for (;;) {
        if (!read_line(&l)) {
            end_of_input();
            return str_dup(def ? def : "");
        }
        if (l.len) return str_dup(l.text);
        if (def) break;
        printf("%s: ", prompt);
    }
    printf("%s%s [%s]: %s\n", kErase, prompt, def, def);
    fflush(stdout);
    return str_dup(def);
}

int32_t console_input_int_param(const char *prompt, const int *def) {
    line l;
    for (;;) {
        if (def)
            printf("%s [%d]: ", prompt, *def);
        else
            printf("%s: ", prompt);
        if (!read_line(&l)) {
            end_of_input();
            return def ? *def : 0;
        }
        if (l.text[0] == '-' || (l.text[0] >= '0' && l.text[0] <= '9'))
            return static_cast<int32_t>(strtoll(l.text, nullptr, 10));
        if (!l.len && def) {
            printf("%s%s [%d]: %d\n", kErase, prompt, *def, *def);
            fflush(stdout);
            return *def;
        }
        fputs(kErase, stdout);
    }
}

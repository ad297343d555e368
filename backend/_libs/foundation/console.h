// console_: questions to the operator on the terminal, each with an optional shown default
// (yes/no, a text, an integer). Prompts go to standard output and answers are read a line at a
// time from standard input; a line longer than 255 bytes is cut there and the rest of it is
// dropped. A wrong answer is erased from the screen ("\033[2K\033[A\033[2K\r": clear the line,
// move up, clear the prompt's line, back to its start) and the prompt printed again in place.
// End of input ends every prompt: it prints a line break and gives the default, or "no" (0, an
// empty text) where there is none, so a closed input can never make a prompt ask forever.
// Owns nothing between calls; not for use from several threads at once.
#pragma once

#include <cstdint>

// Reads one line and returns its first byte: '\n' for an empty line, EOF at end of input.
int console_press_key();

// Asks a yes/no question: "%s [Y/n]: " or "%s [y/N]: " by *def, or "%s (Y|N): " without a
// default (def null). An answer beginning with Y or y gives 1, with N or n gives 0. An empty
// line gives the default and leaves "%s [Y/n]: Y" (or "[y/N]: N") on the screen; without a
// default it asks again on the next line.
int console_input_bool_param(const char *prompt, const int *def);

// Asks for a text: "%s [%s]: " with the default def, or "%s: " without one (def null). Returns
// a new text the caller frees: the line without its line break, or a copy of the default for an
// empty line (leaving "%s [%s]: %s" on the screen). Without a default an empty line asks again
// on the next line.
char *console_input_str_param(const char *prompt, const char *def);

// Asks for an integer: "%s [%d]: " with the default *def, or "%s: " without one (def null). A
// line beginning with "-" or a digit is read as strtoll reads a decimal number and cut to 32
// bits; an empty line gives the default (leaving "%s [%d]: %d" on the screen). Any other line,
// or an empty one without a default, is erased and the prompt asked again.
int32_t console_input_int_param(const char *prompt, const int *def);

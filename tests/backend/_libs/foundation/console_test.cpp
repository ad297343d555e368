/*
 * Checks the console prompts by running each one in a forked child. The child reads a pipe of
 * scripted text as standard input, and its standard output is captured so the exact bytes a prompt
 * writes can be compared. run_console does the forking and returns the written text and the
 * prompt's result, which comes back through its own pipe so it never mixes with prompt output.
 * check adds a trace name and both comparisons, and each test walks a table of input, expected
 * output and expected result.
 */
#include "console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Expected bytes a prompt writes to erase itself before asking again in place; cases compare them
// byte for byte.
const std::string E = "\033[2K\033[A\033[2K\r";

struct Run {
    std::string out;     // everything the prompt wrote to standard output
    std::string result;  // what the prompt returned, as text
};

// Runs fn in a child whose standard input is a pipe holding input (then closed) and whose
// standard output is captured. A child that writes without end (a prompt that keeps asking at
// end of input) is killed once it has written far more than any prompt should.
Run run_console(const std::string &input, const std::function<std::string()> &fn) {
    // in feeds the child's standard input, out carries its standard output, and res carries fn's
    // result.
    int in[2], out[2], res[2];
    if (pipe(in) || pipe(out) || pipe(res)) abort();
    // Pending output is flushed first so the child does not inherit it and write it a second time.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must close its copy of in[1], or its reads would never see end of input after
        // the parent closes the write end.
        close(in[0]), close(in[1]), close(out[0]), close(out[1]), close(res[0]);
        const std::string r = fn();
        fflush(stdout);
        // _exit skips the test framework's exit handlers in the child; a short write of the result
        // ends with status 2.
        if (write(res[1], r.data(), r.size()) != static_cast<ssize_t>(r.size())) _exit(2);
        _exit(0);
    }
    // The parent closes out[1] so the read loop below reaches end of file once the child exits.
    close(in[0]), close(out[1]), close(res[1]);
    // Every input here is far below the pipe's capacity, so it is written whole before reading.
    EXPECT_EQ(static_cast<ssize_t>(input.size()), write(in[1], input.data(), input.size()));
    close(in[1]);
    Run r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, n);
        // A looping prompt is killed here, which also closes its result pipe, so the result read
        // below still ends.
        if (r.out.size() > 65536) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the prompt does not stop at end of input";
            break;
        }
    }
    while ((n = read(res[0], buf, sizeof buf)) > 0) r.result.append(buf, n);
    close(out[0]), close(res[0]);
    int status = 0;
    // Reaps the child before the next case forks another.
    waitpid(pid, &status, 0);
    return r;
}

struct PromptCase {
    const char *name;
    std::string input;
    std::string want_out;
    std::string want_result;
};

void check(const PromptCase &c, const std::function<std::string()> &fn) {
    SCOPED_TRACE(c.name);
    const Run r = run_console(c.input, fn);
    EXPECT_EQ(c.want_out, r.out);
    EXPECT_EQ(c.want_result, r.result);
}

TEST(ConsolePressKey, GivesTheFirstByteOfEachLine) {
    const PromptCase cases[] = {
        {"empty line", "\n", "", "10"},
        {"word", "abc\n", "", "97"},
        {"end of input", "", "", "-1"},
        {"last line without break", "z", "", "122"},
    };
    // The byte comes back as an int: the empty line gives 10, the line break itself, and end of
    // input gives -1.
    for (const auto &c : cases) check(c, [] { return std::to_string(console_press_key()); });

    // Each call takes a whole line, however long, so the next call starts on the next line.
    const PromptCase twice = {"consumes the line", std::string(300, 'a') + "\ncd\n", "", "a c"};
    check(twice, [] {
        const int a = console_press_key();
        const int b = console_press_key();
        return std::string(1, static_cast<char>(a)) + " " + static_cast<char>(b);
    });
}

TEST(ConsoleBool, AnswersDefaultsAndRetries) {
    // A 256-byte line: the first read keeps 255 x's, a bad answer, and drops the trailing y, so
    // the next read takes n and the result is 0.
    const std::string tail_y = std::string(255, 'x') + "y\nn\n";
    const struct {
        PromptCase c;
        int def;  // -1: no default
    } cases[] = {
        {{"enter takes default no", "\n", "Q [y/N]: " + E + "Q [y/N]: N\n", "0"}, 0},
        {{"enter takes default yes", "\n", "Q [Y/n]: " + E + "Q [Y/n]: Y\n", "1"}, 1},
        {{"crlf is an empty line", "\r\n", "Q [Y/n]: " + E + "Q [Y/n]: Y\n", "1"}, 1},
        {{"other answer erases and asks again", "x\nyes\n", "Q [y/N]: " + E + "Q [y/N]: ", "1"}, 0},
        {{"lower-case no", "no\n", "Q [Y/n]: ", "0"}, 1},
        {{"enter without default asks below", "\nN\n", "Q (Y|N): Q (Y|N): ", "0"}, -1},
        {{"bad answer without default", "maybe\nY\n", "Q (Y|N): " + E + "Q (Y|N): ", "1"}, -1},
        {{"end of input without default is no", "", "Q (Y|N): \n", "0"}, -1},
        {{"end of input takes default", "", "Q [Y/n]: \n", "1"}, 1},
        {{"end of input after a bad answer", "x", "Q [y/N]: " + E + "Q [y/N]: \n", "0"}, 0},
        {{"tail of a long line is dropped", tail_y, "Q (Y|N): " + E + "Q (Y|N): ", "0"}, -1},
    };
    // With a default, Enter erases the prompt and rewrites it with the chosen answer; without one,
    // it asks again on the same line without erasing; end of input writes only a line break.
    for (const auto &tc : cases) {
        check(tc.c, [&] {
            return std::to_string(console_input_bool_param("Q", tc.def < 0 ? nullptr : &tc.def));
        });
    }
}

TEST(ConsoleStr, AnswersDefaultsAndRetries) {
    const struct {
        PromptCase c;
        const char *def;
    } cases[] = {
        {{"enter takes default", "\n", "Name [abc]: " + E + "Name [abc]: abc\n", "abc"}, "abc"},
        {{"answer replaces default", "xyz\n", "Name [abc]: ", "xyz"}, "abc"},
        {{"blanks are kept, line break is not", " two words \r\n", "Name: ", " two words "},
         nullptr},
        {{"enter without default asks below", "\n\nval\n", "Name: Name: Name: ", "val"}, nullptr},
        {{"end of input without default", "", "Name: \n", ""}, nullptr},
        {{"end of input takes default", "", "Name [d]: \n", "d"}, "d"},
        {{"long line is cut", std::string(300, 'a') + "\n", "Name: ", std::string(255, 'a')},
         nullptr},
    };
    for (const auto &tc : cases) {
        check(tc.c, [&] {
            // The result is heap memory the caller frees; a null result would show as (null) so it
            // differs from an empty string.
            char *s = console_input_str_param("Name", tc.def);
            std::string r = s ? s : "(null)";
            free(s);
            return r;
        });
    }
}

TEST(ConsoleInt, AnswersDefaultsAndRetries) {
    const struct {
        PromptCase c;
        int def;  // -1: no default
    } cases[] = {
        {{"negative", "-12\n", "N: ", "-12"}, -1},
        {{"letters ask again", "abc\n7\n", "N: " + E + "N: ", "7"}, -1},
        {{"enter takes default", "\n", "N [5]: " + E + "N [5]: 5\n", "5"}, 5},
        {{"answer replaces default", "0\n", "N [5]: ", "0"}, 5},
        {{"enter without default asks again", "\n3\n", "N: " + E + "N: ", "3"}, -1},
        {{"digits then text", "12abc\n", "N: ", "12"}, -1},
        {{"cut to 32 bits", "4294967297\n", "N: ", "1"}, -1},
        {{"leading blank asks again until the end", " 5\n", "N: " + E + "N: \n", "0"}, -1},
        {{"end of input takes default", "", "N [5]: \n", "5"}, 5},
    };
    // 4294967297 is 2^32 + 1, so keeping the low 32 bits gives 1; digits followed by text stop at
    // the text, so "12abc" gives 12.
    for (const auto &tc : cases) {
        check(tc.c, [&] {
            return std::to_string(console_input_int_param("N", tc.def < 0 ? nullptr : &tc.def));
        });
    }
}

}  // namespace

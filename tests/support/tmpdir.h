// Test helper: a private temporary directory that is removed with everything in it when the
// holder goes out of scope, so that file tests never touch the working tree.
#pragma once

#include <string>

namespace test {

class TempDir {
   public:
    // Creates a fresh directory under $TMPDIR (or /tmp). Aborts the test program when it cannot,
    // since no file test can run without it.
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Absolute path of the directory, without a trailing slash.
    const std::string &path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Helpers for fixtures: write bytes to a file inside the directory (made with mode 0600) and
    // read one back; read_file returns "" for a missing file.
    void write_file(const std::string &name, const std::string &bytes) const;
    std::string read_file(const std::string &name) const;

   private:
    std::string path_;
};

// Makes a folder the working directory for as long as it lives, then returns to the one before,
// for code that finds its files relative to the working directory. Aborts the test program when
// either change fails.
class WorkingDir {
   public:
    explicit WorkingDir(const std::string &dir);
    ~WorkingDir();
    WorkingDir(const WorkingDir &) = delete;
    WorkingDir &operator=(const WorkingDir &) = delete;

   private:
    std::string old_;
};

}  // namespace test

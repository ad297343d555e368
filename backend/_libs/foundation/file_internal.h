// Helpers shared by the file module's own sources; no other module includes this.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace file_internal {

// Closes the descriptor it holds when it goes out of scope.
class Fd {
   public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now and reports close's own failure, which for writes can be the first sign of a
    // full disk.
    int close_checked() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

   private:
    int fd_;
};

// Closes the directory stream it holds when it goes out of scope.
class Dir {
   public:
    explicit Dir(DIR *d) : d_(d) {}
    explicit Dir(const char *path) : d_(path ? opendir(path) : nullptr) {}
    ~Dir() {
        if (d_) closedir(d_);
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    bool ok() const { return d_ != nullptr; }
    int fd() const { return dirfd(d_); }
    // The next entry other than "." and "..", or nullptr at the end.
    dirent *next();

   private:
    DIR *d_;
};

// Entry kinds as a walk sees them; links are never resolved.
enum class Kind { dir, file, link, other, unknown };

// Kind of an entry of the open directory: from the entry's type field when the file system fills
// it in, else from fstatat without following links (unknown when that fails).
Kind entry_kind(int dir_fd, const dirent *e);
// Kind of a path without following a final link (unknown when lstat fails).
Kind path_kind(const char *path);

bool hidden(const char *name);
// Two dots in a row anywhere in the text.
bool has_dotdot(const char *path);
// The path without trailing "/" (a lone "/" stays).
std::string without_trailing_slashes(const char *path);
// dir + "/" + name into out, refused (false) when the result needs FILE_PATH_MAX bytes or more.
bool join(std::string &out, const char *dir, const char *name);

// Length of data by the module's convention: below 0 means a text up to its NUL.
int64_t data_len(const void *data, int64_t len);

// Loop until everything is written or read; a short count means an error or the end of the file.
int64_t write_all(int fd, const void *data, int64_t len);
int64_t pwrite_all(int fd, const void *data, int64_t len, int64_t offset);
int64_t pread_full(int fd, void *buf, int64_t len, int64_t offset);
int64_t read_full(int fd, void *buf, int64_t len);

// Creates a new file with mode 0600 under a unique temporary name (FILE_TEMP_PREFIX and six
// letters or digits) in the directory of target and returns its descriptor (or -1 with errno);
// its name goes to tmp. Hidden so that walks skip it, and of the one form file_is_temp_name knows,
// so that a start can remove what a crash left behind.
int make_temp_beside(const char *target, std::string &tmp);

// file_on_step's answer for a step, 0 without the hook; sets errno when it fails the step.
int step_fails(const char *step);

}  // namespace file_internal

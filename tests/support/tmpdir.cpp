/*
 * Gives each test a fresh directory from mkdtemp under TMPDIR (or /tmp when TMPDIR is unset or
 * empty) and deletes it recursively when the TempDir dies. WorkingDir switches the process's
 * working directory for one scope. Both abort on a failed system call.
 */
#include "tmpdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unistd.h>

namespace test {

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must sit in a writable
    // buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/scada-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        abort();
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Tests may leave directories without search or write bits behind; give them back first so
    // the removal cannot stop half-way.
    std::error_code ec;
    // Errors go to ec instead of throwing, since a destructor must not throw; the first error ends
    // the loop.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so that no directory outside the tree gets its bits changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write_file(const std::string &name, const std::string &bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::read_file(const std::string &name) const {
    std::ifstream in(file(name), std::ios::binary);
    // A missing file leaves the stream unopened, so the iterators read nothing and "" comes back.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

WorkingDir::WorkingDir(const std::string &dir) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf) || chdir(dir.c_str()) != 0) {
        perror("WorkingDir");
        abort();
    }
    old_ = buf;
}

WorkingDir::~WorkingDir() {
    if (chdir(old_.c_str()) != 0) {
        perror("WorkingDir");
        abort();
    }
}

}  // namespace test

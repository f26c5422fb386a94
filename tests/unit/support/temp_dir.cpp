/*
 * Creates a private directory under the system temp path for each TempDir and builds files, sparse
 * files, folders and symlinks in it by relative name; each builder makes missing parent folders
 * first and throws std::system_error on failure. Destruction first gives the owner full access
 * back on every directory it can reach, then removes the tree and ignores any error. ScopedEnv
 * records each variable's earlier value before changing it and restores the records newest first,
 * so the earliest saved value is the one left in place.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zema::testing {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so it has to run right after the failing system call,
// before anything else can overwrite errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void make_parents(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw std::system_error(ec, "create_directories " + path.parent_path().string());
}

// Tests may leave folders unreadable; give the owner access back so removal succeeds.
void restore_access(const fs::path& root) {
    std::error_code ec;
    ::chmod(root.c_str(), 0700);
    // The root is chmodded before the iterator opens it, and each directory is chmodded in the
    // loop body before increment descends into it, so even a folder with mode 0 can be entered.
    // Permission errors skip entries, and any stored error ends the walk.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so the symlink test stops a link to a directory elsewhere
        // from having its target's mode changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the six trailing X characters in place and creates the folder with mode
    // 0700; since C++17, data() gives a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "zema-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

// Errors go into ec instead of being thrown, because a destructor must not throw.
TempDir::~TempDir() {
    restore_access(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// An absolute relative replaces the sandbox path entirely, as std::filesystem operator/ does.
std::string TempDir::join(std::string_view relative) const { return (fs::path(path_) / relative).string(); }

std::string TempDir::write_file(std::string_view relative, std::string_view content) {
    std::string path = join(relative);
    make_parents(path);
    // Testing the stream after the write also catches a failed open, because writing to an
    // unopened ofstream sets its fail state.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fail("write " + path);
    return path;
}

std::string TempDir::sparse_file(std::string_view relative, uint64_t size) {
    std::string path = join(relative);
    make_parents(path);
    // O_TRUNC first drops any old content, then ftruncate grows the empty file with a hole, so the
    // file needs almost no disk space.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + path);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        fail("ftruncate " + path);
    }
    ::close(fd);
    return path;
}

std::string TempDir::make_dir(std::string_view relative) {
    std::string path = join(relative);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw std::system_error(ec, "create_directories " + path);
    return path;
}

std::string TempDir::make_symlink(std::string_view target, std::string_view relative) {
    std::string path = join(relative);
    make_parents(path);
    if (::symlink(std::string(target).c_str(), path.c_str()) != 0) fail("symlink " + path);
    return path;
}

std::optional<std::string> TempDir::read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t TempDir::mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail("lstat " + path);
    // lstat describes a symlink itself, not its target; the 07777 mask keeps the permission,
    // setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
}

ScopedEnv::~ScopedEnv() {
    // Newest first: after set("HOME","a") and then set("HOME","b"), saved_ holds the original
    // value and then "a", so "a" is restored first and the original last, and the original is what
    // remains.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->value) {
            ::setenv(it->name.c_str(), it->value->c_str(), 1);
        } else {
            ::unsetenv(it->name.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    const char* current = std::getenv(name.c_str());
    // A null getenv result is stored as nullopt, so the destructor unsets the variable instead of
    // setting it to an empty string.
    saved_.push_back({name, current ? std::optional<std::string>(current) : std::nullopt});
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

}  // namespace zema::testing

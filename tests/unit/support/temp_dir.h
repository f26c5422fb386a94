// A throw-away directory for tests that touch the file system, and a scoped override of
// environment variables (HOME, TMPDIR …) so that code reading them sees the sandbox.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zema::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Absolute path of a relative name inside the sandbox.
    std::string join(std::string_view relative) const;

    // Creates the file (and missing parent folders) with the given content; returns its path.
    std::string write_file(std::string_view relative, std::string_view content = {});
    // A file of the given size that occupies (almost) no disk space.
    std::string sparse_file(std::string_view relative, uint64_t size);
    std::string make_dir(std::string_view relative);
    std::string make_symlink(std::string_view target, std::string_view relative);

    static std::optional<std::string> read_file(const std::string& path);
    static mode_t mode_of(const std::string& path);

private:
    std::string path_;
};

// Sets or unsets variables for the lifetime of the object, then restores them.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);

    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved_;
};

}  // namespace zema::testing

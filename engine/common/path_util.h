// Small path helpers shared by the argument scan, add-paths and the installer.
#pragma once

#include <string>
#include <string_view>

namespace zema {

// Path equality by components: "a//b/" equals "a/b"; case and Unicode form are not folded.
bool same_path(std::string_view a, std::string_view b);

// True when something exists at the path, following symbolic links.
bool path_exists(const std::string& path);

// The operating system's description of an errno value.
std::string system_error_text(int error_number);

// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Last path component, "" when there is none ("/" or "").
std::string file_name_of(std::string_view path);

std::string join_path(std::string_view base, std::string_view name);

// Retries on EINTR; returns false with errno set on failure.
bool write_all(int fd, std::string_view data);

}  // namespace zema

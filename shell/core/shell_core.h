// What the window shell decides without any toolkit: which launch arguments are paths, where
// the engine's ready line is, the queue of paths waiting for the page, the script that hands
// paths to the page, and the bytes of a QR image the page asks to save.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zema::shell {

// The engine executable's file name; it lies in the same folder as the shell's executable.
inline constexpr std::string_view kEngineFileName = "zema-share-engine";
inline constexpr std::string_view kReadyPrefix = "ZEMA_READY ";
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

using PathExists = std::function<bool(const std::string&)>;

// True when a file-system object exists at the path, following symbolic links.
bool path_exists(const std::string& path);

// Ordered paths without duplicates (exact text), waiting for the engine or the page.
class PendingPaths {
public:
    // False when the same text is already queued.
    bool add(const std::string& path);
    bool empty() const { return paths_.empty(); }
    const std::vector<std::string>& paths() const { return paths_; }
    // Hands out the queue and leaves it empty.
    std::vector<std::string> take();

private:
    std::vector<std::string> paths_;
};

// Queues the paths among the process arguments (program name excluded). The system's own launch
// options are skipped with their value, process serial numbers and anything starting with "--"
// are never paths, and only existing objects are kept.
void collect_launch_paths(const std::vector<std::string>& args, const PathExists& exists,
                          PendingPaths& pending);

// The paths of an open request that exist, in the given order.
std::vector<std::string> existing_paths(const std::vector<std::string>& paths, const PathExists& exists);

// "--stdio-port" followed by the paths: the engine's hosted-mode command line.
std::vector<std::string> engine_arguments(const std::vector<std::string>& paths);

// The engine's expected location beside the given shell executable.
std::string engine_path_beside(const std::string& shell_executable);

// Finds the page URL in the engine's standard output as it arrives in pieces. Once found,
// the scanner ignores everything that follows.
class ReadyLineScanner {
public:
    // Appends the bytes; returns the page URL on the call that completes the first ready line.
    std::optional<std::string> consume(std::string_view bytes);
    const std::optional<std::string>& ready_url() const { return ready_url_; }

private:
    std::string buffer_;
    std::optional<std::string> ready_url_;
};

// True for an absolute URL of RFC 3986 syntax (scheme, ":" and only URL characters).
bool is_absolute_url(std::string_view text);

enum class PathMerge { Add, Replace };

// The script that passes paths to the page's `__zemaAddPaths` if the page defines it; none
// when a path is not valid UTF-8 and so cannot travel as JSON text.
std::optional<std::string> add_paths_script(const std::vector<std::string>& paths, PathMerge merge);

struct SavePngRequest {
    std::string filename;
    std::string data_url;
};

// Reads the JSON form of a "zemaSavePng" message body: an object with the strings "filename"
// and "dataUrl". Anything else is no request.
std::optional<SavePngRequest> parse_save_png_message(std::string_view json_text);

// The image bytes of a "data:image/png;base64," URL; none for another prefix, invalid or
// empty base 64.
std::optional<std::string> decode_png_data_url(std::string_view data_url);

// Strict standard base 64 (padding required, no white space).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace zema::shell

/*
 * Performs the file-system side of installing and removing the context-menu entry: a Finder
 * Services workflow bundle under HOME/Library/Services, or a launcher, desktop entry and Nautilus
 * script on Linux. Both install paths first put a stable copy of the running engine into
 * data_dir/bin through refresh_stable_engine_copy, then render the texts with the quick_action
 * builders and write them with write_file. Copies of programs that may be running go through
 * replace_with_copy, so the target is swapped by rename rather than rewritten in place. Errors
 * come back as Status values whose text is a fixed prefix plus the system's description, while the
 * copy steps are best effort and report nothing.
 */
#include "desktop/quick_action_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/path_util.h"
#include "desktop/process.h"
#include "desktop/quick_action.h"

namespace zema {

namespace {

namespace fs = std::filesystem;

// Used as the Nautilus script's file name, joined onto nautilus_scripts_dir by
// nautilus_script_path.
constexpr const char* kEntryName = "ZEMA Pass Dock로 공유하기";
constexpr const char* kWorkflowBundleName = "ZEMA Pass Dock로 공유하기.workflow";
constexpr const char* kDefaultAppPath = "/Applications/ZEMA 공유하기.app";
constexpr const char* kStableEngineName = "zema-share";
constexpr const char* kShellName = "zema-share-app";
// The window shell starts the engine it finds beside itself under this name.
constexpr const char* kShellEngineName = "zema-share-engine";
constexpr const char* kLauncherName = "zema-share-launcher";
constexpr const char* kDesktopEntryName = "zema-share.desktop";

// Owner read-write, others read-only; kProgramMode adds execute for everyone so the launcher and
// scripts can be run.
constexpr mode_t kDataFileMode = 0644;
constexpr mode_t kProgramMode = 0755;

enum class FileKind { Data, Program };

std::string bin_dir(const std::string& data_dir) { return join_path(data_dir, "bin"); }

// The path without its last component; "" when there is none.
std::string parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Examples: "/a/b/" loses its trailing slash and gives "/a"; "/a" gives "/" because the part
    // before the slash is empty; "a" has no slash and gives "".
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? std::string("/") : std::string(parent);
}

// Empty, or the system's description of the failure.
std::string make_directories(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return error ? system_error_text(error.value()) : std::string{};
}

// Created or truncated. A program's mode is set even on an existing file, so a script
// that lost its execute bit gets it back on reinstall. Empty, or the system's description.
std::string write_file(const std::string& path, std::string_view content, FileKind kind) {
    // The mode given to open only applies when the file is created, and then the umask masks it;
    // the fchmod below forces the full mode for programs.
    mode_t mode = kind == FileKind::Program ? kProgramMode : kDataFileMode;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return system_error_text(errno);
    bool written = (kind == FileKind::Data || ::fchmod(fd, mode) == 0) && write_all(fd, content);
    // errno is saved before close so a write error is not overwritten; a close failure replaces it
    // only when every step before succeeded.
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    return written ? std::string{} : system_error_text(error);
}

// Writes a new file beside the target and renames it into place: a running program
// cannot be overwritten in place on Linux (ETXTBSY), and on macOS rewriting a signed
// program while it runs can kill it.
void replace_with_copy(const std::string& from, const std::string& to) {
    // The temporary name sits in the target's own directory, so rename stays on one file system
    // and swaps the file in a single step; mkstemp fills in the six X characters.
    std::string temp = to + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    ::close(fd);
    std::error_code error;
    // copy_file can report failure through its return value or through error, so both are checked;
    // overwrite_existing is needed because mkstemp already created the empty file.
    bool copied = fs::copy_file(from, temp, fs::copy_options::overwrite_existing, error) && !error;
    if (copied) (void)::chmod(temp.c_str(), kProgramMode);
    // On any failure the temporary file is removed and the target keeps its old contents; a
    // failing mkstemp returns before anything was created.
    if (!copied || ::rename(temp.c_str(), to.c_str()) != 0) ::unlink(temp.c_str());
}

// The window shell beside the running engine, copied next to the stable engine copy so
// the launcher can find it. Best effort.
void refresh_shell_copy(const std::string& executable_path, const DesktopEntryLocations& locations) {
    // The shell is looked for only in the running executable's own directory; without an
    // executable file there, nothing is copied or linked.
    std::string beside = join_path(parent_of(executable_path), kShellName);
    if (find_executable({beside}).empty()) return;
    // Skipped when the engine already runs from the bin directory, where the shell beside it is
    // the copy itself.
    if (!same_path(beside, locations.shell_copy_path()))
        replace_with_copy(beside, locations.shell_copy_path());
    // An existing entry under that name is left alone.
    (void)::symlink(kStableEngineName, join_path(bin_dir(locations.data_dir), kShellEngineName).c_str());
}

// Removes a file; a missing one is fine. Empty, or the system's description.
std::string remove_file(const std::string& path) {
    // ENOENT counts as success, so removing twice, or removing what was never installed, reports
    // nothing.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return system_error_text(errno);
}

}  // namespace

std::optional<std::string> home_directory() {
    const char* home = std::getenv("HOME");
    // Unset, empty and non-UTF-8 values all give nullopt, which the front ends turn into an error
    // on install and a quiet no-op on uninstall.
    if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
    return std::string(home);
}

std::string stable_engine_path(const std::string& data_dir) {
    return join_path(bin_dir(data_dir), kStableEngineName);
}

void refresh_stable_engine_copy(const std::string& executable_path, const std::string& data_dir) {
    (void)make_directories(bin_dir(data_dir));
    std::string stable = stable_engine_path(data_dir);
    // Copying the executable onto itself is skipped, which covers an engine started from its
    // stable copy by the launcher.
    if (same_path(executable_path, stable)) return;
    replace_with_copy(executable_path, stable);
}

std::string workflow_app_path(const std::string& executable_path) {
    // Example: "/Applications/X.app/Contents/MacOS/zema" climbs to MacOS, then Contents, then
    // "/Applications/X.app", whose name ends in .app and is longer than the extension, so it is
    // returned; a bare ".app" name or any other layout falls back to kDefaultAppPath.
    std::string bundle = parent_of(parent_of(parent_of(executable_path)));
    std::string name = file_name_of(bundle);
    constexpr std::string_view kAppExtension = ".app";
    if (name.size() > kAppExtension.size() && name.ends_with(kAppExtension)) return lossy_utf8(bundle);
    return kDefaultAppPath;
}

std::string services_workflow_path(const std::string& home) {
    return join_path(join_path(join_path(home, "Library"), "Services"), kWorkflowBundleName);
}

std::string services_workflow_document_path(const std::string& home) {
    return join_path(join_path(services_workflow_path(home), "Contents"), "document.wflow");
}

Status write_services_workflow(const std::string& home, const std::string& data_dir,
                               const Result<std::string>& executable_path) {
    std::string contents = join_path(services_workflow_path(home), "Contents");
    // The folders are created before the executable result is checked, so a missing executable
    // path is reported only after the bundle folders exist.
    if (auto error = make_directories(contents); !error.empty()) {
        return prefixed("Services 폴더 생성 실패: ", error);
    }
    if (!executable_path) return prefixed("실행 경로 확인 실패: ", executable_path.error());
    // The stable copy is refreshed before the script is built, because the script's last fallback
    // runs the engine from that path.
    refresh_stable_engine_copy(executable_path.value(), data_dir);

    std::string script = quick_action_launcher_script(workflow_app_path(executable_path.value()),
                                                      lossy_utf8(stable_engine_path(data_dir)));
    // Info.plist is written first; a failure on document.wflow leaves it in place, and the macOS
    // installed check looks only at document.wflow.
    if (auto error = write_file(join_path(contents, "Info.plist"), quick_action_info_plist(), FileKind::Data);
        !error.empty()) {
        return prefixed("Info.plist 생성 실패: ", error);
    }
    if (auto error = write_file(join_path(contents, "document.wflow"),
                                quick_action_workflow_document(xml_escape_script(script)), FileKind::Data);
        !error.empty()) {
        return prefixed("document.wflow 생성 실패: ", error);
    }
    return ok_status();
}

Status remove_services_workflow(const std::string& home) {
    std::string bundle = services_workflow_path(home);
    struct stat st {};
    // lstat rather than stat, so a symbolic link at the bundle path counts as present even when
    // its target is gone, and then gets removed.
    if (::lstat(bundle.c_str(), &st) != 0) return ok_status();  // nothing there
    // remove_all takes a symbolic link away itself and does not follow it.
    std::error_code error;
    fs::remove_all(bundle, error);
    if (error) return prefixed("빠른 동작 제거 실패: ", system_error_text(error.value()));
    return ok_status();
}

std::string DesktopEntryLocations::desktop_entry_path() const {
    return join_path(applications_dir, kDesktopEntryName);
}
std::string DesktopEntryLocations::nautilus_script_path() const {
    return join_path(nautilus_scripts_dir, kEntryName);
}
std::string DesktopEntryLocations::launcher_path() const {
    return join_path(bin_dir(data_dir), kLauncherName);
}
std::string DesktopEntryLocations::shell_copy_path() const {
    return join_path(bin_dir(data_dir), kShellName);
}

DesktopEntryLocations desktop_entry_locations(const std::string& home, const char* xdg_data_home,
                                              const std::string& data_dir) {
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    std::string data_home = xdg_data_home != nullptr && xdg_data_home[0] == '/'
                                ? std::string(xdg_data_home)
                                : join_path(join_path(home, ".local"), "share");
    // Example: XDG_DATA_HOME="/x" gives /x/applications and /x/nautilus/scripts; unset, empty or
    // "rel" gives home/.local/share/applications and home/.local/share/nautilus/scripts.
    return DesktopEntryLocations{join_path(data_home, "applications"),
                                 join_path(join_path(data_home, "nautilus"), "scripts"), data_dir};
}

Status write_desktop_entry(const DesktopEntryLocations& locations,
                           const Result<std::string>& executable_path) {
    // Both menu folders are created before anything else, and the first failure stops the install.
    for (const auto& dir : {locations.applications_dir, locations.nautilus_scripts_dir}) {
        if (auto error = make_directories(dir); !error.empty())
            return prefixed("메뉴 폴더 생성 실패: ", error);
    }
    if (!executable_path) return prefixed("실행 경로 확인 실패: ", executable_path.error());
    refresh_stable_engine_copy(executable_path.value(), locations.data_dir);
    // The shell copy comes after the engine copy, so the bin directory exists and the shell's
    // relative link to zema-share points at a file there.
    refresh_shell_copy(executable_path.value(), locations);

    std::string launcher =
        linux_launcher_script(locations.shell_copy_path(), stable_engine_path(locations.data_dir));
    // The launcher is written before the two files that name it, and as a program so they can exec
    // it.
    if (auto error = write_file(locations.launcher_path(), launcher, FileKind::Program); !error.empty()) {
        return prefixed("실행 스크립트 생성 실패: ", error);
    }
    if (auto error = write_file(locations.desktop_entry_path(), desktop_entry_text(locations.launcher_path()),
                                FileKind::Data);
        !error.empty()) {
        return prefixed("zema-share.desktop 생성 실패: ", error);
    }
    // Written as a program: its execute bit is forced even when an earlier copy lost it.
    if (auto error = write_file(locations.nautilus_script_path(),
                                nautilus_script_text(locations.launcher_path()), FileKind::Program);
        !error.empty()) {
        return prefixed("Nautilus 스크립트 생성 실패: ", error);
    }
    return ok_status();
}

Status remove_desktop_entry(const DesktopEntryLocations& locations) {
    // Only the desktop entry and the Nautilus script are removed; the launcher and the copies
    // under data_dir/bin stay. The first failing removal stops the loop.
    for (const auto& path : {locations.desktop_entry_path(), locations.nautilus_script_path()}) {
        if (auto error = remove_file(path); !error.empty()) return prefixed("우클릭 메뉴 제거 실패: ", error);
    }
    return ok_status();
}

}  // namespace zema

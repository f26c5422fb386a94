/*
 * Builds every text the context-menu install writes: the Finder Services Info.plist and workflow
 * document, the macOS and Linux launcher scripts, the desktop entry and the Nautilus script. Path
 * values are escaped for where they land before they are placed: shell_double_quoted_escape for
 * double-quoted shell positions, desktop_exec_argument for the Exec key, and xml_escape_script for
 * the script embedded in the workflow plist. Templates are filled by fill_template in one
 * left-to-right pass, and the workflow document is a fixed head, the escaped script and a fixed
 * tail. Each builder works only on strings, with no file or process access.
 */
#include <string_view>
#include <vector>

#include "desktop/quick_action.h"

namespace zema {

namespace {

// Declares one Services menu item limited to Finder that accepts files and folders;
// quick_action_info_plist returns it unchanged.
constexpr std::string_view kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>NSServices</key>
    <array>
        <dict>
            <key>NSBackgroundColorName</key>
            <string>background</string>
            <key>NSIconName</key>
            <string>NSActionTemplate</string>
            <key>NSMenuItem</key>
            <dict>
                <key>default</key>
                <string>ZEMA Pass Dock로 공유하기</string>
            </dict>
            <key>NSMessage</key>
            <string>runWorkflowAsService</string>
            <key>NSRequiredContext</key>
            <dict>
                <key>NSApplicationIdentifier</key>
                <string>com.apple.finder</string>
            </dict>
            <key>NSSendFileTypes</key>
            <array>
                <string>public.item</string>
                <string>public.folder</string>
            </array>
        </dict>
    </array>
</dict>
</plist>
)";

// The workflow document is this head, the XML-escaped launcher script, and the tail.
constexpr std::string_view kWorkflowHead = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>AMApplicationBuild</key>
    <string>523</string>
    <key>AMApplicationVersion</key>
    <string>2.10</string>
    <key>AMDocumentVersion</key>
    <string>2</string>
    <key>actions</key>
    <array>
        <dict>
            <key>action</key>
            <dict>
                <key>AMAccepts</key>
                <dict>
                    <key>Container</key>
                    <string>List</string>
                    <key>Optional</key>
                    <true/>
                    <key>Types</key>
                    <array>
                        <string>com.apple.cocoa.path</string>
                    </array>
                </dict>
                <key>AMActionVersion</key>
                <string>2.0.3</string>
                <key>AMApplication</key>
                <array>
                    <string>Automator</string>
                </array>
                <key>AMParameterProperties</key>
                <dict>
                    <key>COMMAND_STRING</key>
                    <dict/>
                    <key>CheckedForUserDefaultShell</key>
                    <dict/>
                    <key>inputMethod</key>
                    <dict/>
                    <key>shell</key>
                    <dict/>
                    <key>source</key>
                    <dict/>
                </dict>
                <key>AMProvides</key>
                <dict>
                    <key>Container</key>
                    <string>List</string>
                    <key>Types</key>
                    <array>
                        <string>com.apple.cocoa.path</string>
                    </array>
                </dict>
                <key>ActionBundlePath</key>
                <string>/System/Library/Automator/Run Shell Script.action</string>
                <key>ActionName</key>
                <string>Run Shell Script</string>
                <key>ActionParameters</key>
                <dict>
                    <key>COMMAND_STRING</key>
                    <string>)";

// Closes the COMMAND_STRING value opened at the end of kWorkflowHead and sets the action's shell
// to /bin/zsh, so the embedded launcher is run by zsh.
constexpr std::string_view kWorkflowTail = R"(</string>
                    <key>CheckedForUserDefaultShell</key>
                    <true/>
                    <key>inputMethod</key>
                    <integer>1</integer>
                    <key>shell</key>
                    <string>/bin/zsh</string>
                    <key>source</key>
                    <string></string>
                </dict>
                <key>BundleIdentifier</key>
                <string>com.apple.RunShellScript</string>
                <key>CFBundleVersion</key>
                <string>2.0.3</string>
                <key>CanShowSelectedItemsWhenRun</key>
                <false/>
                <key>CanShowWhenRun</key>
                <true/>
                <key>Category</key>
                <array>
                    <string>AMCategoryUtilities</string>
                </array>
                <key>Class Name</key>
                <string>RunShellScriptAction</string>
                <key>InputUUID</key>
                <string>6C9E2B90-7A1E-42F1-9A2B-1A2B3C4D5E6F</string>
                <key>Keywords</key>
                <array>
                    <string>Shell</string>
                    <string>Script</string>
                </array>
                <key>OutputUUID</key>
                <string>7D8F3C01-8B2F-43E2-AB3C-2B3C4D5E6F70</string>
                <key>UUID</key>
                <string>8E904D12-9C30-44D3-BC4D-3C4D5E6F7081</string>
                <key>UnlocalizedApplications</key>
                <array>
                    <string>Automator</string>
                </array>
            </dict>
            <key>isViewVisible</key>
            <true/>
        </dict>
    </array>
    <key>connectors</key>
    <dict/>
    <key>workflowMetaData</key>
    <dict>
        <key>applicationBundleID</key>
        <string>com.apple.finder</string>
        <key>applicationBundleIDsByPath</key>
        <dict>
            <key>/System/Library/CoreServices/Finder.app</key>
            <string>com.apple.finder</string>
        </dict>
        <key>applicationPath</key>
        <string>/System/Library/CoreServices/Finder.app</string>
        <key>applicationPaths</key>
        <array>
            <string>/System/Library/CoreServices/Finder.app</string>
        </array>
        <key>inputTypeIdentifier</key>
        <string>com.apple.Automator.fileSystemObject</string>
        <key>outputTypeIdentifier</key>
        <string>com.apple.Automator.nothing</string>
        <key>presentationMode</key>
        <integer>15</integer>
        <key>processesInput</key>
        <integer>0</integer>
        <key>serviceApplicationBundleID</key>
        <string>com.apple.finder</string>
        <key>serviceApplicationPath</key>
        <string>/System/Library/CoreServices/Finder.app</string>
        <key>serviceInputTypeIdentifier</key>
        <string>com.apple.Automator.fileSystemObject</string>
        <key>serviceOutputTypeIdentifier</key>
        <string>com.apple.Automator.nothing</string>
        <key>serviceProcessesInput</key>
        <integer>0</integer>
        <key>systemImageName</key>
        <string>NSActionTemplate</string>
        <key>useAutomaticInputType</key>
        <integer>0</integer>
        <key>workflowTypeIdentifier</key>
        <string>com.apple.Automator.servicesMenu</string>
    </dict>
</dict>
</plist>
)";

// "$@" stays unescaped in the templates: the shell must expand it.
constexpr std::string_view kAppPathPlaceholder = "APP_PATH";
// Placeholders are matched as plain substrings, so each template must not contain these names
// anywhere else; a name with no substitution given stays as literal text.
constexpr std::string_view kEnginePathPlaceholder = "ENGINE_PATH";
constexpr std::string_view kShellPathPlaceholder = "SHELL_PATH";
constexpr std::string_view kLauncherPathPlaceholder = "LAUNCHER_PATH";

// Tries the bundle at APP_PATH, then the default bundles in /Applications and HOME/Applications,
// each with open -n so a new instance starts and receives the selected paths after --args; with no
// bundle found, the stable engine runs in the background with its output discarded.
constexpr std::string_view kMacLauncherTemplate =
    "if [ -d \"APP_PATH\" ]; then\n"
    "  open -n -a \"APP_PATH\" --args \"$@\"\n"
    "elif [ -d \"/Applications/ZEMA 공유하기.app\" ]; then\n"
    "  open -n -a \"/Applications/ZEMA 공유하기.app\" --args \"$@\"\n"
    "elif [ -d \"$HOME/Applications/ZEMA 공유하기.app\" ]; then\n"
    "  open -n -a \"$HOME/Applications/ZEMA 공유하기.app\" --args \"$@\"\n"
    "else\n"
    "  \"ENGINE_PATH\" \"$@\" >/dev/null 2>&1 &\n"
    "fi";

// Same order of preference as the Finder launcher: a window shell when there is one,
// otherwise the engine alone in the background with its output discarded.
constexpr std::string_view kLinuxLauncherTemplate =
    "#!/bin/sh\n"
    "if [ -x \"SHELL_PATH\" ]; then\n"
    "  exec \"SHELL_PATH\" \"$@\"\n"
    "elif [ -x \"/usr/local/bin/zema-share-app\" ]; then\n"
    "  exec \"/usr/local/bin/zema-share-app\" \"$@\"\n"
    "elif [ -x \"/usr/bin/zema-share-app\" ]; then\n"
    "  exec \"/usr/bin/zema-share-app\" \"$@\"\n"
    "else\n"
    "  \"ENGINE_PATH\" \"$@\" >/dev/null 2>&1 &\n"
    "fi\n";

// Nautilus hands over absolute paths in NAUTILUS_SCRIPT_SELECTED_FILE_PATHS (one per
// line, local folders only); its arguments may be names relative to the shown folder,
// which must become absolute before they reach an engine with another working folder.
constexpr std::string_view kNautilusScriptTemplate =
    "#!/bin/sh\n"
    "if [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then\n"
    "  set -f\n"
    "  IFS='\n"
    "'\n"
    "  set -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n"
    "  unset IFS\n"
    "  set +f\n"
    "else\n"
    "  for arg do\n"
    "    shift\n"
    "    case $arg in\n"
    "      /*) set -- \"$@\" \"$arg\" ;;\n"
    "      *) set -- \"$@\" \"$PWD/$arg\" ;;\n"
    "    esac\n"
    "  done\n"
    "fi\n"
    "exec \"LAUNCHER_PATH\" \"$@\"\n";

// The launcher path goes between Exec= and the tail's %F, which is replaced with the selected
// files; NoDisplay in the tail keeps the entry out of application menus while the MimeType list
// still offers it under Open With.
constexpr std::string_view kDesktopEntryHead =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Version=1.0\n"
    "Name=ZEMA Pass Dock로 공유하기\n"
    "Exec=";

// Folders are inode/directory; application/octet-stream is the implied parent of every
// file type, which Qt-based file managers follow (GIO only uses it for unknown types, so
// Nautilus users reach files through the script). "all/all" and "all/allfiles" are left
// out: the desktop-entry validator rejects them as unregistered types.
constexpr std::string_view kDesktopEntryTail =
    " %F\n"
    "MimeType=application/octet-stream;inode/directory;\n"
    "NoDisplay=true\n"
    "Terminal=false\n";

// Matches are non-overlapping, taken left to right, and the output is never rescanned. Example:
// replace_all("a&b&", "&", "&amp;") copies "a", adds "&amp;", resumes at 2, copies "b", adds
// "&amp;", then appends the empty rest, giving "a&amp;b&amp;".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t start = 0;
    for (size_t found; (found = text.find(from, start)) != std::string_view::npos;
         start = found + from.size()) {
        out.append(text.substr(start, found - start));
        out.append(to);
    }
    out.append(text.substr(start));
    return out;
}

// value is an owned string because every caller passes a freshly escaped copy.
struct Substitution {
    std::string_view placeholder;
    std::string value;
};

// One pass over the template, so a value that happens to contain a placeholder's name
// is never substituted again.
std::string fill_template(std::string_view text, const std::vector<Substitution>& substitutions) {
    std::string out;
    size_t start = 0;
    for (;;) {
        // Each round picks the placeholder found earliest at or after start; when none is found,
        // chosen stays null and the loop ends. On a tie the earlier list entry wins.
        size_t best = std::string_view::npos;
        const Substitution* chosen = nullptr;
        for (const auto& substitution : substitutions) {
            size_t found = text.find(substitution.placeholder, start);
            if (found < best) {
                best = found;
                chosen = &substitution;
            }
        }
        if (chosen == nullptr) break;
        out.append(text.substr(start, best - start));
        out.append(chosen->value);
        // Scanning resumes after the placeholder in the template, never inside the inserted value.
        // Example: with APP_PATH set to "/ENGINE_PATH", the text "A=APP_PATH" becomes
        // "A=/ENGINE_PATH", and that ENGINE_PATH stays literal.
        start = best + chosen->placeholder.size();
    }
    out.append(text.substr(start));
    return out;
}

// One argument of a desktop entry's Exec key: quoted with the Exec rules (\ " ` $ get a
// backslash, "%" doubles), then written as a string value, whose own escapes turn a
// backslash into "\\" and control characters into \n, \t, \r.
std::string desktop_exec_argument(std::string_view path) {
    // First pass, the Exec quoting. Example: /p$q becomes /p\$q wrapped in double quotes, and 50%
    // becomes 50%% so it is not read as a field code.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"' || c == '`' || c == '$') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // Second pass, the string-value escaping over the whole quoted text, so the backslash added
    // above is doubled: /p\$q in quotes ends as /p\\$q in quotes, and a newline in the path
    // becomes the two characters \n.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value.push_back(c);
        }
    }
    return value;
}

}  // namespace

// Other characters, newlines included, pass through, as double quotes keep them literal. Example:
// My "X".app becomes My \"X\".app, and $HOME becomes \$HOME so the shell does not expand it.
std::string shell_double_quoted_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string quick_action_info_plist() { return std::string(kInfoPlist); }

// Both paths are escaped because the template places them inside double quotes; the $HOME
// fallbacks written in the template itself stay live for the shell.
std::string quick_action_launcher_script(const std::string& app_path, const std::string& engine_path) {
    return fill_template(kMacLauncherTemplate,
                         {{kAppPathPlaceholder, shell_double_quoted_escape(app_path)},
                          {kEnginePathPlaceholder, shell_double_quoted_escape(engine_path)}});
}

// Quotes are left as they are, which element content allows; the result is meant only for the
// string element kWorkflowHead opens. Example: "a<b&" becomes "a<b&amp;", then "a&lt;b&amp;".
std::string xml_escape_script(const std::string& script) {
    // "&" first, so the entities added for "<" and ">" are not escaped again.
    std::string out = replace_all(script, "&", "&amp;");
    out = replace_all(out, "<", "&lt;");
    return replace_all(out, ">", "&gt;");
}

// The script is inserted as given; the caller runs it through xml_escape_script first, as
// write_services_workflow does.
std::string quick_action_workflow_document(const std::string& escaped_script) {
    std::string document(kWorkflowHead);
    document += escaped_script;
    document += kWorkflowTail;
    return document;
}

// SHELL_PATH occurs twice in the template and both places are filled; the two installed shell
// locations in the template are fixed text.
std::string linux_launcher_script(const std::string& shell_copy_path, const std::string& engine_path) {
    return fill_template(kLinuxLauncherTemplate,
                         {{kShellPathPlaceholder, shell_double_quoted_escape(shell_copy_path)},
                          {kEnginePathPlaceholder, shell_double_quoted_escape(engine_path)}});
}

// No template here: the path sits between a fixed head and tail after desktop_exec_argument, which
// adds the Exec rules the shell escape lacks, such as doubling %.
std::string desktop_entry_text(const std::string& launcher_path) {
    std::string text(kDesktopEntryHead);
    text += desktop_exec_argument(launcher_path);
    text += kDesktopEntryTail;
    return text;
}

// The launcher path is shell-escaped because the template's exec places it in double quotes; the
// "$@" the script builds passes the selection through unchanged.
std::string nautilus_script_text(const std::string& launcher_path) {
    return fill_template(kNautilusScriptTemplate,
                         {{kLauncherPathPlaceholder, shell_double_quoted_escape(launcher_path)}});
}

}  // namespace zema

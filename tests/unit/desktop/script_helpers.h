// Helpers for tests that run the generated launcher scripts: a stand-in program that
// records the arguments it was started with, and a bounded wait for background work.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/quick_action.h"
#include "support/temp_dir.h"

namespace zema::testing {

// Writes an executable script at relative that records its arguments, one per line, into
// record_path. The record appears at once when complete, so a waiting test never sees half.
inline std::string write_recorder(TempDir& sandbox, std::string_view relative,
                                  const std::string& record_path) {
    std::string quoted = "\"" + shell_double_quoted_escape(record_path) + "\"";
    std::string quoted_part = "\"" + shell_double_quoted_escape(record_path + ".part") + "\"";
    std::string path = sandbox.write_file(relative,
                                          "#!/bin/sh\n"
                                          ": > " +
                                              quoted_part +
                                              "\n"
                                              "for a do printf '%s\\n' \"$a\" >> " +
                                              quoted_part +
                                              "; done\n"
                                              "mv " +
                                              quoted_part + " " + quoted + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The recorded arguments once the record exists; nothing after ten seconds.
inline std::optional<std::vector<std::string>> wait_for_record(const std::string& record_path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (auto text = TempDir::read_file(record_path)) return lines_of(*text);
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace zema::testing

#include <string>
#include <vector>

#include "linux/app_delegate.h"

namespace {

// Names this application on the session bus, where a second launch finds the first.
constexpr const char* kApplicationId = "kr.zema.ShareApp";

}  // namespace

int main(int argc, char** argv) {
    // Debug lines (G_MESSAGES_DEBUG=zema-share-app) go where diagnostics belong, not to stdout.
    g_log_writer_default_set_use_stderr(TRUE);
    std::vector<std::string> args(argv + 1, argv + argc);
    AppDelegate delegate(kApplicationId);
    return delegate.run(argv[0], args);
}

/*
 * Fills the buffer from getrandom, looping over short reads, retrying after signal interruptions
 * and aborting on any other error.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "main/random_source.h"

namespace zema {

void fill_random_bytes(unsigned char* buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        ssize_t n = getrandom(buffer + filled, length - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        filled += static_cast<size_t>(n);
    }
}

}  // namespace zema

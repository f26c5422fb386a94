// The operating system's random source, for the per-run local token.
#pragma once

#include <cstddef>

namespace zema {

// Fills the buffer with unpredictable bytes; aborts if the system has none to give,
// since a guessable token would let any local program drive the engine.
void fill_random_bytes(unsigned char* buffer, size_t length);

}  // namespace zema

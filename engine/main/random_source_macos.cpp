/*
 * Fills the buffer with arc4random_buf, which reports no errors.
 */
#include <stdlib.h>

#include "main/random_source.h"

namespace zema {

void fill_random_bytes(unsigned char* buffer, size_t length) { arc4random_buf(buffer, length); }

}  // namespace zema

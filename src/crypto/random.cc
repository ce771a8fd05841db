/*
 * Fills a caller's buffer from libgcrypt's generator, setting the library up first.
 */
#include "crypto/random.h"

#include <gcrypt.h>

#include "crypto/init.h"

namespace kx::crypto {

void Random(MutableByteView out) {
  Init();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

}  // namespace kx::crypto

/*
 * Sets up libgcrypt behind a once flag; concurrent first callers wait until it is ready.
 */
#include "crypto/init.h"

#include <gcrypt.h>

#include <cstdlib>
#include <mutex>

namespace kx::crypto {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Null means the loaded library is older than the headers.
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace kx::crypto

#include <windows.h>
// <bcrypt.h> needs the types of <windows.h>.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "crypto/random.h"

namespace kx::crypto {

// The system's generator rather than libgcrypt's: libgcrypt's Windows entropy gatherer polls
// system statistics on first use, which takes seconds (over 6 s under Wine) and writes notes to
// standard error. Every key kx generates draws on this function, so libgcrypt's generator stays
// unused.
void Random(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1 << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // As libgcrypt does when its generator fails: no key may be made without randomness.
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace kx::crypto

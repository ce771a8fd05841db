// A system resolver that never answers for names ending in "slow.test", loaded into kx with
// LD_PRELOAD by kx_slow_lookup_test: such a lookup blocks for good, as one does when no name
// server answers and the resolver's own limits are long. Every other name goes to the system's
// getaddrinfo.

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <string_view>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && std::string_view(node).ends_with("slow.test")) {
    for (;;) ::pause();
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, result);
}

/*
 * Compiles the listener's members once for SSH channels, satisfying the header's extern template
 * at link time.
 */
#include "service/public_tcp.h"

#include "service/public_tcp_impl.h"

namespace kx::service {

template class BasicTcpPublicListener<ssh::Channel>;

}  // namespace kx::service

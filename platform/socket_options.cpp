/*
 * Switches Linux's TCP_CORK on a descriptor and returns a failed call's errno, never 0 for a
 * failure.
 */
#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

int set_tcp_hold(int fd, bool on) {
  const int v = on ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v) != 0) return errno ? errno : EINVAL;
  return 0;
}

}  // namespace platform

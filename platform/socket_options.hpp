// Options of connected TCP sockets, by their descriptor.
#pragma once

namespace platform {

// While on, the socket holds back segments that are not full, so that several small
// writes leave as one; turning it off sends what is held. 0 or an errno value.
int set_tcp_hold(int fd, bool on);

}  // namespace platform

/*
 * Sets and reads the calling thread's own name through pthread.
 */
#include "base/thread.hpp"

#include <pthread.h>

namespace base {

void set_current_thread_name(std::string_view name) {
  // Linux allows 15 bytes plus the terminator and refuses a longer name outright.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace base

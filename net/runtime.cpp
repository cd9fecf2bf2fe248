#include "net/runtime.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>

#include "base/thread.hpp"

namespace main {
namespace {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};

  Runtime() {
    std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    for (std::size_t i = 0; i < n; ++i) {
      // Detached: the runtime lives until the process ends, like the tasks on it.
      std::thread([this, i] {
        base::set_current_thread_name("runtime-" + std::to_string(i));
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // A task that throws must not take the whole runtime down.
          }
        }
      }).detach();
      ++count;
    }
  }
  std::size_t count = 0;
};

Runtime& instance() {
  static Runtime* rt = new Runtime();  // never destroyed: tasks may still run at exit
  return *rt;
}

}  // namespace

boost::asio::io_context& runtime() { return instance().io; }

void spawn(std::function<void()> task) { boost::asio::post(instance().io, std::move(task)); }

std::size_t runtime_threads() { return instance().count; }

}  // namespace main

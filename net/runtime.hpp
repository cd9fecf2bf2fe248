// The one process-wide async runtime: an io_context served by a small pool of
// named threads, started on first use and kept for the life of the process.
#pragma once

#include <cstddef>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace main {

// The shared io_context; its threads run until the process ends.
boost::asio::io_context& runtime();

// Runs `task` on one of the runtime's threads.
void spawn(std::function<void()> task);

// Number of threads serving the runtime.
std::size_t runtime_threads();

}  // namespace main

// `ondara --headless` as a child process for end-to-end tests: started with a given
// environment, its standard output collected line by line. It ends with the test, also
// when the test process is killed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace testsupport {

// The environment of a synthetic-screen host in `dir` that confirms by itself and takes `password`.
inline std::vector<std::string> test_host_env(const std::string& relay_url, const std::filesystem::path& dir,
                                              const std::string& password) {
  std::filesystem::create_directories(dir);
  const char* display = std::getenv("DISPLAY");
  return {"VN_RELAY=" + relay_url, "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=" + password, "VN_AUTOCONFIRM=1",
          "VN_TESTHOST=1", "VN_CONFIG=" + dir.string(), "HOME=" + dir.string(), "PATH=/usr/bin:/bin",
          "VN_REGISTRY_ROOT=" + (dir / "registry").string(), std::string("DISPLAY=") + (display ? display : ":0")};
}

class HeadlessHost {
 public:
  // `env` is the child's whole environment (NAME=value); `program` the ondara binary.
  HeadlessHost(const std::string& program, std::vector<std::string> env) {
    env = with_machine_data(std::move(env));
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork_child();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string prog = program, arg = "--headless";
      char* argv[] = {prog.data(), arg.data(), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        partial.append(buf, size_t(n));
        for (size_t at; (at = partial.find('\n')) != std::string::npos; partial.erase(0, at + 1)) {
          std::lock_guard lk(mu_);
          lines_.push_back(partial.substr(0, at));
          cv_.notify_all();
        }
      }
      close(fd);
    });
  }
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;
  ~HeadlessHost() {
    end_child(pid_);
    reader_.join();
  }

  // The groups of the first line from `from` on that matches; its index in `at`.
  std::optional<std::vector<std::string>> wait_line(const std::regex& re, size_t from = 0, size_t* at = nullptr,
                                                    std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    std::optional<std::vector<std::string>> found;
    cv_.wait_for(lk, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines_[i], m, re)) {
          found.emplace();
          for (const auto& g : m) found->push_back(g.str());
          if (at) *at = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The ID from the first "ID … | … | …" line.
  std::optional<std::string> id(std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto m = wait_line(std::regex(R"(ID (\d+) \| .+)"), 0, nullptr, limit);
    if (!m) return std::nullopt;
    return (*m)[1];
  }

  pid_t pid() const { return pid_; }

  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport

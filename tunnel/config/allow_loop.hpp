// The allow-list task of the tunnel service: checks the relay on a schedule, on
// the agent's unlisted-port signal and on wake.flag, and hands the relay's gate
// and the applied port map to the agent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "tunnel/config/allow.hpp"
#include "tunnel/config/watch.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace agent {
enum class Gate { Unknown, Open, Closed };
const char* gate_name(Gate g);
}  // namespace agent

namespace allow {

using Ms = std::chrono::milliseconds;

struct Settings {
  std::filesystem::path data_dir;
  std::string allow_url;
  Ms interval{600'000};
  Ms unlisted_spacing{60'000};
  Ms off_interval{120'000};
  Ms wake_poll{1'000};
  Ms push_spacing{3'000};
  base::Bytes relay_key;

  static Result<Settings> service();
};

struct Unlisted {};

struct LoopIo {
  std::shared_ptr<const identity::DeviceIdentity> identity;
  Watch<config::PortMap>* ports = nullptr;
  std::shared_ptr<base::Receiver<Unlisted>> unlisted;
  Watch<bool>* stop = nullptr;
  Watch<agent::Gate>* gate = nullptr;  // may be absent
  std::shared_ptr<const base::Clock> clock = base::system_clock();
  std::function<uint32_t()> random = [] { return std::random_device{}(); };
  // One check; the live relay's by default (tests may count or slow it).
  std::function<std::pair<Result<Outcome>, std::optional<RelayGate>>()> check;
};

Ms next_check(const std::optional<RelayGate>& gate, Ms interval, Ms off_interval, bool with_gate = true);
bool take_wake(const std::filesystem::path& dir, std::optional<std::filesystem::file_time_type>& remembered);

// Spawns the task on `ioc`; its checks run on `blocking`. `done` is called when it ended.
// Set the stop value while `ioc` still exists: the task's wake-up is posted to it.
void spawn_run_loop(boost::asio::io_context& ioc, boost::asio::thread_pool& blocking, Settings s, LoopIo io,
                    std::function<void()> done);

}  // namespace allow

// A full ICE agent (RFC 8445) for one component over one UDP socket: host and
// peer-reflexive candidates, paced connectivity checks, regular nomination by the
// controlling side, and consent freshness (RFC 7675) once connected. Sans-I/O: it is fed
// STUN datagrams and time and hands back datagrams to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/stun.hpp"

namespace webrtc {

using Address = p2p::Ipv4Address;

enum class IceRole { Controlling, Controlled };
// Disconnected: consent responses are missing for a while; Failed: no pair worked in time,
// or consent was lost for the whole consent timeout.
enum class IceState { New, Checking, Connected, Disconnected, Failed };

struct IceTiming {
  std::chrono::milliseconds pace{50};            // one check per pace
  std::chrono::milliseconds rto{250};            // retransmission of a check
  int max_tries = 7;
  std::chrono::milliseconds consent_interval{5000};
  std::chrono::milliseconds consent_missing{8000};   // then Disconnected
  std::chrono::milliseconds consent_timeout{30000};  // then Failed
  std::chrono::milliseconds connect_timeout{30000};  // no working pair by then: Failed
};

class IceAgent {
 public:
  using Clock = std::chrono::steady_clock;
  struct Outgoing {
    Address to;
    std::vector<uint8_t> bytes;
  };

  IceAgent(IceRole role, std::string local_ufrag, std::string local_pwd, uint64_t tie_breaker,
           Clock::time_point now, IceTiming timing = {});

  void set_remote_credentials(std::string ufrag, std::string pwd);
  void add_remote_candidate(const Address& a, uint32_t priority);
  // Takes a datagram the classifier called STUN; ignores what is not for this agent.
  void receive(std::span<const uint8_t> datagram, const Address& from, Clock::time_point now);
  void tick(Clock::time_point now);
  Clock::time_point next_timeout() const;
  std::vector<Outgoing> take_outgoing() { return std::exchange(out_, {}); }

  IceRole role() const { return role_; }
  IceState state() const { return state_; }
  std::optional<Address> selected() const { return selected_; }
  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }
  // Requests answered with a matching integrity; for tests.
  uint64_t valid_requests() const { return valid_requests_; }
  // How often a role conflict made this agent change its role.
  int role_switches() const { return role_switches_; }

  static uint32_t priority(uint8_t type_preference, uint16_t local_preference = 65535);

 private:
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    Address remote;
    uint32_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominate = false;   // the controlling side sent USE-CANDIDATE on it
    IceRole sent_role = IceRole::Controlling;  // the role the latest check claimed
    bool nominated = false;  // controlled: the other side asked for it
    int tries = 0;
    p2p::TransactionId txn{};
    Clock::time_point sent{};
  };
  Pair* find(const Address& a);
  void send_check(Pair& p, Clock::time_point now, bool use_candidate);
  void handle_request(const p2p::stun::Message& m, std::span<const uint8_t> d, const Address& from,
                      Clock::time_point now);
  void handle_response(const p2p::stun::Message& m, std::span<const uint8_t> d, const Address& from,
                       Clock::time_point now);
  void select(const Address& a, Clock::time_point now);
  void set_state(IceState s) { state_ = s; }
  void set_role(IceRole r);

  IceRole role_;
  std::string ufrag_, pwd_, remote_ufrag_, remote_pwd_;
  uint64_t tie_breaker_;
  IceTiming timing_;
  Clock::time_point started_, next_check_, next_consent_{}, last_consent_{};
  IceState state_ = IceState::New;
  std::vector<Pair> pairs_;
  std::optional<Address> selected_;
  std::optional<p2p::TransactionId> consent_txn_;
  std::vector<Outgoing> out_;
  uint64_t valid_requests_ = 0;
  uint64_t txn_counter_ = 0;
  int role_switches_ = 0;
};

}  // namespace webrtc

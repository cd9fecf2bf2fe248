/*
 * Finds a working path to the other side by sending STUN checks to each remote address it learns,
 * and then keeps asking for consent on the path it selected. Remote candidates and requests from
 * unknown addresses both become pairs, sorted by priority; tick moves them forward one check at a
 * time, and receive settles them from the answers. A controlling agent selects a pair once its
 * nominating check succeeds, a controlled one once its own check has succeeded and the other side
 * has nominated. Checks are not sent until the remote credentials are set, and Failed is final:
 * tick and receive then return at once.
 */
#include "webrtc/ice.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace webrtc {
namespace stun = p2p::stun;
namespace {

constexpr uint8_t kPrflxPreference = 110;

// A response is matched to its check by this id, so each new transaction needs one of its own.
p2p::TransactionId new_txn() {
  p2p::TransactionId id{};
  RAND_bytes(id.data(), int(id.size()));
  return id;
}

}  // namespace

// Packs type preference, local preference and 256 minus the component number, which is 1 here. A
// type preference of 126 with the default 65535 gives 126 << 24 | 65535 << 8 | 255 = 2130706431.
uint32_t IceAgent::priority(uint8_t type_preference, uint16_t local_preference) {
  return uint32_t(type_preference) << 24 | uint32_t(local_preference) << 8 | (256 - 1);
}

IceAgent::IceAgent(IceRole role, std::string local_ufrag, std::string local_pwd, uint64_t tie_breaker,
                   Clock::time_point now, IceTiming timing)
    : role_(role),
      ufrag_(std::move(local_ufrag)),
      pwd_(std::move(local_pwd)),
      tie_breaker_(tie_breaker),
      timing_(timing),
      started_(now),
      next_check_(now) {}

// May be called again with later descriptions: the new values apply to messages sent from then on,
// and a state past New stays as it is.
void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  remote_ufrag_ = std::move(ufrag);
  remote_pwd_ = std::move(pwd);
  if (state_ == IceState::New) set_state(IceState::Checking);
}

IceAgent::Pair* IceAgent::find(const Address& a) {
  for (auto& p : pairs_)
    if (p.remote == a) return &p;
  return nullptr;
}

// A known address keeps its first priority, and the list stops growing at 64. Growing and sorting
// both move pairs, so a Pair pointer taken before this call must be looked up again. Equal
// priorities stay in order of arrival.
void IceAgent::add_remote_candidate(const Address& a, uint32_t priority) {
  if (find(a) || pairs_.size() >= 64) return;
  pairs_.push_back(Pair{a, priority});
  std::stable_sort(pairs_.begin(), pairs_.end(), [](const Pair& x, const Pair& y) { return x.priority > y.priority; });
}

void IceAgent::send_check(Pair& p, Clock::time_point now, bool use_candidate) {
  stun::Message m;
  m.type = stun::kBindingRequest;
  // A retransmission keeps its transaction id, so an answer to an earlier copy still matches. A
  // pair that was not in progress, or whose USE-CANDIDATE flag changes, starts a new transaction
  // with its tries at zero.
  if (p.state != PairState::InProgress || use_candidate != p.nominate) {
    p.tries = 0;
    p.txn = new_txn();
  }
  m.id = p.txn;
  m.add_text(stun::kUsername, remote_ufrag_ + ":" + ufrag_);
  m.add_u32(stun::kPriority, priority(kPrflxPreference));
  m.add_u64(role_ == IceRole::Controlling ? stun::kIceControlling : stun::kIceControlled, tie_breaker_);
  if (use_candidate) m.add(stun::kUseCandidate, {});
  out_.push_back({p.remote, stun::encode(m, remote_pwd_, true)});
  p.state = PairState::InProgress;
  p.sent_role = role_;
  p.nominate = use_candidate;
  p.sent = now;
  ++p.tries;
}

// Sends at most one check per pace until a pair is selected; from then on it watches consent. The
// order of the three loops decides which pair gets the slot.
void IceAgent::tick(Clock::time_point now) {
  if (state_ == IceState::Failed || remote_pwd_.empty()) return;
  if (!selected_) {
    if (now - started_ > timing_.connect_timeout) {
      set_state(IceState::Failed);
      return;
    }
    if (now < next_check_) return;
    next_check_ = now + timing_.pace;
    // Retransmit a check whose answer is overdue, else nominate a working pair, else start the best waiting one.
    for (auto& p : pairs_)
      if (p.state == PairState::InProgress && now - p.sent >= timing_.rto) {
        // With the defaults, seven sends 250 ms apart give a pair at least 1.75 s before it fails.
        // The loop goes on, so the slot can still serve another pair.
        if (p.tries >= timing_.max_tries) {
          p.state = PairState::Failed;
          continue;
        }
        send_check(p, now, p.nominate);
        return;
      }
    if (role_ == IceRole::Controlling)
      for (auto& p : pairs_)
        if (p.state == PairState::Succeeded && !p.nominate) {
          send_check(p, now, true);
          return;
        }
    // The pairs are sorted, so the first waiting one has the highest priority.
    for (auto& p : pairs_)
      if (p.state == PairState::Waiting) {
        send_check(p, now, false);
        return;
      }
    return;
  }
  // Consent freshness on the selected pair.
  auto since = now - last_consent_;
  if (since > timing_.consent_timeout) {
    set_state(IceState::Failed);
    return;
  }
  // Evaluated on every tick, so Disconnected turns back into Connected once an answer has renewed
  // last_consent_.
  set_state(since > timing_.consent_missing ? IceState::Disconnected : IceState::Connected);
  if (now >= next_consent_) {
    next_consent_ = now + timing_.consent_interval;
    stun::Message m;
    m.type = stun::kBindingRequest;
    // Each request replaces the id of the one before, so an answer renews consent only if it
    // belongs to the latest request.
    consent_txn_ = new_txn();
    m.id = *consent_txn_;
    m.add_text(stun::kUsername, remote_ufrag_ + ":" + ufrag_);
    m.add_u32(stun::kPriority, priority(kPrflxPreference));
    m.add_u64(role_ == IceRole::Controlling ? stun::kIceControlling : stun::kIceControlled, tie_breaker_);
    out_.push_back({*selected_, stun::encode(m, remote_pwd_, true)});
  }
}

IceAgent::Clock::time_point IceAgent::next_timeout() const {
  if (state_ == IceState::Failed || remote_pwd_.empty()) return started_ + std::chrono::hours(24);
  if (!selected_) return next_check_;
  // Also wake for the consent deadlines.
  auto t = next_consent_;
  for (auto d : {timing_.consent_missing, timing_.consent_timeout})
    if (last_consent_ + d > last_consent_ && last_consent_ + d < t) t = last_consent_ + d + std::chrono::milliseconds(1);
  return t;
}

void IceAgent::receive(std::span<const uint8_t> d, const Address& from, Clock::time_point now) {
  if (state_ == IceState::Failed) return;
  auto m = stun::parse(d);
  if (!m || !m->has_fingerprint) return;
  if (m->type == stun::kBindingRequest)
    handle_request(*m, d, from, now);
  else if (m->type == stun::kBindingSuccess || m->type == stun::kBindingError)
    handle_response(*m, d, from, now);
}

void IceAgent::handle_request(const stun::Message& m, std::span<const uint8_t> d, const Address& from,
                              Clock::time_point now) {
  auto user = m.text(stun::kUsername);
  // The user name starts with the receiver's fragment, and the request is signed with the
  // receiver's password; the answer is signed with that same password.
  if (!user || !user->starts_with(ufrag_ + ":") || !stun::integrity_ok(d, pwd_)) return;
  ++valid_requests_;
  // Both sides in the same role: the larger tie-breaker keeps control (RFC 8445 7.3.1.1).
  auto theirs = m.u64(role_ == IceRole::Controlling ? stun::kIceControlling : stun::kIceControlled);
  if (theirs) {
    bool keep = tie_breaker_ >= *theirs;
    // Both Controlling with ours 9 and theirs 5: we keep the role and answer 487. With ours 5 and
    // theirs 9 we become Controlled and go on to answer normally. Both Controlled is the mirror
    // image.
    if (role_ == IceRole::Controlling ? keep : !keep) {
      stun::Message e;
      e.type = stun::kBindingError;
      e.id = m.id;
      // Two zero bytes, then the class 4 and the number 87, together error 487.
      std::vector<uint8_t> code{0, 0, 4, 87};
      for (char c : std::string_view("Role Conflict")) code.push_back(uint8_t(c));
      e.add(stun::kErrorCode, std::move(code));
      out_.push_back({from, stun::encode(e, pwd_, true)});
      return;
    }
    set_role(role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
  }
  stun::Message r;
  r.type = stun::kBindingSuccess;
  r.id = m.id;
  r.add_xor_address(from);
  out_.push_back({from, stun::encode(r, pwd_, true)});
  if (state_ == IceState::New) set_state(IceState::Checking);
  Pair* p = find(from);
  if (!p) {  // a peer-reflexive candidate: the address the request came from
    add_remote_candidate(from, m.u32(stun::kPriority).value_or(priority(kPrflxPreference)));
    p = find(from);
    if (!p) return;
  }
  bool use = m.find(stun::kUseCandidate) && role_ == IceRole::Controlled;
  // Remembered because our own check may not have succeeded yet; handle_response selects the pair
  // when it does.
  if (use) p->nominated = true;
  if (selected_) return;
  if (use && p->state == PairState::Succeeded) {
    select(from, now);
    return;
  }
  // Triggered check, so the pair can succeed in our direction too.
  if (!remote_pwd_.empty() && (p->state == PairState::Waiting || p->state == PairState::Failed))
    send_check(*p, now, false);
}

void IceAgent::handle_response(const stun::Message& m, std::span<const uint8_t> d, const Address& from,
                               Clock::time_point now) {
  if (remote_pwd_.empty() || !stun::integrity_ok(d, remote_pwd_)) return;
  if (consent_txn_ && m.id == *consent_txn_) {
    if (selected_ && from == *selected_ && m.type == stun::kBindingSuccess) {
      last_consent_ = now;
      consent_txn_.reset();
    }
    return;
  }
  for (auto& p : pairs_) {
    if (p.state != PairState::InProgress || p.txn != m.id) continue;
    // The new role is derived from the one the check claimed, not from the current one. If a
    // crossing request has already switched us, set_role finds nothing to change and the role does
    // not flip back.
    if (m.type == stun::kBindingError && m.error_code() == 487) {
      // The other side keeps the role this check claimed: take the other one and check again.
      set_role(p.sent_role == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
      p.state = PairState::Waiting;
      p.tries = 0;
      next_check_ = now;
      return;
    }
    if (from != p.remote || m.type != stun::kBindingSuccess) {  // not symmetric, or refused
      p.state = PairState::Failed;
      return;
    }
    p.state = PairState::Succeeded;
    if (selected_) {
      if (from == *selected_) last_consent_ = now;
      return;
    }
    if ((role_ == IceRole::Controlling && p.nominate) || (role_ == IceRole::Controlled && p.nominated))
      select(from, now);
    else if (role_ == IceRole::Controlling)
      next_check_ = now;  // nominate it at once
    return;
  }
}

// A pair whose nomination is in flight goes back to Waiting, so an answer to that check is ignored
// and the next check has a new id.
void IceAgent::set_role(IceRole r) {
  if (r == role_) return;
  role_ = r;
  ++role_switches_;
  for (auto& p : pairs_) {
    // A nomination sent in the old role no longer counts.
    if (p.nominate && p.state == PairState::InProgress) p.state = PairState::Waiting;
    p.nominate = false;
  }
}

void IceAgent::select(const Address& a, Clock::time_point now) {
  selected_ = a;
  set_state(IceState::Connected);
  last_consent_ = now;
  next_consent_ = now + timing_.consent_interval;
}

}  // namespace webrtc

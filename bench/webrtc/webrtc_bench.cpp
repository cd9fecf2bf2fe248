// Packets per second through the stack (writer, packetising, pacer, SRTP protect, datagram;
// then datagram, unprotect, depacketising, media event) for 1200-byte video packets and
// Opus-sized packets, against bare libsrtp protect plus unprotect of packets of the same
// sizes, interleaved in one run: each iteration sends a batch through both, so load on the
// machine weighs on both alike. Neither side touches a socket (the stack is sans-I/O);
// both decrypt in the buffer they hold, as a receiver does with its receive buffer.
// The link's clock moves 1 ms a batch and the sender's pacer runs at 10 Gbit/s, so video
// is paced as a fast path would pace it instead of being held. "rate" is the stack's
// packets per second over libsrtp's; the target is at least 0.8.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/codec/bench_util.hpp"
#include "webrtc/peer.hpp"
#include "webrtc/rtp.hpp"
#include "webrtc/srtp.hpp"

namespace {

using namespace webrtc;
using namespace std::chrono_literals;

const Address kA{{10, 9, 0, 1}, 4000};
const Address kB{{10, 9, 0, 2}, 5000};
constexpr uint64_t kRate = 10'000'000'000;

struct Link {
  std::unique_ptr<Peer> a, b;
  Clock::time_point now = Clock::now();
  uint64_t media = 0;

  Link() {
    PeerConfig ca, cb;
    ca.initial_bitrate = kRate;
    cb.role = IceRole::Controlled;
    a = std::move(*Peer::create(ca, now));
    b = std::move(*Peer::create(cb, now));
    if (!b->add_local_candidate(kB)) std::abort();
    auto cs = a->changes();
    cs.add_media(MediaKind::Audio, Direction::SendRecv);
    cs.add_media(MediaKind::Video, Direction::SendRecv);
    auto offer = cs.apply();
    auto answer = b->accept_offer(offer->first);
    if (!answer || !a->accept_answer(offer->second, *answer)) std::abort();
    for (int i = 0; i < 400 && !a->has_writer("1"); ++i) {
      a->handle_timeout(now);
      b->handle_timeout(now);
      pump();
      now += 5ms;
    }
    if (!a->has_writer("1")) std::abort();
    a->set_desired_bitrate(kRate);
  }
  // The time a batch takes on the link: the sender's timers run.
  void tick() {
    now += 1ms;
    a->handle_timeout(now);
  }
  void drain(Peer& from, Peer& to, const Address& self) {
    while (true) {
      auto out = from.poll_output();
      if (std::holds_alternative<OutTimeout>(out)) return;
      if (auto* t = std::get_if<OutTransmit>(&out))
        to.handle_input_in_place(t->bytes, self, now);
      else if (std::holds_alternative<MediaData>(std::get<PeerEvent>(out)))
        ++media;
    }
  }
  void pump() {
    drain(*a, *b, kA);
    drain(*b, *a, kB);
  }
};

// Bare libsrtp: protect plus unprotect of RTP packets of the same size.
struct Bare {
  std::unique_ptr<SrtpSession> out, in;
  RtpHeader h;
  std::vector<uint8_t> payload, packet;
  explicit Bare(size_t size) : payload(size, 0x5A) {
    (void)install_crypto_provider();
    auto profile = SrtpProfile::AeadAes256Gcm;
    std::vector<uint8_t> key(master_key_length(profile) + master_salt_length(profile));
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 13);
    auto o = SrtpSession::create(profile, key, SrtpSession::Direction::Outbound);
    auto n = SrtpSession::create(profile, key, SrtpSession::Direction::Inbound);
    if (!o || !n) std::abort();
    out = std::move(*o);
    in = std::move(*n);
    h.payload_type = 127;
    h.ssrc = 0x1234;
  }
  void one() {
    ++h.seq;
    packet = build_rtp(h, payload);
    if (!out->protect_rtp(packet) || !in->unprotect_rtp(packet)) std::abort();
    benchmark::DoNotOptimize(packet.data());
  }
};

constexpr int kBatch = 64;

void paired(benchmark::State& state, const std::string& mid, int pt, size_t size) {
  Link l;
  Bare bare(size);
  std::vector<uint8_t> payload(size, 0x41);
  if (mid == "1") payload = [&] {
      std::vector<uint8_t> au{0, 0, 0, 1, 0x41};
      au.resize(size, 0x5A);
      return au;
    }();
  uint32_t ts = 0;
  benchpair::Pair p;
  for (auto _ : state)
    p.run(
        [&] {
          l.tick();
          for (int i = 0; i < kBatch; ++i) {
            if (!l.a->write(mid, pt, ts += 3000, payload)) std::abort();
            l.drain(*l.a, *l.b, kA);
            l.drain(*l.b, *l.a, kB);
          }
        },
        [&] {
          for (int i = 0; i < kBatch; ++i) bare.one();
        });
  if (l.media < uint64_t(state.iterations()) * kBatch) state.SkipWithError("media events went missing");
  p.report(state);
  const double rate = p.ours > 0 ? p.ref / p.ours : 0;
  state.counters["rate"] = rate;
  char label[80];
  std::snprintf(label, sizeof label, "rate %.2f of libsrtp's, target >= 0.80: %s", rate, rate >= 0.8 ? "meets" : "misses");
  state.SetLabel(label);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_StackVsBareSrtpVideo1200(benchmark::State& s) { paired(s, "1", 127, 1150); }
void BM_StackVsBareSrtpOpus(benchmark::State& s) { paired(s, "0", 111, 80); }

}  // namespace

BENCHMARK(BM_StackVsBareSrtpVideo1200);
BENCHMARK(BM_StackVsBareSrtpOpus);

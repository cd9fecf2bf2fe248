// decode must never crash; whatever it accepts must encode to a message it
// accepts again, unchanged unless the encoder had to cut a text, and the
// second round must be a fixed point.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_check.hpp"
#include "net/codec.hpp"

namespace {

// Lenient decoding can make a text longer than its bound (one bad byte becomes
// three); only then may the encoder cut.
bool fits(const std::string& s, size_t bound) { return s.size() <= bound; }

bool needs_no_cut(const proto::Msg& m) {
  using namespace proto;
  if (auto* v = std::get_if<Clipboard>(&m)) return fits(v->text, kMaxClipboardBytes);
  if (auto* v = std::get_if<FileOffer>(&m)) return fits(v->name, kMaxNameBytes);
  if (auto* v = std::get_if<FileEnd>(&m)) return fits(v->msg, kMaxNameBytes);
  if (auto* v = std::get_if<AiState>(&m)) return fits(v->note, kMaxNameBytes);
  if (auto* v = std::get_if<AiReq>(&m)) return fits(v->body, kMaxAiBodyBytes);
  if (auto* v = std::get_if<AiRes>(&m)) return fits(v->body, kMaxAiBodyBytes);
  if (auto* v = std::get_if<Monitors>(&m)) {
    for (auto& e : v->list)
      if (!fits(e.name, kMaxNameBytes)) return false;
  }
  if (auto* v = std::get_if<P2pOffer>(&m)) {
    for (auto& a : v->addrs)
      if (!fits(a, kMaxAddrBytes)) return false;
  }
  return true;
}

[[noreturn]] void fail(const char* what, const proto::Msg& m) { fuzzing::fail(what, proto::describe(m)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m1 = proto::decode({data, size});
  if (!m1) return 0;
  (void)proto::describe(*m1);
  auto e1 = proto::encode(*m1);
  if (e1.empty() || e1[0] != data[0]) fail("tag changed", *m1);
  auto m2 = proto::decode(e1);
  if (!m2) fail("re-encoded message refused", *m1);
  if (needs_no_cut(*m1) && !(*m2 == *m1)) fail("round trip changed the message", *m1);
  auto m3 = proto::decode(proto::encode(*m2));
  if (!m3 || !(*m3 == *m2)) fail("second round not stable", *m2);
  return 0;
}

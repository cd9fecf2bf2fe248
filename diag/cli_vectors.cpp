// --e2evektor: the session handshake, frame sealing and meeting media sealing run on
// fixed inputs; inputs and results are printed as hex, the same bytes every run.
#include <cstdio>
#include <numeric>

#include "base/bytes.hpp"
#include "diag/cli_vectors.hpp"
#include "security/handshake.hpp"
#include "security/meet_e2e.hpp"
#include "security/session_cipher.hpp"

namespace cli_tools {
namespace {

// N bytes counting up from `first`: counting<16>(0xa0) runs from a0 to af. A uint8_t wraps to 0
// after 0xff, which none of the calls here reach.
template <size_t N>
std::array<uint8_t, N> counting(uint8_t first) {
  std::array<uint8_t, N> a{};
  std::iota(a.begin(), a.end(), first);
  return a;
}

// Borrows the characters without copying them, so the string must outlive the view.
base::ByteView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void put(const char* name, base::ByteView bytes) {
  std::printf("%s: %s\n", name, base::hex_encode(bytes).c_str());
}

}  // namespace

// The session frames use the key agreed in the handshake block, while the meeting media start from
// a key of their own. Changing an input changes the printed results that are derived from it.
int e2e_vectors() {
  // Session handshake.
  const auto viewer_secret = counting<32>(0x01), host_secret = counting<32>(0x41);
  const auto salt = counting<16>(0xa0);
  const std::string password = "Ondara-Vektor 2026";
  put("viewer_geheim", viewer_secret);
  put("host_geheim", host_secret);
  put("salz", salt);
  put("passwort", view(password));
  auto viewer = crypto::x25519_keypair_from_secret(viewer_secret);
  auto host = crypto::x25519_keypair_from_secret(host_secret);
  put("viewer_oeffentlich", viewer.public_key);
  put("host_oeffentlich", host.public_key);
  // X25519 gives both sides the same secret from their own private key and the other's public key,
  // so deriving it twice checks the exchange. A missing key on either side or a difference ends
  // the run with 1, before any line that depends on the key.
  auto key = crypto::session_key(viewer.secret, host.public_key, salt);
  auto host_key = crypto::session_key(host.secret, viewer.public_key, salt);
  if (!key || !host_key || *key != *host_key) {
    std::printf("sitzungsschluessel: FEHLER (beide Seiten verschieden)\n");
    return 1;
  }
  put("sitzungsschluessel", *key);
  auto pw_key = crypto::password_key(password, salt);
  put("passwortschluessel", pw_key);
  // The viewer's proof is made from the password key, both public keys and the salt. The host's
  // also takes the session key, so it can only come after the agreement.
  put("beweis_viewer", crypto::auth_proof(pw_key, viewer.public_key, host.public_key, salt));
  put("beweis_host", crypto::auth_proof_bound(pw_key, viewer.public_key, host.public_key, salt, *key));
  std::printf("vergleichscode: %s\n", crypto::short_code(*key).c_str());

  // Session frames, one each way, two from the viewer.
  const std::string to_host_1 = "Vektor an den Host 1", to_host_2 = "Vektor an den Host 2",
                    to_viewer = "Vektor an den Viewer";
  // One cipher per side, both from the same key, with the Side telling them apart. The viewer's
  // cipher seals twice, which shows a first and a following frame in one direction.
  crypto::SessionCipher viewer_side(*key, crypto::Side::Viewer), host_side(*key, crypto::Side::Host);
  put("klartext_an_host_1", view(to_host_1));
  put("rahmen_an_host_1", viewer_side.seal(view(to_host_1)));
  put("klartext_an_host_2", view(to_host_2));
  put("rahmen_an_host_2", viewer_side.seal(view(to_host_2)));
  put("klartext_an_viewer", view(to_viewer));
  put("rahmen_an_viewer", host_side.seal(view(to_viewer)));

  // Meeting media.
  const meete2e::E2eKey meet_key(counting<32>(0xc0));
  const auto sender_salt = counting<8>(0x11);
  const uint32_t counter = 7;
  put("meeting_schluessel", meet_key.key());
  put("sender_salz", sender_salt);
  std::printf("zaehler: %u\n", counter);
  // Both derivations take the same key and salt; only the media kind differs.
  put("medienschluessel_audio", meete2e::media_key(meet_key, meete2e::MediaKind::Audio, sender_salt));
  put("medienschluessel_video", meete2e::media_key(meet_key, meete2e::MediaKind::Video, sender_salt));
  const std::string audio = "Opus-Vektor 48 kHz";
  put("audio_klartext", view(audio));
  put("audio_versiegelt", meete2e::seal_frame(meet_key, meete2e::MediaKind::Audio, sender_salt, counter, view(audio)));
  // An access unit: SPS, PPS and one IDR slice.
  const base::Bytes video = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf, 0xe5,
                             0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                             0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  put("video_klartext", video);
  // Takes no media kind, unlike seal_frame, and gets the whole access unit with its start codes.
  put("video_versiegelt", meete2e::seal_video_frame(meet_key, sender_salt, counter, video));
  return 0;
}

}  // namespace cli_tools

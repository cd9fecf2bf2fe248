/*
 * Computes a pin from the first certificate in a PEM text. pin_of_certificate collects the base64
 * lines and decodes them; spki_pin then walks the DER with element_at up to the public key info
 * and hashes it. Each element is read within the bounds of the one around it, and whatever does
 * not fit gives nullopt.
 */
#include "update/tunnel_pin.hpp"

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "security/digest.hpp"

namespace setup_service {

namespace {

// One DER element at `at`: its tag, where its contents start and end.
struct Element {
  // The positions are offsets into the whole certificate, not into the enclosing element.
  uint8_t tag = 0;
  size_t begin = 0, content = 0, end = 0;
};

std::optional<Element> element_at(const base::Bytes& d, size_t at, size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  Element e;
  e.tag = d[at];
  e.begin = at;
  size_t len = d[at + 1];
  size_t pos = at + 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // The low seven bits say how many length bytes follow: 82 01 0a means two bytes and a length
    // of 266. A count of 0, the indefinite form, is refused, as are more than three bytes.
    if (n < 1 || n > 3 || pos + n > limit) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | d[pos + i];
    pos += n;
  }
  // pos is at most limit here, so the subtraction cannot wrap as a sum of pos and len might.
  if (len > limit - pos) return std::nullopt;
  e.content = pos;
  e.end = pos + len;
  return e;
}

std::optional<std::string> spki_pin(const base::Bytes& der) {
  constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kVersion = 0xa0;
  auto cert = element_at(der, 0, der.size());
  if (!cert || cert->tag != kSequence) return std::nullopt;
  auto tbs = element_at(der, cert->content, cert->end);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  size_t at = tbs->content;
  auto next = element_at(der, at, tbs->end);
  // The version element is optional in a certificate; when present it is stepped over to reach the
  // serial number.
  if (next && next->tag == kVersion) next = element_at(der, next->end, tbs->end);
  if (!next || next->tag != kInteger) return std::nullopt;
  // Signature algorithm, issuer, validity, subject, subject public key info.
  std::optional<Element> seq;
  at = next->end;
  for (int i = 0; i < 5; ++i) {
    seq = element_at(der, at, tbs->end);
    if (!seq || seq->tag != kSequence) return std::nullopt;
    at = seq->end;
  }
  // After five rounds seq is the public key info. The hash starts at begin, not content, so it
  // covers the tag and length bytes too.
  std::string_view spki(reinterpret_cast<const char*>(der.data()) + seq->begin, seq->end - seq->begin);
  return "sha256:" + base::hex_encode(crypto::sha256({base::as_bytes(spki)}));
}

}  // namespace

std::optional<std::string> pin_of_certificate(std::string_view pem) {
  if (!base::is_valid_utf8(pem)) return std::nullopt;
  std::string joined;
  bool inside = false;
  size_t start = 0;
  while (start <= pem.size()) {
    size_t nl = pem.find('\n', start);
    std::string_view line = base::trim(pem.substr(start, nl == std::string_view::npos ? pem.npos : nl - start));
    if (!inside) {
      inside = line == "-----BEGIN CERTIFICATE-----";
    } else {
      if (line.starts_with("-----END")) break;
      joined += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // `inside` stays true after the END line, so false means that no BEGIN line was found.
  if (!inside) return std::nullopt;
  while (!joined.empty() && joined.back() == '=') joined.pop_back();
  // The decoder takes the URL alphabet, so the standard + and / are mapped to - and _ after the
  // padding has been dropped.
  for (char& c : joined) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  auto der = base::base64url_decode(joined);
  if (!der) return std::nullopt;
  return spki_pin(*der);
}

}  // namespace setup_service

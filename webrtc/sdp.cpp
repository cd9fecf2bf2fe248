/*
 * Turns SDP text into an Sdp value and back. parse_sdp goes through the text once, line by line,
 * with a pointer to the open media section deciding whether an attribute belongs to that section
 * or to the session. The m-line creates a section's codec entries, and later rtpmap, fmtp and
 * rtcp-fb lines only fill in entries that exist. When a section ends, its rtx formats are folded
 * into the codecs they repair, and render_sdp unfolds them again. Malformed lines it reads fail
 * the whole parse, while unknown ones are passed over and some surplus list entries are dropped.
 */
#include "webrtc/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace webrtc {
namespace {

// Splits on runs of spaces, so no word is ever empty. The words are views into `s` and live only
// as long as its text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  // from_chars takes no leading space or plus sign and reports overflow, and the end check refuses
  // trailing text such as "96x". The range of T is thus the range check: 65536 fails as a uint16_t
  // port.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<int> payload_type(std::string_view s) {
  auto v = number<int>(s);
  if (!v || *v < 0 || *v > 127) return std::nullopt;
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter because tolower is undefined for negative values, which plain char can hold
  // for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::unexpected<Error> bad(std::string_view what, std::string_view line) {
  // Quotes at most 80 characters, so a huge input line cannot swell the error message.
  std::string l(line.substr(0, 80));
  return base::fail(std::string(what) + ": \"" + l + "\"");
}

// Splits "name:value" of an attribute line body.
std::pair<std::string_view, std::string_view> attribute(std::string_view body) {
  // Only the first colon splits, so values with colons of their own, such as URIs and
  // fingerprints, stay whole. A flag without a colon gets an empty value.
  size_t c = body.find(':');
  if (c == std::string_view::npos) return {body, {}};
  return {body.substr(0, c), body.substr(c + 1)};
}

// Folds "rtx" formats into the codec their apt names; keeps the m-line order otherwise.
void fold_rtx(SdpMedia& m) {
  std::vector<SdpCodec> kept;
  // Collected first and matched after the loop, because an rtx format may stand before its codec
  // on the m-line.
  std::vector<std::pair<int, int>> rtx;  // rtx pt -> apt
  for (auto& c : m.codecs) {
    if (iequals(c.name, "rtx")) {
      auto pos = c.fmtp.find("apt=");
      if (pos != std::string::npos) {
        // For "apt=96;rtx-time=3000" pos is 0 and end is 6, so 6 - 0 - 4 = 2 characters are read:
        // "96". Without a semicolon the rest of the string is taken.
        size_t end = c.fmtp.find(';', pos);
        if (auto apt = payload_type(std::string_view(c.fmtp).substr(pos + 4, end == std::string::npos ? end : end - pos - 4)))
          rtx.push_back({c.payload_type, *apt});
      }
      // An rtx format leaves the list even when its apt is missing or unreadable.
      continue;
    }
    kept.push_back(std::move(c));
  }
  // An apt that matches no kept codec is dropped without an error; if two rtx formats name one
  // codec, the later one wins.
  for (auto [r, apt] : rtx)
    for (auto& c : kept)
      if (c.payload_type == apt) c.rtx_payload_type = r;
  m.codecs = std::move(kept);
}

// The pointer leads into the codec vector, so it must not be held across a change to that list.
SdpCodec* codec_of(SdpMedia& m, int pt) {
  for (auto& c : m.codecs)
    if (c.payload_type == pt) return &c;
  return nullptr;
}

}  // namespace

std::string_view direction_text(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "sendrecv";
}

// Gives the same direction as the other side sees it: what one end only sends, the other only
// receives. The two symmetric values stay as they are.
Direction reverse(Direction d) {
  if (d == Direction::SendOnly) return Direction::RecvOnly;
  if (d == Direction::RecvOnly) return Direction::SendOnly;
  return d;
}

Result<SdpCandidate> parse_candidate(std::string_view v) {
  auto w = words(v);
  // The order is foundation, component, protocol, priority, address, port, "typ", type. Words
  // after the eighth are ignored, so they are not there when the candidate is rendered.
  if (w.size() < 8 || w[6] != "typ") return base::fail("candidate has too few fields");
  SdpCandidate c;
  c.foundation = std::string(w[0]);
  auto comp = number<int>(w[1]);
  auto prio = number<uint32_t>(w[3]);
  auto port = number<uint16_t>(w[5]);
  if (!comp || !prio || !port) return base::fail("candidate number out of range");
  c.component = *comp;
  c.protocol = std::string(w[2]);
  // Kept in lower case, so "UDP" and "udp" come out the same.
  std::transform(c.protocol.begin(), c.protocol.end(), c.protocol.begin(), ::tolower);
  c.priority = *prio;
  c.address = std::string(w[4]);
  c.port = *port;
  c.type = std::string(w[7]);
  return c;
}

std::string render_candidate(const SdpCandidate& c) {
  return c.foundation + " " + std::to_string(c.component) + " " + c.protocol + " " + std::to_string(c.priority) +
         " " + c.address + " " + std::to_string(c.port) + " typ " + c.type;
}

Result<Sdp> parse_sdp(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return base::fail("SDP larger than " + std::to_string(kMaxSdpBytes) + " bytes");
  Sdp sdp;
  // Null until the first m-line; while it is null, attributes belong to the session.
  SdpMedia* m = nullptr;
  bool seen_version = false;
  std::vector<std::pair<int, std::string>> pending_fb;  // "*" feedback per section
  auto end_section = [&] {
    if (!m) return;
    // Folding has to wait for the end of the section, since rtpmap gives the name "rtx" and fmtp
    // the apt, and both come after the m-line.
    fold_rtx(*m);
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Set before the line is looked at, so every `continue` below still moves forward. A last line
    // without a newline is read as well.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return bad("not an SDP line", line);
    char type = line[0];
    std::string_view body = line.substr(2);
    if (!seen_version) {
      if (type != 'v' || body != "0") return bad("SDP must start with v=0", line);
      seen_version = true;
      continue;
    }
    if (type == 'o') {
      auto w = words(body);
      if (w.size() < 6) return bad("bad origin", line);
      // An id that is not a number, or does not fit 64 bits, becomes 0 instead of failing the
      // parse.
      sdp.session_id = number<uint64_t>(w[1]).value_or(0);
      sdp.session_version = number<uint64_t>(w[2]).value_or(0);
    } else if (type == 'm') {
      // Must come before the push_back below, which may move the vector's elements and leave `m`
      // dangling.
      end_section();
      if (sdp.media.size() >= kMaxMediaSections)
        return base::fail("more than " + std::to_string(kMaxMediaSections) + " media sections");
      auto w = words(body);
      if (w.size() < 3) return bad("bad media line", line);
      SdpMedia media;
      if (w[0] == "audio") {
        media.kind = MediaKind::Audio;
      } else if (w[0] == "video") {
        media.kind = MediaKind::Video;
      } else {
        // Kept so that the answer can refuse it in its place.
        if (w[0].size() > 32) return bad("bad media line", line);
        media.kind = MediaKind::Other;
        media.media_name = std::string(w[0]);
      }
      // The port may carry a count, as in "5000/2"; only the part before the slash is read.
      auto port = number<uint16_t>(w[1].substr(0, w[1].find('/')));
      if (!port) return bad("bad media port", line);
      media.port = *port;
      media.protocol = std::string(w[2]);
      // Set here so that only an a=rtcp-mux line in this section turns it on, whatever the type's
      // default.
      media.rtcp_mux = false;
      if (w.size() - 3 > kMaxCodecsPerMedia) return bad("too many formats", line);
      for (size_t i = 3; i < w.size(); ++i) {
        if (media.kind == MediaKind::Other) {
          if (w[i].size() > 64) return bad("bad format", line);
          media.formats.emplace_back(w[i]);
          continue;
        }
        auto pt = payload_type(w[i]);
        if (!pt) return bad("bad payload type", line);
        // A payload type listed twice gets one entry. Name and clock rate stay empty and 0 until
        // an rtpmap line fills them.
        if (!codec_of(media, *pt)) media.codecs.push_back(SdpCodec{*pt, "", 0, 0, "", {}, std::nullopt});
      }
      sdp.media.push_back(std::move(media));
      m = &sdp.media.back();
    } else if (type == 'a') {
      // ICE credentials, fingerprint and setup are valid at both levels: they go to the open
      // section if there is one, else to the session. A section's value does not overwrite the
      // session's, and neither is copied to the other.
      auto [name, value] = attribute(body);
      if (name == "group") {
        auto w = words(value);
        if (!w.empty() && w[0] == "BUNDLE")
          for (size_t i = 1; i < w.size(); ++i) sdp.bundle.emplace_back(w[i]);
      } else if (name == "ice-lite") {
        sdp.ice_lite = true;
      } else if (name == "ice-ufrag") {
        (m ? m->ice_ufrag : sdp.ice_ufrag) = std::string(value);
      } else if (name == "ice-pwd") {
        (m ? m->ice_pwd : sdp.ice_pwd) = std::string(value);
      } else if (name == "fingerprint") {
        (m ? m->fingerprint : sdp.fingerprint) = std::string(value);
      } else if (name == "setup") {
        (m ? m->setup : sdp.setup) = std::string(value);
      } else if (!m) {
        continue;  // other session attributes are not used
      } else if (name == "mid") {
        m->mid = std::string(value);
      } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
        m->direction = name == "sendrecv"   ? Direction::SendRecv
                       : name == "sendonly" ? Direction::SendOnly
                       : name == "recvonly" ? Direction::RecvOnly
                                            : Direction::Inactive;
      } else if (name == "rtcp-mux") {
        m->rtcp_mux = true;
      } else if (name == "rtcp-rsize") {
        m->rtcp_rsize = true;
      } else if (name == "bundle-only") {
        m->bundle_only = true;
      } else if (name == "rtpmap") {
        size_t sp = value.find(' ');
        auto pt = payload_type(value.substr(0, sp));
        if (!pt || sp == std::string_view::npos) return bad("bad rtpmap", line);
        auto enc = value.substr(sp + 1);
        size_t s1 = enc.find('/');
        if (s1 == std::string_view::npos) return bad("bad rtpmap", line);
        size_t s2 = enc.find('/', s1 + 1);
        // For "opus/48000/2" s1 is 4 and s2 is 10, so the rate is the 5 characters "48000" and the
        // channel count "2". With no second slash, the rate runs to the end.
        auto rate = number<uint32_t>(enc.substr(s1 + 1, s2 == std::string_view::npos ? s2 : s2 - s1 - 1));
        // 0 stands for no channel count given, and render_sdp then writes none.
        std::optional<int> ch = 0;
        if (s2 != std::string_view::npos) ch = number<int>(enc.substr(s2 + 1));
        if (!rate || !ch) return bad("bad rtpmap", line);
        auto c = codec_of(*m, *pt);
        if (!c) continue;  // not on the m-line: ignored
        c->name = std::string(enc.substr(0, s1));
        c->clock_rate = *rate;
        c->channels = *ch;
      } else if (name == "fmtp") {
        size_t sp = value.find(' ');
        auto pt = payload_type(value.substr(0, sp));
        if (!pt || sp == std::string_view::npos) return bad("bad fmtp", line);
        // The entry exists since the m-line, so fmtp may come before rtpmap. A second fmtp for the
        // same format replaces the first.
        if (auto c = codec_of(*m, *pt)) c->fmtp = std::string(value.substr(sp + 1));
      } else if (name == "rtcp-fb") {
        size_t sp = value.find(' ');
        if (sp == std::string_view::npos) return bad("bad rtcp-fb", line);
        auto fb = std::string(value.substr(sp + 1));
        if (value.substr(0, sp) == "*") {
          // The wildcard reaches all formats of the section, as the m-line has already listed
          // them. Past 16 entries per codec, further feedback is dropped without an error.
          for (auto& c : m->codecs)
            if (c.feedback.size() < 16) c.feedback.push_back(fb);
        } else {
          auto pt = payload_type(value.substr(0, sp));
          if (!pt) return bad("bad rtcp-fb", line);
          if (auto c = codec_of(*m, *pt); c && c->feedback.size() < 16) c->feedback.push_back(fb);
        }
      } else if (name == "extmap") {
        size_t sp = value.find(' ');
        if (sp == std::string_view::npos) return bad("bad extmap", line);
        auto idtext = value.substr(0, sp);
        // The id may carry a direction, as in "3/sendonly", which is cut off and not kept.
        auto id = number<int>(idtext.substr(0, idtext.find('/')));
        if (!id || *id < 1 || *id > 255) return bad("bad extmap id", line);
        auto uri = words(value.substr(sp + 1));
        if (uri.empty()) return bad("bad extmap", line);
        if (m->extmaps.size() < 32) m->extmaps.push_back({*id, std::string(uri[0])});
      } else if (name == "ssrc") {
        size_t sp = value.find(' ');
        auto id = number<uint32_t>(value.substr(0, sp));
        if (!id) return bad("bad ssrc", line);
        // One source usually has several ssrc lines, one per attribute, so its id is stored only
        // the first time.
        if (std::find(m->ssrcs.begin(), m->ssrcs.end(), *id) == m->ssrcs.end() && m->ssrcs.size() < 16)
          m->ssrcs.push_back(*id);
        // The offset 7 below skips the space and the six characters of "cname:".
        if (sp != std::string_view::npos && value.substr(sp + 1).starts_with("cname:"))
          m->cname = std::string(value.substr(sp + 7));
      } else if (name == "ssrc-group") {
        auto w = words(value);
        // FID pairs a media source with its retransmission source, in that order, so the third
        // word is the rtx SSRC. Groups of other kinds are ignored.
        if (w.size() >= 3 && w[0] == "FID") {
          auto rtx = number<uint32_t>(w[2]);
          if (!rtx) return bad("bad ssrc-group", line);
          m->rtx_ssrc = *rtx;
        }
      } else if (name == "candidate") {
        auto c = parse_candidate(value);
        if (!c) return bad(c.error().cause, line);
        if (m->candidates.size() < 32) m->candidates.push_back(std::move(*c));
      }
    }
  }
  // The last section has no m-line after it to close it, so its rtx formats are folded here.
  end_section();
  if (!seen_version) return base::fail("empty SDP");
  std::set<std::string> mids;
  // A mid has to name one section, since the bundle group refers to sections by it. Sections
  // without a mid are not compared.
  for (const auto& media : sdp.media)
    if (!media.mid.empty() && !mids.insert(media.mid).second) return base::fail("mid \"" + media.mid + "\" twice");
  return sdp;
}

// Writes the session lines first, then each section with its m-line in front, as parse_sdp files
// attributes under the last m-line seen. Empty fields give no line, so an absent value is not read
// back as an empty one.
std::string render_sdp(const Sdp& sdp) {
  std::string o;
  auto line = [&](std::string_view s) {
    o += s;
    o += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(sdp.session_id) + " " + std::to_string(sdp.session_version) + " IN IP4 0.0.0.0");
  line("s=-");
  line("t=0 0");
  if (!sdp.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (const auto& mid : sdp.bundle) g += " " + mid;
    line(g);
  }
  if (sdp.ice_lite) line("a=ice-lite");
  if (!sdp.ice_ufrag.empty()) line("a=ice-ufrag:" + sdp.ice_ufrag);
  if (!sdp.ice_pwd.empty()) line("a=ice-pwd:" + sdp.ice_pwd);
  if (!sdp.fingerprint.empty()) line("a=fingerprint:" + sdp.fingerprint);
  if (!sdp.setup.empty()) line("a=setup:" + sdp.setup);
  for (const auto& m : sdp.media) {
    std::string ml = std::string("m=") +
                     (m.kind == MediaKind::Audio   ? "audio"
                      : m.kind == MediaKind::Video ? "video"
                                                   : (m.media_name.empty() ? "application" : m.media_name)) +
                     " " + std::to_string(m.port) + " " + m.protocol;
    for (const auto& c : m.codecs) {
      ml += " " + std::to_string(c.payload_type);
      // The rtx format folded away in parsing gets its place on the m-line again, right after its
      // codec: 96 with rtx 97 gives "96 97".
      if (c.rtx_payload_type) ml += " " + std::to_string(*c.rtx_payload_type);
    }
    // Raw format words are written only when there are no codecs, which is how a section of
    // another kind keeps its formats.
    if (m.codecs.empty())
      for (const auto& f : m.formats) ml += " " + f;
    line(ml);
    line("c=IN IP4 0.0.0.0");
    if (!m.ice_ufrag.empty()) line("a=ice-ufrag:" + m.ice_ufrag);
    if (!m.ice_pwd.empty()) line("a=ice-pwd:" + m.ice_pwd);
    if (!m.fingerprint.empty()) line("a=fingerprint:" + m.fingerprint);
    if (!m.setup.empty()) line("a=setup:" + m.setup);
    if (!m.mid.empty()) line("a=mid:" + m.mid);
    for (const auto& e : m.extmaps) line("a=extmap:" + std::to_string(e.id) + " " + e.uri);
    line(std::string("a=") + std::string(direction_text(m.direction)));
    if (m.bundle_only) line("a=bundle-only");
    if (m.rtcp_mux) line("a=rtcp-mux");
    if (m.rtcp_rsize) line("a=rtcp-rsize");
    for (const auto& c : m.codecs) {
      std::string map = "a=rtpmap:" + std::to_string(c.payload_type) + " " + c.name + "/" + std::to_string(c.clock_rate);
      if (c.channels) map += "/" + std::to_string(c.channels);
      line(map);
      for (const auto& fb : c.feedback) line("a=rtcp-fb:" + std::to_string(c.payload_type) + " " + fb);
      if (!c.fmtp.empty()) line("a=fmtp:" + std::to_string(c.payload_type) + " " + c.fmtp);
      // Undoes fold_rtx: codec 96 at 90000 with rtx 97 gives "a=rtpmap:97 rtx/90000" and
      // "a=fmtp:97 apt=96".
      if (c.rtx_payload_type) {
        line("a=rtpmap:" + std::to_string(*c.rtx_payload_type) + " rtx/" + std::to_string(c.clock_rate));
        line("a=fmtp:" + std::to_string(*c.rtx_payload_type) + " apt=" + std::to_string(c.payload_type));
      }
    }
    // The group needs a media source to pair with, so an rtx SSRC alone writes nothing; the first
    // SSRC is taken as that source.
    if (m.rtx_ssrc && !m.ssrcs.empty())
      line("a=ssrc-group:FID " + std::to_string(m.ssrcs.front()) + " " + std::to_string(*m.rtx_ssrc));
    // Every source gets a cname attribute, with "-" filling in when none is set.
    for (uint32_t s : m.ssrcs) line("a=ssrc:" + std::to_string(s) + " cname:" + (m.cname.empty() ? "-" : m.cname));
    for (const auto& c : m.candidates) line("a=candidate:" + render_candidate(c));
  }
  return o;
}

}  // namespace webrtc

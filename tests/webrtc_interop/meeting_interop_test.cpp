// Standard WebRTC endpoints in a meeting through od-relay, beside `ondara --meetton` (tone
// and pictures) and `ondara --meetempfang`, which joins midway so that the relay offers
// again: GStreamer's webrtcbin and Python's aiortc, each numbering its codecs and header
// extensions its own way. Voice is heard both ways at its pitch, H.264 decoded both ways,
// and no payload number of a line once agreed changes in a later offer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "tests/meet_rtc/media_world.hpp"
#include "tests/relay/ws_client.hpp"
#include "tests/webrtc_interop/webrtcbin.hpp"
#include "webrtc/sdp.hpp"

namespace {

using interop::tone_hz;
using namespace std::chrono_literals;
using meettest::field;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kOndaraTone = 440;

std::string& link_why() {
  static std::string why;
  return why;
}

// What an endpoint received on one of its m-lines.
struct Heard {
  std::map<std::string, std::pair<size_t, double>> audio;  // samples, pitch
  struct Pictures {
    int count = 0, width = 0, height = 0;
  };
  std::map<std::string, Pictures> video;
};

// The endpoint's media side as the meeting drives it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual std::optional<std::string> offer() = 0;
  virtual std::string accept_answer(const std::string& sdp) = 0;  // empty: accepted
  virtual std::optional<std::string> answer(const std::string& offer) = 0;
  virtual Heard heard() = 0;
  std::string why;  // of the last failure
};

class WebrtcbinEndpoint : public Endpoint {
 public:
  WebrtcbinEndpoint(int tone, interop::Webrtcbin::Numbers n) : w_(tone, 30, std::move(n)) { why = w_.error; }
  std::optional<std::string> offer() override {
    auto o = w_.offer();
    if (!o) why = "webrtcbin made no offer";
    return o;
  }
  std::string accept_answer(const std::string& sdp) override { return w_.accept_answer(sdp); }
  std::optional<std::string> answer(const std::string& offer) override {
    auto a = w_.answer(offer);
    if (!a) why = w_.error;
    return a;
  }
  Heard heard() override {
    auto got = w_.received();
    Heard h;
    for (auto& [mid, s] : got.audio_by_mid) h.audio[mid] = {s.size(), tone_hz(s)};
    for (auto& [mid, v] : got.video_by_mid) h.video[mid] = {v.pictures, v.width, v.height};
    return h;
  }

 private:
  interop::Webrtcbin w_;
};

// aiortc in a Python process of its own, driven over its standard input and output.
class AiortcEndpoint : public Endpoint {
 public:
  explicit AiortcEndpoint(const json& numbering)
      : child_({"/usr/bin/python3", ONDARA_SOURCE_DIR "/tests/webrtc_interop/aiortc_peer.py", numbering.dump()},
               {"PATH=/usr/bin:/bin", "HOME=/tmp"}) {}
  std::optional<std::string> offer() override {
    auto r = ask({{"cmd", "offer"}});
    if (!r || (*r)["t"] != "offer") return std::nullopt;
    return (*r)["sdp"].get<std::string>();
  }
  std::string accept_answer(const std::string& sdp) override {
    auto r = ask({{"cmd", "answer"}, {"sdp", sdp}});
    return r && (*r)["t"] == "accepted" ? "" : why;
  }
  std::optional<std::string> answer(const std::string& offer) override {
    auto r = ask({{"cmd", "remote-offer"}, {"sdp", offer}});
    if (!r || (*r)["t"] != "answer") return std::nullopt;
    return (*r)["sdp"].get<std::string>();
  }
  Heard heard() override {
    Heard h;
    auto r = ask({{"cmd", "stats"}});
    if (!r) return h;
    for (auto& [mid, a] : (*r)["audio"].items()) h.audio[mid] = {a[0].get<size_t>(), a[1].get<double>()};
    for (auto& [mid, v] : (*r)["video"].items()) h.video[mid] = {v[0].get<int>(), v[1].get<int>(), v[2].get<int>()};
    return h;
  }
  ~AiortcEndpoint() override { child_.write_line(json{{"cmd", "quit"}}.dump()); }

 private:
  std::optional<json> ask(const json& cmd) {
    child_.write_line(cmd.dump());
    auto line = child_.line(20s);
    if (!line) {
      why = "aiortc gave no reply to " + cmd["cmd"].get<std::string>();
      return std::nullopt;
    }
    auto r = json::parse(*line, nullptr, false);
    if (!r.is_object()) {
      why = "aiortc: " + *line;
      return std::nullopt;
    }
    if (r["t"] == "error") why = "aiortc refused: " + r.value("msg", std::string());
    return r;
  }
  meettest::Child child_;
};

// The payload numbers of each m-line in a description, with the codec each names.
using Numbers = std::map<std::string, std::map<int, std::string>>;
Numbers numbers_of(const webrtc::Sdp& s) {
  Numbers n;
  for (const auto& m : s.media)
    for (const auto& c : m.codecs)
      if (!m.refused()) n[m.mid][c.payload_type] = c.name + "/" + std::to_string(c.clock_rate) + " " + c.fmtp;
  return n;
}

// The relay's media on the veth address: libnice leaves loopback interfaces out, and what
// it sends from the veth address to one on loopback never arrives.
std::string media_on_link() {
  link_why() = rtctest::enter_private_network();
  if (link_why().empty()) link_why() = rtctest::add_link_address();
  return "10.78.0.1:0";
}

class MeetingInterop : public rtctest::MediaWorld {
 protected:
  MeetingInterop() : rtctest::MediaWorld(media_on_link()) {}
  void SetUp() override {
    ASSERT_TRUE(link_why().empty()) << link_why();
    rtctest::MediaWorld::SetUp();
  }
  // The meeting: ondara's sender, the endpoint, and ondara's receiver 8 s later.
  // `expect_refused`: the lines of the endpoint's offer the relay cannot carry; with
  // `media` false the meeting ends once the endpoint took the relay's answer.
  void meet(Endpoint& e, int endpoint_tone, size_t expect_refused = 0, bool media = true) {
    ASSERT_TRUE(e.why.empty()) << e.why;
    const std::string ca_file = ca.ca_cert.string();
    testing_relay::ScopedEnv trust("SSL_CERT_FILE", ca_file.c_str());
    rtctest::MeetHome ha(true), hb(false);
    auto a = ondara(ha, {"--meetton", "--create", "Interop", "--name", "Anna", "--seconds", "26"});
    auto created = a->wait_for("created ");
    ASSERT_TRUE(created);
    auto welcome_a = a->wait_for("welcome ");
    ASSERT_TRUE(welcome_a);
    const std::string a_id = field(*welcome_a, "you"), room = field(*created, "id"), pass = field(*created, "pass");

    testing_relay::Client ws =
        testing_relay::Client::open("wss://127.0.0.1:" + std::to_string(relay.port()) + "/ws");
    ws.text(json{{"t", "join"}, {"room", room}, {"pass", pass}, {"name", "Standard"}}.dump());
    std::string e_id, e_video_mid;
    std::map<std::string, json> tracks;  // the endpoint's receiving mids, as the relay announced them
    Numbers agreed;                       // every number of every line, as first agreed
    std::vector<std::string> failures;
    std::set<std::string> refused;  // the endpoint's lines the relay's answer refused
    int offers = 0;
    bool published = false;
    auto agree = [&](const webrtc::Sdp& s, const char* what) {
      for (auto& [mid, pts] : numbers_of(s))
        for (auto& [pt, codec] : pts) {
          auto& was = agreed[mid];
          if (was.count(pt) && was[pt] != codec)
            failures.push_back(std::string(what) + ": mid " + mid + " number " + std::to_string(pt) + " was " + was[pt] +
                               ", now " + codec);
          was.emplace(pt, codec);
        }
    };
    auto handle = [&](const json& m) {
      const std::string t = m.value("t", "");
      if (t == "welcome") {
        e_id = std::to_string(m["you"].get<uint64_t>());
        auto o = e.offer();
        if (!o) return failures.push_back("no offer: " + e.why);
        if (auto s = webrtc::parse_sdp(*o); s && s->media.size() >= 2) e_video_mid = s->media[1].mid;
        ws.text(json{{"t", "offer"}, {"sdp", *o}}.dump());
      } else if (t == "answer") {
        auto s = webrtc::parse_sdp(m["sdp"].get<std::string>());
        if (!s) return failures.push_back("the relay's answer does not parse");
        for (const auto& media : s->media) {
          if (!media.refused() && media.codecs.empty()) failures.push_back("answer line " + media.mid + " has no codec");
          if (media.refused()) refused.insert(media.mid);
        }
        agree(*s, "answer");
        if (auto why = e.accept_answer(m["sdp"]); !why.empty()) return failures.push_back("answer refused: " + why);
        ws.text(json{{"t", "publish"}, {"mid", e_video_mid}, {"screen", false}}.dump());
        published = true;
      } else if (t == "offer") {
        ++offers;
        auto s = webrtc::parse_sdp(m["sdp"].get<std::string>());
        if (!s) return failures.push_back("a relay offer does not parse");
        for (const auto& media : s->media) {
          if (media.setup != "actpass" && !media.refused()) failures.push_back("offer says setup " + media.setup);
          for (const auto& c : media.codecs)
            if (media.kind == webrtc::MediaKind::Video && !media.refused() && c.name != "H264")
              failures.push_back("offered video codec " + c.name);
        }
        agree(*s, "offer");
        auto a = e.answer(m["sdp"]);
        if (!a) return failures.push_back("offer refused: " + e.why);
        ws.text(json{{"t", "answer"}, {"sdp", *a}}.dump());
      } else if (t == "track") {
        tracks[m["mid"].get<std::string>()] = m;
      } else if (t == "error") {
        failures.push_back("error from the relay: " + m.dump());
      }
    };
    auto pump = [&](std::chrono::milliseconds d) {
      for (auto end = Clock::now() + d; Clock::now() < end;)
        if (auto f = ws.next(50ms); f && f->kind == net::FrameKind::Text) handle(json::parse(f->data, nullptr, false));
    };
    pump(8s);
    for (auto& f : failures) ADD_FAILURE() << f;
    failures.clear();
    ASSERT_TRUE(published) << "the endpoint never got an answer";
    EXPECT_EQ(refused.size(), expect_refused) << "refused lines of the endpoint's offer";
    if (!media) return;
    // The receiver joins midway: the relay offers the endpoint that one's voice too.
    const int offers_before = offers;
    auto b = ondara(hb, {"--meetempfang", "--join", room, pass, "--name", "Bert", "--seconds", "13"});
    pump(16s);
    for (auto& f : failures) ADD_FAILURE() << f;
    EXPECT_GT(offers, offers_before) << "no offer after the third participant joined";
    std::printf("%d relay offers; agreed numbers:", offers);
    for (auto& [mid, pts] : agreed)
      for (auto& [pt, c] : pts) std::printf(" %s:%d=%s", mid.c_str(), pt, c.c_str());
    std::printf("\n");

    // The endpoint heard ondara's tone and decoded its camera and screen.
    auto heard = e.heard();
    std::string got;
    for (auto& [mid, a] : heard.audio) got += " audio " + mid + ":" + std::to_string(a.first);
    for (auto& [mid, v] : heard.video) got += " video " + mid + ":" + std::to_string(v.count);
    SCOPED_TRACE("the endpoint received" + got);
    int voices = 0, cameras = 0, screens = 0;
    for (auto& [mid, t] : tracks) {
      if (std::to_string(t["peer"].get<uint64_t>()) != a_id) continue;
      if (t["kind"] == "audio") {
        ++voices;
        EXPECT_GT(heard.audio[mid].first, 48000u * 5) << "samples of ondara's voice on " << mid;
        EXPECT_NEAR(heard.audio[mid].second, kOndaraTone, 5) << "ondara's tone on " << mid;
      } else {
        auto& v = heard.video[mid];
        (t["screen"].get<bool>() ? screens : cameras)++;
        EXPECT_GT(v.count, 50) << "ondara's pictures decoded on " << mid;
        EXPECT_EQ(v.width, t["screen"].get<bool>() ? 640 : 320) << mid;
      }
    }
    EXPECT_EQ(voices, 1);
    EXPECT_EQ(cameras, 1);
    EXPECT_EQ(screens, 1);

    // ondara's receiver heard the endpoint's tone and decoded its pictures as H.264.
    ASSERT_TRUE(b->wait_for("result ", 20s)) << "the receiver did not finish";
    bool voice = false, pictures = false;
    for (auto& l : b->seen()) {
      if (l.starts_with("voice ") && field(l, "source") == e_id) {
        voice = true;
        EXPECT_NEAR(std::stod(field(l, "tone_hz")), endpoint_tone, 5) << l;
      }
      if (l.starts_with("pictures ") && field(l, "peer") == e_id) {
        pictures = true;
        EXPECT_EQ(field(l, "codec"), "H264") << l;
        EXPECT_GT(std::stoi(field(l, "decoded")), 40) << l;
        EXPECT_EQ(field(l, "size"), "320x240") << l;
      }
    }
    EXPECT_TRUE(voice) << "the receiver did not hear the endpoint";
    EXPECT_TRUE(pictures) << "the receiver saw no pictures of the endpoint";
  }
};

TEST_F(MeetingInterop, WebrtcbinWithItsOwnNumbersHearsAndSeesOndaraAndIsHeardAndSeen) {
  interop::Webrtcbin::Numbers n;
  n.opus = 96;
  n.h264 = 102;
  n.profile = "42c01f";  // what x264 writes for constrained baseline; webrtcbin wants the caps and the SDP to agree
  n.extmaps = ",extmap-7=(string)urn:ietf:params:rtp-hdrext:sdes:mid";
  WebrtcbinEndpoint e(660, n);
  meet(e, 660);
}

// aiortc's offer has a data channel besides: refused in its place, the rest carried.
TEST_F(MeetingInterop, AiortcWithItsOwnNumbersHearsAndSeesOndaraAndIsHeardAndSeen) {
  ASSERT_TRUE(std::filesystem::exists("/usr/lib/python3/dist-packages/aiortc"))
      << "python3-aiortc is not installed (scripts/install-deps.sh)";
  AiortcEndpoint e({{"opus", 97}, {"vp8", 120}, {"h264", 100}, {"h264_rtx", 101}, {"profile", "42c00c"},
                    {"mid_id", 9}, {"other_id", 10}, {"tone_hz", 550}, {"data_channel", true}});
  meet(e, 550, 1);  // its data channel
}

// An offer that also has a camera of VP8 alone and a data channel: the relay refuses both
// in an answer aiortc takes, where it used to ignore the whole offer. (With the VP8 line
// refused aiortc 1.4 then plays none of what the relay forwards, so this one ends there.)
TEST_F(MeetingInterop, AiortcTakesAnAnswerThatRefusesItsVp8CameraAndItsDataChannel) {
  ASSERT_TRUE(std::filesystem::exists("/usr/lib/python3/dist-packages/aiortc"))
      << "python3-aiortc is not installed (scripts/install-deps.sh)";
  AiortcEndpoint e({{"opus", 111}, {"vp8", 96}, {"h264", 125}, {"h264_rtx", 107}, {"profile", "42e01f"},
                    {"mid_id", 5}, {"other_id", 6}, {"tone_hz", 550}, {"vp8_camera", true}, {"data_channel", true}});
  meet(e, 550, 2, false);
}

}  // namespace

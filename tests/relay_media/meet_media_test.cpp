#include "relay/meet_media.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/json.hpp"
#include "meet/rtc/meetrtc.hpp"
#include "meet/rtc/send.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "webrtc/sdp.hpp"

namespace {

using namespace std::chrono_literals;
using meetrtc::RtcEvent;
using nlohmann::json;

// The relay's media side with participants whose signalling is played by the test:
// what the media side sends goes to the participant's transport as the meeting side would.
struct Room {
  std::mutex mu;
  std::map<uint64_t, std::deque<std::string>> to_client;
  std::unique_ptr<relay::MeetMedia> media;
  struct Client {
    uint64_t id = 0;
    meetrtc::MeetRtc rtc;
    std::vector<RtcEvent> events;
    std::vector<json> signalling;  // what the media side sent, in order
  };
  std::map<uint64_t, Client> clients;

  Room() {
    auto m = relay::MeetMedia::start("10.77.0.1:0", [this](uint64_t to, std::string text) {
      std::lock_guard lk(mu);
      to_client[to].push_back(std::move(text));
    });
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    if (m) media = std::move(*m);
  }
  Client& join(uint64_t id, std::optional<meete2e::E2eKey> key = std::nullopt) {
    auto rtc = meetrtc::start(std::move(key));
    EXPECT_TRUE(rtc) << (rtc ? "" : rtc.error().text());
    auto& c = clients[id];
    c.id = id;
    c.rtc = std::move(*rtc);
    media->on_message("raum", id, json{{"t", "offer"}, {"sdp", c.rtc.offer_sdp}}.dump());
    return c;
  }
  void publish(Client& c, const std::string& mid, bool screen) {
    media->on_message("raum", c.id, json{{"t", "publish"}, {"mid", mid}, {"screen", screen}}.dump());
  }
  // One round of the meeting side for every client.
  void step() {
    for (auto& [id, c] : clients) {
      std::deque<std::string> msgs;
      {
        std::lock_guard lk(mu);
        msgs.swap(to_client[id]);
      }
      for (auto& text : msgs) {
        auto m = json::parse(text);
        c.signalling.push_back(m);
        std::string t = m["t"];
        if (t == "answer") c.rtc.commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{m["sdp"]}});
        if (t == "offer") c.rtc.commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Offer{m["sdp"]}});
        if (t == "track") meetrtc::set_track(*c.rtc.tracks, m["mid"], {m["peer"].get<uint64_t>(), m["screen"].get<bool>()});
      }
      while (auto a = meetrtc::take_answer(c.rtc))
        media->on_message("raum", id, json{{"t", "answer"}, {"sdp", *a}}.dump());
      while (auto e = c.rtc.events.try_recv()) c.events.push_back(std::move(*e));
    }
  }
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      step();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  template <class T>
  static std::vector<T> all(const Client& c) {
    std::vector<T> out;
    for (auto& e : c.events)
      if (auto* x = std::get_if<T>(&e.v)) out.push_back(*x);
    return out;
  }
};

class RelayMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = rtctest::enter_private_network();
    ASSERT_TRUE(why.empty()) << why;
  }
};

base::Bytes picture(uint8_t type, uint8_t seed) {
  base::Bytes au{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xAA, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, type, 0x88};
  for (int i = 0; i < 3000; ++i) au.push_back(uint8_t(i * 7 + seed) | 1);
  return au;
}

void run_meeting(Room& room, std::optional<meete2e::E2eKey> key, Room::Client** keyless = nullptr) {
  auto& a = room.join(5, key);
  auto& b = room.join(9, key);
  if (keyless) *keyless = &room.join(11);
  ASSERT_TRUE(room.run_until([&] { return !Room::all<RtcEvent::Connected>(a).empty() &&
                                          !Room::all<RtcEvent::Connected>(b).empty(); }));
  room.publish(a, a.rtc.mid_camera, false);
  room.publish(a, a.rtc.mid_screen, true);
  // Until the server's offers are answered the pictures have no way yet: keep sending.
  float phase = 0;
  int sent = 0;
  ASSERT_TRUE(room.run_until([&] {
    a.rtc.voice_tx.send(meetrtc::test_tone_frame(phase));
    if (++sent % 4 == 0) {
      a.rtc.camera_tx.send(picture(0x65, 1));
      a.rtc.screen_tx.send(picture(0x65, 2));
    }
    auto video = Room::all<RtcEvent::Video>(b);
    bool cam = false, screen = false;
    for (auto& v : video) (v.screen ? screen : cam) = true;
    return cam && screen && Room::all<RtcEvent::Voice>(b).size() >= 10;
  })) << "voice " << Room::all<RtcEvent::Voice>(b).size() << ", video " << Room::all<RtcEvent::Video>(b).size();
  for (auto& v : Room::all<RtcEvent::Video>(b)) {
    EXPECT_EQ(v.peer, 5u);
    EXPECT_EQ(v.data, picture(0x65, v.screen ? 2 : 1));
    EXPECT_TRUE(v.keyframe);
    EXPECT_EQ(v.codec, "H264");
  }
  for (auto& v : Room::all<RtcEvent::Voice>(b)) EXPECT_EQ(v.source, 5u);
  // The tone arrives with its level: some decoded chunk carries most of the 12000 peak.
  int peak = 0;
  for (auto& v : Room::all<RtcEvent::Voice>(b))
    for (int16_t s : v.samples) peak = std::max(peak, std::abs(int(s)));
  EXPECT_GT(peak, 8000);
  EXPECT_GT(meetrtc::read_stats(*b.rtc.stats).empfangen, 0u);

  // After a pause a picture without keyframe makes the receiver ask; the request reaches
  // the sender's camera line through the relay.
  a.events.clear();
  room.run_until([] { return false; }, 2s);
  auto p_slice = picture(0x41, 3);
  p_slice.erase(p_slice.begin(), p_slice.begin() + 17);  // no SPS/PPS, a P slice
  a.rtc.camera_tx.send(p_slice);
  ASSERT_TRUE(room.run_until([&] {
    for (auto& k : Room::all<RtcEvent::KeyframeRequest>(a))
      if (!k.screen) return true;
    return false;
  }));
}

// The nice level of this process's thread named `name`, when there is one.
std::optional<int> nice_of_thread(const std::string& name) {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, id_t(std::stol(t.path().filename().string())));
    if (errno == 0) return n;
  }
  return std::nullopt;
}

TEST_F(RelayMedia, VoiceAndPicturesReachTheOtherParticipantAttributedToTheSender) {
  Room room;
  ASSERT_TRUE(room.media);
  run_meeting(room, std::nullopt);
  // Everybody's sound waits while the media thread waits for the CPU (the suite runs as root).
  EXPECT_EQ(nice_of_thread("meetmedia"), std::optional<int>(-10));
}

TEST_F(RelayMedia, SealedMeetingsStaySealedThroughTheRelayAndStillDecode) {
  Room room;
  ASSERT_TRUE(room.media);
  Room::Client* outsider = nullptr;
  run_meeting(room, meete2e::E2eKey::random(), &outsider);
  // A participant without the key gets what the relay forwarded: the sealed pictures as they were sent.
  auto video = Room::all<RtcEvent::Video>(*outsider);
  ASSERT_FALSE(video.empty());
  for (auto& v : video) {
    EXPECT_NE(v.data, picture(0x65, v.screen ? 2 : 1));
    EXPECT_GT(v.data.size(), picture(0x65, 1).size());  // sealing adds its header and tag
  }
}

TEST_F(RelayMedia, BadSignallingIsRefusedOrIgnoredAndALeaverStopsBeingForwarded) {
  Room room;
  ASSERT_TRUE(room.media);
  for (const char* junk : {"", "{", "[]", "{\"t\":5}", "{\"t\":\"offer\"}", "{\"t\":\"offer\",\"sdp\":\"v=0\"}",
                           "{\"t\":\"answer\",\"sdp\":\"x\"}", "{\"t\":\"publish\",\"mid\":\"1\"}"})
    room.media->on_message("raum", 77, junk);
  room.media->on_message("raum", 77, json{{"t", "offer"}, {"sdp", std::string(70000, 'v')}}.dump());
  auto& a = room.join(5);
  auto& b = room.join(9);
  ASSERT_TRUE(room.run_until([&] { return !Room::all<RtcEvent::Connected>(a).empty() &&
                                          !Room::all<RtcEvent::Connected>(b).empty(); }));
  {
    // The junk sender's offers that cannot be answered get an error each, nothing else.
    std::lock_guard lk(room.mu);
    ASSERT_EQ(room.to_client[77].size(), 3u);
    for (auto& text : room.to_client[77]) {
      auto m = json::parse(text);
      EXPECT_EQ(m["t"], "error") << text;
      EXPECT_EQ(m["code"], "sdp") << text;
    }
  }
  room.media->on_leave(9);
  ASSERT_TRUE(room.run_until([&] { return room.media->participants() == 1; }));
  b.events.clear();
  float phase = 0;
  for (int i = 0; i < 20; ++i) {
    a.rtc.voice_tx.send(meetrtc::test_tone_frame(phase));
    room.step();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(Room::all<RtcEvent::Voice>(b).empty());
  EXPECT_TRUE(Room::all<RtcEvent::Ended>(a).empty());
}

// The media side's offers to a participant, parsed.
std::vector<webrtc::Sdp> server_offers(const Room::Client& c) {
  std::vector<webrtc::Sdp> out;
  for (auto& m : c.signalling)
    if (m["t"] == "offer")
      if (auto sdp = webrtc::parse_sdp(m["sdp"].get<std::string>())) out.push_back(*sdp);
  return out;
}

TEST_F(RelayMedia, ALeaversLinesGoInactiveAndANewcomerTakesThemAgain) {
  Room room;
  ASSERT_TRUE(room.media);
  auto& a = room.join(5);
  auto& b = room.join(9);
  ASSERT_TRUE(room.run_until([&] { return !Room::all<RtcEvent::Connected>(a).empty() &&
                                          !Room::all<RtcEvent::Connected>(b).empty(); }));
  room.publish(b, b.rtc.mid_camera, false);
  // A's lines from the server: B's voice and camera, both sending.
  std::vector<std::string> b_mids;
  ASSERT_TRUE(room.run_until([&] {
    auto offers = server_offers(a);
    if (offers.empty() || offers.back().media.size() != 5) return false;
    b_mids.clear();
    for (size_t i = 3; i < 5; ++i)
      if (offers.back().media[i].direction == webrtc::Direction::SendOnly) b_mids.push_back(offers.back().media[i].mid);
    return b_mids.size() == 2;
  }));
  room.run_until([] { return false; }, 1s);  // A's answer goes back
  size_t offers_before = server_offers(a).size();

  EXPECT_EQ(room.media->stats().tracks, 3u);  // both voices and B's camera
  room.media->on_leave(9);
  ASSERT_TRUE(room.run_until([&] { return server_offers(a).size() > offers_before; }));
  EXPECT_TRUE(room.run_until([&] { return room.media->stats().tracks == 1; }))
      << "the leaver's tracks are gone from the list: " << room.media->stats().tracks;
  auto stopped = server_offers(a).back();
  ASSERT_EQ(stopped.media.size(), 5u);  // the mids stay, their media stop
  for (size_t i = 0; i < 5; ++i) {
    bool of_b = std::count(b_mids.begin(), b_mids.end(), stopped.media[i].mid) > 0;
    EXPECT_EQ(stopped.media[i].direction == webrtc::Direction::Inactive, of_b) << stopped.media[i].mid;
  }

  // C joins and publishes: A's next offer sends C's voice and camera on B's old lines, announced as C's.
  a.signalling.clear();
  auto& c = room.join(11);
  ASSERT_TRUE(room.run_until([&] { return !Room::all<RtcEvent::Connected>(c).empty(); }));
  room.publish(c, c.rtc.mid_camera, false);
  ASSERT_TRUE(room.run_until([&] {
    auto offers = server_offers(a);
    if (offers.empty()) return false;
    int sending = 0;
    for (auto& m : offers.back().media) sending += m.direction == webrtc::Direction::SendOnly;
    return sending == 2;
  }));
  auto reused = server_offers(a).back();
  EXPECT_EQ(reused.media.size(), 5u);
  std::vector<std::string> announced;
  for (auto& m : a.signalling)
    if (m["t"] == "track") {
      EXPECT_EQ(m["peer"], 11);
      announced.push_back(m["mid"]);
    }
  std::sort(announced.begin(), announced.end());
  std::sort(b_mids.begin(), b_mids.end());
  EXPECT_EQ(announced, b_mids);

  // C's tone reaches A on the reused line, attributed to C.
  a.events.clear();
  float phase = 0;
  ASSERT_TRUE(room.run_until([&] {
    c.rtc.voice_tx.send(meetrtc::test_tone_frame(phase));
    std::this_thread::sleep_for(15ms);
    return Room::all<RtcEvent::Voice>(a).size() >= 10;
  }));
  for (auto& v : Room::all<RtcEvent::Voice>(a)) EXPECT_EQ(v.source, 11u);
}

}  // namespace

namespace {

TEST_F(RelayMedia, CandidatesInAnOfferNeverDivertAnotherParticipantsMedia) {
  Room room;
  ASSERT_TRUE(room.media);
  auto& victim = room.join(5);
  auto& peer = room.join(9);
  ASSERT_TRUE(room.run_until([&] { return !Room::all<RtcEvent::Connected>(victim).empty() &&
                                          !Room::all<RtcEvent::Connected>(peer).empty(); }));
  auto victim_sdp = webrtc::parse_sdp(victim.rtc.offer_sdp);
  ASSERT_TRUE(victim_sdp && !victim_sdp->media.empty() && !victim_sdp->media[0].candidates.empty());
  auto target = victim_sdp->media[0].candidates[0];

  // The attacker has its own credentials but names the victim's address, and more, in every offer.
  auto attacker = meetrtc::start(std::nullopt);
  ASSERT_TRUE(attacker);
  auto offer = webrtc::parse_sdp(attacker->offer_sdp);
  ASSERT_TRUE(offer);
  for (int i = 0; i < 100; ++i) {
    auto sdp = *offer;
    for (auto& m : sdp.media) {
      m.candidates.push_back(target);
      m.candidates.push_back({"7", 1, "udp", 2130706431, "10.77.0.1", uint16_t(20000 + i), "host"});
    }
    room.media->on_message("raum", 13, json{{"t", "offer"}, {"sdp", webrtc::render_sdp(sdp)}}.dump());
  }
  room.run_until([] { return false; }, 1s);

  // Both ways the voice still flows between victim and peer, attributed right.
  victim.events.clear();
  peer.events.clear();
  float phase_a = 0, phase_b = 0;
  ASSERT_TRUE(room.run_until([&] {
    victim.rtc.voice_tx.send(meetrtc::test_tone_frame(phase_a));
    peer.rtc.voice_tx.send(meetrtc::test_tone_frame(phase_b));
    std::this_thread::sleep_for(15ms);
    return Room::all<RtcEvent::Voice>(peer).size() >= 10 && Room::all<RtcEvent::Voice>(victim).size() >= 10;
  })) << "peer got " << Room::all<RtcEvent::Voice>(peer).size() << ", victim got "
      << Room::all<RtcEvent::Voice>(victim).size();
  for (auto& v : Room::all<RtcEvent::Voice>(peer)) EXPECT_EQ(v.source, 5u);
  for (auto& v : Room::all<RtcEvent::Voice>(victim)) EXPECT_EQ(v.source, 9u);
  auto st = room.media->stats();
  EXPECT_EQ(st.participants, 3u);
  EXPECT_LE(st.addresses, relay::MeetMediaLimits{}.max_addresses_per_room);
  EXPECT_LE(st.addresses, 2u * relay::MeetMediaLimits{}.max_addresses_per_participant) << "only the two who proved theirs";
}

}  // namespace

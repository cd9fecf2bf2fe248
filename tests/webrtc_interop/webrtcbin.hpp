// GStreamer's webrtcbin as the other peer: an independent WebRTC implementation that
// answers our offer, sends an Opus tone and x264 pictures, and decodes what we send.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace interop {

// A tone's pitch from its upward zero crossings a second, over 48 kHz samples after the
// first half second; 0 for less than a second of them.
double tone_hz(const std::vector<int16_t>& samples);

class Webrtcbin {
 public:
  // How webrtcbin numbers what it sends: payload types, the H.264 profile-level-id it names,
  // and caps fields for header extensions ("extmap-N=uri", each led by a comma).
  struct Numbers {
    int opus = 111, h264 = 108;
    std::string profile = "42e01f";
    std::string extmaps;
  };
  // `tone_hz`: the sine webrtcbin sends; `key_interval`: x264's longest keyframe distance.
  Webrtcbin(int tone_hz, int key_interval, Numbers numbers);
  Webrtcbin(int tone_hz, int key_interval) : Webrtcbin(tone_hz, key_interval, Numbers{}) {}
  ~Webrtcbin();
  Webrtcbin(const Webrtcbin&) = delete;
  Webrtcbin& operator=(const Webrtcbin&) = delete;

  // Why the pipeline could not be made; empty when it runs.
  std::string error;

  // Sets `offer` as remote description and returns the answer with the gathered candidates.
  std::optional<std::string> answer(const std::string& offer);
  // A new offer of webrtcbin's (set as its local description).
  std::optional<std::string> offer();
  // Empty when webrtcbin accepted `answer` for its pending offer, else its error.
  std::string accept_answer(const std::string& answer);
  bool stable() const;

  // Makes webrtcbin ask us for a keyframe on the video it receives on m-line `mid`.
  void request_keyframe(const std::string& mid);
  // Stops (true) or resumes the encoded pictures before they reach the payloader.
  void hold_video(bool hold);

  struct Received {
    std::vector<int16_t> audio;            // decoded, 48 kHz mono
    std::map<int, int> pictures;           // decoded pictures by width
    std::map<std::string, int> keyframes;  // depayloaded access units without the delta flag, by mid
    int sent_keyframes = 0;                // what x264enc made
    std::map<std::string, std::vector<int16_t>> audio_by_mid;  // the same per receiving m-line
    struct Pictures {
      int pictures = 0, width = 0, height = 0;
    };
    std::map<std::string, Pictures> video_by_mid;
  };
  Received received() const;

  struct Impl;

 private:
  Impl* impl_ = nullptr;
};

}  // namespace interop

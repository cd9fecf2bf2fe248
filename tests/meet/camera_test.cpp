// Camera and avatar video on the running meeting: the synthetic camera, a pipeline
// stand-in that answers as told, and the mute states sent.
#include <gtest/gtest.h>

#include "media/audio/threadprio.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "meet/media/camera.hpp"
#include "meet_rig.hpp"

namespace {

using meetrig::json;
using namespace meetui;
using namespace std::chrono_literals;

enum class Pipe { Answers, Fails, Silent };

// Rig whose camera and pipeline hooks record what start_camera asks for. A helper thread per
// started pipe plays the encoder side, so a start really waits across threads for its reply. Tests
// read `requests` without the lock: the entry is stored before the reply goes out, so it is there
// once a start has its answer.
struct CamRig : meetrig::Rig {
  testsupport::EnvGuard cam_env{"VN_TESTCAM", "OD_NO_PRIO_CLASS"};
  Pipe pipe = Pipe::Answers;
  bool camera_opens = true;
  struct Opened {
    uint32_t w, h, fps;
  };
  std::vector<Opened> opened;
  std::mutex mu;
  std::vector<campipe::Configure> requests;
  std::vector<std::shared_ptr<campipe::PipeState>> pipes;
  // The helpers use `mu`, `requests` and `pipe`. Members are destroyed in reverse order, so as the
  // last member the threads are joined while those still exist; a member they need must stay above
  // this line.
  std::vector<std::jthread> helpers;  // last: joined first

  CamRig() {
    setenv("VN_TESTCAM", "1", 1);
    setenv("OD_NO_PRIO_CLASS", "1", 1);
    rt.camera_id = "testkamera";
    hooks->campipe_answer_wait = 5s;  // a loaded machine still answers; the silent case sets its own
    hooks->open_camera = [this](const std::optional<std::string>& id, uint32_t w, uint32_t h,
                                uint32_t fps) -> Result<std::shared_ptr<meetcam::CameraHandle>> {
      // Recorded before the refusal below, so a failed open counts as an attempt too.
      opened.push_back({w, h, fps});
      if (!camera_opens) return base::fail("keine da");
      // Only the recording and the refusal are done here; the handle itself comes from the system
      // hook.
      return system_hooks()->open_camera(id, w, h, fps);
    };
    // Reports a successful start at once; the encoder's verdict follows later through the reply.
    // The state is kept so tests can check its stop flag after the run has let go of it.
    hooks->start_campipe = [this](campipe::PipeInputs in) {
      pipes.push_back(in.state);
      helpers.emplace_back([this, state = in.state] {
        std::vector<campipe::PipeCommand> cmds;
        // Takes the first non-empty batch of commands and then stops looking, so later commands
        // stay unread. The 5 s limit lets the thread end, and the rig's join return, when no
        // command arrives.
        for (auto until = std::chrono::steady_clock::now() + 5s; cmds.empty() && std::chrono::steady_clock::now() < until;) {
          {
            std::lock_guard lk(state->commands_mu);
            cmds.swap(state->commands);
          }
          // Sleeps after the lock is released, so the sender can add its command in the meantime.
          if (cmds.empty()) std::this_thread::sleep_for(2ms);
        }
        for (auto& c : cmds) {
          // The first batch may hold nothing but Configure: std::get throws on another kind, and
          // an exception leaving the thread would end the whole test program.
          auto& cfg = std::get<campipe::Configure>(c);
          {
            std::lock_guard lk(mu);
            requests.push_back(cfg);
          }
          if (pipe == Pipe::Answers) {
            // Set before the reply, so the name is already readable when the waiting side wakes
            // up.
            state->encoder_name.set("x264 test");
            cfg.reply.send("x264 test");
          } else if (pipe == Pipe::Fails) {
            cfg.reply.send("kaputt");
          }
        }
      });
      return true;
    };
  }
  // The mute states sent since the last look. sent() hands its messages over, so a call also
  // discards everything else collected so far; some tests call this just to start from an empty
  // list.
  std::vector<json> mutes() {
    std::vector<json> out;
    // contains() comes first because messages of the "t" kind carry no "cmd", and [] on a
    // non-const json would add the missing key.
    for (auto& j : sent())
      if (j.contains("cmd") && j["cmd"] == "Mute") out.push_back(j);
    return out;
  }
  // `on` refers to the mute, not the camera: true when the video goes off, false when it comes on.
  static json mute(bool on) { return json{{"cmd", "Mute"}, {"kind", "video"}, {"on", on}}; }
};

TEST(CameraPresets, PerQuality) {
  EXPECT_EQ(video_preset(0), (VideoPreset{640, 360, 15, 300'000}));
  EXPECT_EQ(video_preset(1), (VideoPreset{960, 540, 24, 700'000}));
  EXPECT_EQ(video_preset(2), (VideoPreset{1280, 720, 30, 1'500'000}));
  EXPECT_EQ(quality_display_name(0), "Niedrig");
  EXPECT_EQ(quality_display_name(1), "Mittel");
  EXPECT_EQ(quality_display_name(2), "Hoch");
}

// Size and rate of the open come from the preset, but the encoder gets the size the camera handle
// reports, since a camera may deliver another one. Rate and bitrate stay those of level 1: 24 and
// 700'000.
TEST(CameraStart, OpensThePresetAndAsksTheEncoderForTheDeliveredSize) {
  CamRig r;
  r.rt.video_quality = 1;
  r.rt.video_announced = true;
  // The count is compared with its value before the start, so holders that already exist do not
  // matter: one more while the camera runs, the same again after the stop.
  const int holds = threadprio::holder_count();
  start_camera(r.rt, true, true);
  ASSERT_TRUE(r.rt.camera_on) << r.rt.camera_notice;
  ASSERT_EQ(r.opened.size(), 1u);
  EXPECT_EQ(r.opened[0].w, 960u);
  EXPECT_EQ(r.opened[0].h, 540u);
  EXPECT_EQ(r.opened[0].fps, 24u);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0].width, r.rt.camera->width);
  EXPECT_EQ(r.requests[0].height, r.rt.camera->height);
  EXPECT_EQ(r.requests[0].fps, 24u);
  EXPECT_EQ(r.requests[0].bitrate, 700'000u);
  EXPECT_EQ(r.rt.camera_notice, "Kamera: x264 test");
  EXPECT_EQ(r.rt.camera_bitrate, 700'000u);
  EXPECT_EQ(r.rt.campipe, r.pipes[0]);
  EXPECT_EQ(threadprio::holder_count(), holds + 1);
  EXPECT_EQ(r.mutes(), std::vector<json>{CamRig::mute(false)});
  // Again while it runs: nothing.
  start_camera(r.rt, true, true);
  EXPECT_EQ(r.opened.size(), 1u);
  EXPECT_TRUE(r.mutes().empty());
  // Fetched before the stop, so the flag can be checked without going through rt.camera
  // afterwards.
  auto stop = r.rt.camera->stop;
  start_camera(r.rt, false, true);
  EXPECT_TRUE(*stop);
  EXPECT_TRUE(r.pipes[0]->stop);
  EXPECT_FALSE(r.rt.camera_on);
  EXPECT_EQ(threadprio::holder_count(), holds);
  EXPECT_EQ(r.mutes(), std::vector<json>{CamRig::mute(true)});
}

// Three failures, each with and without announced video, each on a fresh rig. All must leave no
// camera, no pipe and no priority holder behind. The notice is a fixed beginning plus the reason
// from the failing part: "keine da" becomes "Keine Kamera: keine da".
TEST(CameraStart, EachFailureWithItsNoticeAndAMuteOnlyOnceAnnounced) {
  struct Case {
    const char* what;
    bool camera_opens;
    Pipe pipe;
    const char* notice;
  };
  const Case cases[] = {
      {"camera", false, Pipe::Answers, "Keine Kamera: keine da"},
      {"encoder", true, Pipe::Fails, "Kein Kodierer: kaputt"},
      {"no answer", true, Pipe::Silent, "Kein Kodierer: encoder did not answer"},
  };
  for (bool announced : {true, false}) {
    for (const auto& c : cases) {
      CamRig r;
      r.camera_opens = c.camera_opens;
      r.pipe = c.pipe;
      // Shortened from 5 s, because this case waits out the whole limit, and does so in both
      // rounds.
      if (c.pipe == Pipe::Silent) r.hooks->campipe_answer_wait = 100ms;
      r.rt.video_announced = announced;
      const int holds = threadprio::holder_count();
      start_camera(r.rt, true, true);
      EXPECT_FALSE(r.rt.camera_on) << c.what;
      EXPECT_FALSE(r.rt.camera) << c.what << ": the camera is released";
      EXPECT_FALSE(r.rt.campipe) << c.what;
      EXPECT_EQ(r.rt.camera_notice, c.notice);
      // A case that started no pipe leaves the list empty, and nothing is checked here.
      for (const auto& p : r.pipes) EXPECT_TRUE(p->stop) << c.what;
      EXPECT_EQ(threadprio::holder_count(), holds) << c.what;
      EXPECT_EQ(r.mutes(), announced ? std::vector<json>{CamRig::mute(true)} : std::vector<json>{}) << c.what;
    }
  }
}

// camera_on stays true while the avatar replaces the camera, since video is still being sent;
// avatar_mode tells the two apart. The avatar has its own bitrate of 400'000, whatever the quality
// level.
TEST(CameraAvatar, SwitchingBothWays) {
  CamRig r;
  r.rt.video_announced = true;
  start_camera(r.rt, true, true);
  ASSERT_TRUE(r.rt.camera_on);
  auto first_pipe = r.rt.campipe;
  r.mutes();
  set_camera_off(r.rt, true);
  EXPECT_TRUE(first_pipe->stop);
  EXPECT_FALSE(r.rt.camera);
  EXPECT_TRUE(r.rt.avatar_mode);
  EXPECT_TRUE(r.rt.camera_on);
  EXPECT_TRUE(r.rt.avatar_encoder);
  EXPECT_EQ(r.rt.camera_bitrate, 400'000u);
  EXPECT_EQ(r.rt.camera_notice, "Avatar statt Kamera");
  EXPECT_EQ(r.mutes(), std::vector<json>{CamRig::mute(false)});
  set_camera_off(r.rt, true);
  EXPECT_TRUE(r.mutes().empty()) << "a second switch to the avatar does nothing";
  // The camera again: the avatar ends first (muted), then the camera starts (not muted).
  start_camera(r.rt, true, true);
  EXPECT_FALSE(r.rt.avatar_mode);
  EXPECT_FALSE(r.rt.avatar_encoder);
  EXPECT_TRUE(r.rt.camera_on);
  EXPECT_EQ(r.mutes(), (std::vector<json>{CamRig::mute(true), CamRig::mute(false)}));
  set_camera_off(r.rt, true);
  const auto gen = r.rt.own_preview_generation;
  // A preview is put in by hand so that finding it empty later proves it was cleared; the clearing
  // also raises the generation by one.
  r.rt.own_preview = {1, 2, 3};
  r.mutes();
  set_camera_off(r.rt, false);
  EXPECT_FALSE(r.rt.camera_on);
  EXPECT_TRUE(r.rt.own_preview.empty());
  EXPECT_EQ(r.rt.own_preview_generation, gen + 1);
  EXPECT_TRUE(r.rt.camera_notice.empty());
  EXPECT_EQ(r.mutes(), std::vector<json>{CamRig::mute(true)});
}

// The camera is stopped before the avatar encoder is tried, so a failure leaves neither running
// and camera_on must not stay set.
TEST(CameraAvatar, FailingAvatarEncoderClearsCameraOnAndSaysSo) {
  for (bool announced : {true, false}) {
    CamRig r;
    r.rt.video_announced = announced;
    // With false as the last argument the start sends no mute state, so the list at the end holds
    // just what the switch sent.
    start_camera(r.rt, true, false);
    ASSERT_TRUE(r.rt.camera_on);
    r.encoder_opens = false;
    set_camera_off(r.rt, true);
    EXPECT_FALSE(r.rt.camera) << "the camera is already stopped";
    EXPECT_FALSE(r.rt.avatar_mode);
    EXPECT_FALSE(r.rt.camera_on);
    EXPECT_EQ(r.rt.camera_notice, "Kein Kodierer: kaputt");
    EXPECT_EQ(r.mutes(), announced ? std::vector<json>{CamRig::mute(true)} : std::vector<json>{});
  }
}

// The first restart succeeds and sends no mute state; the second finds no camera and must send
// exactly one mute. Both log lines carry the reason passed in and the name of level 1, "Mittel".
TEST(CameraRestart, LogsTheTimesAndMutesOnceWhenTheCameraStaysOff) {
  CamRig r;
  r.rt.video_quality = 1;
  r.rt.video_announced = true;
  start_camera(r.rt, true, false);
  restart_camera(r.rt, "level");
  EXPECT_TRUE(r.rt.camera_on);
  EXPECT_EQ(r.logs.count("[camera] reopened (level, Mittel) in 0 ms (close 0 ms): running"), 1);
  EXPECT_TRUE(r.mutes().empty()) << "a camera that came back is not announced again";
  r.camera_opens = false;
  restart_camera(r.rt, "device");
  EXPECT_EQ(r.logs.count("[camera] reopened (device, Mittel) in 0 ms (close 0 ms): FAILED - Keine Kamera: keine da"),
            1);
  EXPECT_EQ(r.mutes(), std::vector<json>{CamRig::mute(true)});
}

}  // namespace

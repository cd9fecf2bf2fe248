// The command line's diagnostics: each runs on the real subsystem, prints its lines
// and returns the exit code. A test that checks something returns 1 after its lines
// when that did not work; the reports go into the configuration folder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace app_core {
struct HostState;
}

namespace cli_tools {

using Args = std::vector<std::string>;

// --monitors: one line per monitor (number, name, size, primary).
int list_monitors();
// --schirmshot [MONITOR] [FILE.png]: a picture of the screen or of one monitor.
int screenshot_test(const Args& args, size_t position);
// --captest: every capture backend on the display; captest.txt.
int capture_test();
// --deltatest: change detection on drawn changes and synthetic frames; deltatest.txt.
int delta_test();
// --h264test: synthetic frames through encoder and decoder at two sizes; h264test.txt.
int h264_test();
// --videotest: the host's video path on the display; videotest.txt.
int video_test();
// --gputest: every graphics path and its state; gputest.txt.
int gpu_test();
// --e2evektor: session-crypto vectors from fixed inputs, the same bytes every run.
int e2e_vectors();
// --audiodev: the input and output devices.
int list_audio_devices();
// --audioloop [SECONDS]: the voice link looped to itself; 1 when nothing came back.
int audio_loop_test(const Args& args, size_t position);
// --autostart [on|off]: switches the user's autostart, then reports its state.
int set_autostart(const Args& args, size_t position);
// --update [--dry]: a newer signed build, installed unless --dry.
int self_update(const Args& args);
// --synctest: one device sync of the signed-in account; 1 when it failed.
int sync_test(std::shared_ptr<app_core::HostState> shared);
// --uitest: the main window with demo data through every page; 1 when a page was not drawn.
int ui_test(std::shared_ptr<app_core::HostState> shared);
// --status: version, configuration folder, the agent's published state, consent mode.
int print_status();

}  // namespace cli_tools

namespace selftest {

// --inputtest ID PASSWORD: the viewer's connect loop, then a fixed input script.
int input_test(std::shared_ptr<app_core::HostState> shared, const std::vector<std::string>& args, size_t position);

}  // namespace selftest

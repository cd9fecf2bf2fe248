// The encoder and decoder on synthetic frames, and the host's video path.
#pragma once

namespace cli_tools {

// --h264test: synthetic frames through encoder and decoder at two sizes; h264test.txt.
int h264_test();
// --videotest: the host's video path on the display; videotest.txt.
int video_test();

}  // namespace cli_tools

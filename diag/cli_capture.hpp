// Capture backends and change detection on the display.
#pragma once

namespace cli_tools {

// --captest: every capture backend on the display; captest.txt.
int capture_test();
// --deltatest: change detection on drawn changes and synthetic frames; deltatest.txt.
int delta_test();

}  // namespace cli_tools

// The sending worker of one file: offers it, streams it in chunks while at most
// 4 MiB are unacknowledged, and waits for the receiver's last acknowledgement.
#pragma once

#include <string>

#include "app/xfer.hpp"

namespace xfer {

// The worker body of one outgoing file.
void send_thread(FileSendJob job);
// Finishes the outgoing row with `text` and tells the peer the file is given up.
void report_failure(const FileSendJob& job, const std::string& text);

}  // namespace xfer

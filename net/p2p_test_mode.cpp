/*
 * Makes the NAT report once and sends the same text first to the file and then to standard output,
 * so a failed write costs neither the printed copy nor the exit code.
 */
#include "net/p2p_test_mode.hpp"

#include <cstdio>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "net/stun_query.hpp"

namespace p2p {

int p2p_test_mode() { return p2p_test_mode(app_settings::config_dir(), kStunWait); }

int p2p_test_mode(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  std::string report = run_nat_report(wait);
  auto path = folder / "p2ptest.txt";
  if (auto st = base::write_file_atomic(path, report); !st)
    std::fprintf(stderr, "p2ptest.txt: %s\n", st.error().text().c_str());
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace p2p

/*
 * Checks which way an offered release takes from the window: left to the service, merely offered,
 * installed directly, or installed with elevated rights. A fake world answers every outside step
 * and records most of them in order, so a case compares both the status text and the exact
 * sequence. The background route may not ask for elevation; the install button may, but only after
 * the rename was denied.
 */
#include "update/window_install.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A world that records what the installation did.
struct World {
  bool service = false, writable = true, idle = true;
  // An empty text lets the step succeed; any other text becomes its error.
  std::string download_error, replace_error, recheck_error, successor_error;
  bool elevated_ok = true;
  std::vector<std::string> events;

  // The callbacks read the fields through `this` when they are called, so the World must outlive
  // the InstallWorld made from it.
  update::InstallWorld make() {
    update::InstallWorld w;
    w.service_installed = [this] { return service; };
    w.program_dir_writable = [this] { return writable; };
    w.idle = [this] { return idle; };
    w.download = [this](const update::ReleaseInfo&) -> Result<fs::path> {
      // Recorded before the error is looked at, so a failed attempt shows up in the events too.
      // replace, successor and elevated do the same.
      events.push_back("download");
      if (!download_error.empty()) return base::fail(download_error);
      return fs::path("/opt/Ondara/ondara-update-0.43.0.exe");
    };
    w.recheck = [this](const update::ReleaseInfo&, const fs::path&) -> Status {
      // A recheck leaves no event; it shows only through its failure, which removes the package
      // before any replace.
      if (!recheck_error.empty()) return base::fail(recheck_error);
      return base::ok();
    };
    w.program = []() -> Result<fs::path> { return fs::path("/opt/Ondara/ondara"); };
    w.replace = [this](const fs::path&, const fs::path&) -> Status {
      events.push_back("replace");
      if (!replace_error.empty()) return base::fail(replace_error);
      return base::ok();
    };
    w.start_successor = [this](const fs::path& p) -> Status {
      events.push_back("successor " + p.string());
      if (!successor_error.empty()) return base::fail(successor_error);
      // Stands for the process ending as part of a successful hand-over. The fake has to return
      // instead, so the caller runs on and a successful install ends with the bare text "Update
      // fehlgeschlagen: " in the tables below.
      events.push_back("exit 0");
      return base::ok();
    };
    w.run_elevated = [this](const fs::path& pkg, const std::vector<std::string>& args) -> Status {
      std::string line = "elevated " + pkg.string();
      for (const auto& a : args) line += " " + a;
      events.push_back(line);
      if (!elevated_ok) return base::fail("pkexec: 126");
      return base::ok();
    };
    w.close_instance = [this] { events.push_back("close instance"); };
    w.sleep = [this](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); };
    w.exit_process = [this](int code) { events.push_back("exit " + std::to_string(code)); };
    w.remove = [this](const fs::path& p) { events.push_back("remove " + p.filename().string()); };
    return w;
  }
};

update::ReleaseInfo release() {
  update::ReleaseInfo r;
  r.version = "0.43.0";
  r.url = "https://x/p";
  return r;
}

const std::string kNeedAdmin =
    "Update 0.43.0 bereit – dafür braucht Windows Administrator-Rechte. Zum Einspielen auf „Update installieren“ "
    "klicken.";
const std::string kService = "Update 0.43.0 spielt der Dienst ein – ohne Admin-Abfrage (dieser Stand: 0.42.60)";
const std::string kOffered = "Update 0.43.0 verfuegbar (dieser Stand: 0.42.60)";

TEST(WindowInstall, FillPlaceholdersAndAccessDenied) {
  // Values left over are ignored, and placeholders left over stay in the text.
  EXPECT_EQ(update::fill_placeholders("a {} b {} c", {"1", "2", "3"}), "a 1 b 2 c");
  // Inserted text is searched again: the first value gives "a x{}y b {}", so the second one lands
  // inside it and the last {} stays.
  EXPECT_EQ(update::fill_placeholders("a {} b {}", {"x{}y", "2"}), "a x2y b {}");
  EXPECT_EQ(update::fill_placeholders("{}", {}), "{}");
  struct Case {
    // Codes 13, 1 and 5 count as denied, as do the German and English wordings. 17 and 16 make
    // sure that "os error 1" is not matched by its first digit alone.
    std::string text;
    bool denied;
  } cases[] = {{"Permission denied (os error 13)", true}, {"Operation not permitted (os error 1)", true},
               {"Zugriff verweigert", true},              {"Access is denied.", true},
               {"x (os error 5)", true},                   {"No space left on device (os error 28)", false},
               {"File exists (os error 17)", false},       {"Resource busy (os error 16)", false}};
  for (const auto& c : cases) EXPECT_EQ(update::is_access_denied(c.text), c.denied) << c.text;
}

TEST(WindowInstall, OfferRoutes) {
  struct Case {
    const char* name;
    bool service, writable, automatic, idle;
    std::string replace_error;
    // The expected return value: true while the release is still waiting to be installed, false
    // once an attempt was made, even a failed one.
    bool pending;
    std::string status;
    std::vector<std::string> events;
  } cases[] = {
      {"service", true, true, true, true, "", true, kService, {}},
      {"protected folder", false, false, true, true, "", true, kNeedAdmin, {}},
      {"automatic off", false, true, false, true, "", true, kOffered, {}},
      {"session running", false, true, true, false, "", true, kOffered, {}},
      {"installs", false, true, true, true, "", false, "Update fehlgeschlagen: ",
       {"download", "replace", "successor /opt/Ondara/ondara", "exit 0"}},
      // The folder turned out to be protected only at the rename: no elevation from the background.
      {"denied without elevation", false, true, true, true, "Permission denied (os error 13)", false,
       "Update fehlgeschlagen: " + kNeedAdmin, {"download", "replace", "remove ondara-update-0.43.0.exe"}},
      // A full disk leaves the package for the clean-up.
      {"other failure", false, true, true, true, "No space left on device (os error 28)", false,
       "Update fehlgeschlagen: No space left on device (os error 28)", {"download", "replace"}},
  };
  for (const auto& c : cases) {
    World w;
    w.service = c.service;
    w.writable = c.writable;
    w.idle = c.idle;
    w.replace_error = c.replace_error;
    update::UpdateState s;
    s.auto_update = c.automatic;
    EXPECT_EQ(update::offer_or_install(s, release(), w.make()), c.pending) << c.name;
    EXPECT_EQ(s.status.get(), c.status) << c.name;
    // An empty list also proves that nothing was downloaded on the routes that only offer.
    EXPECT_EQ(w.events, c.events) << c.name;
  }
}

TEST(WindowInstall, InstallButtonElevatesOnlyOnAccessDenied) {
  // The elevated copy gets the package, the program to replace and the process id of this window
  // as arguments.
  const std::string pid = std::to_string(::getpid());
  // The product name in front is the build's own.
  const std::string protected_text =
      "liegt in einem geschützten Ordner - für das Update werden Administrator-Rechte gebraucht";
  // The running instance is closed before the elevated start. If the prompt is accepted, a 300 ms
  // pause and the exit follow; if it is declined, neither happens and the window stays with an
  // error text.
  struct Case {
    const char* name;
    bool service;
    std::string download_error, recheck_error, replace_error, successor_error;
    bool elevated_ok;
    std::string status;
    std::vector<std::string> events;
  } cases[] = {
      {"service", true, "", "", "", "", true, "Update fehlgeschlagen: " + kService, {}},
      {"refused package", false, "Signatur ungueltig - Update abgebrochen", "", "", "", true,
       "Update fehlgeschlagen: Signatur ungueltig - Update abgebrochen", {"download"}},
      {"package changed after the check", false, "", "Hash stimmt nicht", "", "", true,
       "Update fehlgeschlagen: Hash stimmt nicht", {"download", "remove ondara-update-0.43.0.exe"}},
      {"elevated hand-over", false, "", "", "Zugriff verweigert", "", true, "Update fehlgeschlagen: ",
       {"download", "replace", "close instance",
        "elevated /opt/Ondara/ondara-update-0.43.0.exe --apply-update /opt/Ondara/ondara-update-0.43.0.exe "
        "/opt/Ondara/ondara " + pid,
        "sleep 300", "exit 0"}},
      {"prompt declined", false, "", "", "Access is denied.", "", false, protected_text,
       {"download", "replace", "close instance",
        "elevated /opt/Ondara/ondara-update-0.43.0.exe --apply-update /opt/Ondara/ondara-update-0.43.0.exe "
        "/opt/Ondara/ondara " + pid}},
      // The file is new but the new program did not start: this one stays and says so.
      {"successor did not start", false, "", "", "", "", true,
       "Update fehlgeschlagen: /opt/Ondara/ondara: Exec format error (os error 8)",
       {"download", "replace", "successor /opt/Ondara/ondara"}},
  };
  for (auto& c : cases) {
    World w;
    w.service = c.service;
    // From the background this would stop at the hint about administrator rights. The button tries
    // the replace anyway and elevates only when that is denied.
    w.writable = false;  // the button works in a protected folder too
    w.download_error = c.download_error;
    w.recheck_error = c.recheck_error;
    w.replace_error = c.replace_error;
    w.elevated_ok = c.elevated_ok;
    if (std::string(c.name) == "successor did not start")
      w.successor_error = "/opt/Ondara/ondara: Exec format error (os error 8)";
    update::UpdateState s;
    update::install_thread(release(), s, w.make());
    if (c.status == protected_text) {
      // Only start and end are compared, because the product name stands between them.
      EXPECT_TRUE(s.status.get().starts_with("Update fehlgeschlagen: ")) << s.status.get();
      EXPECT_TRUE(s.status.get().ends_with(protected_text)) << s.status.get();
    } else {
      EXPECT_EQ(s.status.get(), c.status) << c.name;
    }
    EXPECT_EQ(w.events, c.events) << c.name;
  }
}

}  // namespace

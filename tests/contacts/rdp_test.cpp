// The RDP hand-off: the .rdp file, the credential, the client's argument vector and the clean-up.
// Records are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "contacts/partners/rdp.hpp"
#include "tests/contacts/partners_env.hpp"

namespace {

namespace fs = std::filesystem;
using rdp::RdpJob;

// Checks how an RdpJob is handed to a remote-desktop client, from text functions up to a started
// process. The first tests compare generated lines, bytes, host checks and labels. The next ones
// call open_session with a Recorder in place of the credential store, launcher, sleep and deferred
// call, so single steps can fail and the clean-up runs when the test asks for it. The last one
// keeps the default store and launcher and lets a script play the client, showing what really
// crosses the process boundary.
std::vector<std::string> lines_of(const RdpJob& j) { return rdp::rdp_lines(j); }

// These lines stand in each file between the address and user lines and the session and gateway
// lines. Whole vectors are compared, so their order counts too.
const std::vector<std::string> kFixed = {"prompt for credentials:i:0", "promptcredentialonce:i:1",
                                         "authentication level:i:2",   "screen mode id:i:2",
                                         "use multimon:i:0",           "session bpp:i:32",
                                         "smart sizing:i:1",           "dynamic resolution:i:1",
                                         "redirectclipboard:i:1",      "autoreconnection enabled:i:1"};

std::vector<std::string> expected(std::vector<std::string> head, std::vector<std::string> tail) {
  head.insert(head.end(), kFixed.begin(), kFixed.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(RdpFile, LinesBytesAndAddresses) {
  // The host is trimmed, and port 3390 is appended because it differs from the RDP default.
  RdpJob gw{.host = " pc1.lab ", .username = "vada", .domain = "LAB", .gateway = "gw.lab", .port = 3390, .console = true};
  EXPECT_EQ(lines_of(gw), expected({"full address:s:pc1.lab:3390", "username:s:LAB\\vada"},
                                   {"administrative session:i:1", "gatewayhostname:s:gw.lab", "gatewayusagemethod:i:1",
                                    "gatewaycredentialssource:i:4", "gatewayprofileusagemethod:i:1"}));
  // The default port 3389 is left out, and so is 0. Without a user name there is no username line
  // at all.
  RdpJob plain{.host = "[fe80::1]", .port = 3389};
  EXPECT_EQ(lines_of(plain), expected({"full address:s:[fe80::1]"}, {"gatewayusagemethod:i:0"}));
  plain.port = 0;
  EXPECT_EQ(lines_of(plain)[0], "full address:s:[fe80::1]");
  plain.port = 3390;
  // The brackets of the IPv6 literal keep the port apart from the address.
  EXPECT_EQ(lines_of(plain)[0], "full address:s:[fe80::1]:3390");

  std::string bytes = rdp::rdp_file_bytes(RdpJob{.host = "ä"});
  ASSERT_GE(bytes.size(), 4u);
  // The byte-order mark of little-endian UTF-16.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.substr(2, 6), std::string("f\0u\0l\0", 6));
  // Skips the 2-byte mark and the 14 units of "full address:s", landing on the second colon.
  EXPECT_EQ(bytes.substr(2 + 2 * 14, 6), std::string(":\0\xE4\0\r\0", 6)) << "ä as one UTF-16 unit, then CR";
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
  // U+1F600 needs a surrogate pair, D83D DE00, with the low byte of each unit first.
  EXPECT_EQ(rdp::utf16le("a\U0001F600"), (base::Bytes{'a', 0, 0x3D, 0xD8, 0x00, 0xDE}));
}

TEST(RdpFile, ControlCharactersNeverStartALine) {
  // The literal is split after \x7f because A and B are hex digits and would otherwise extend the
  // escape.
  RdpJob j{.host = "pc", .username = "va\r\nda", .domain = "L\x7f" "AB", .gateway = "gw\nfull address:s:evil\x1b"};
  for (const auto& l : lines_of(j)) {
    EXPECT_EQ(l.find_first_of("\r\n\x1b\x7f"), std::string::npos) << l;
  }
  // The tab at the start and the control character at the end are trimmed away. U+0085, two bytes
  // in UTF-8, becomes a single space.
  EXPECT_EQ(rdp::clean_field("\t a\xc2\x85" "b\x01 "), "a b");
  // CR and LF each turn into a space of their own, hence two blanks in the name.
  EXPECT_EQ(lines_of(j)[1], "username:s:L AB\\va  da");
  // With a gateway and no console session, the file ends in four gateway lines, the host name
  // first. The injected text stays inside that value.
  EXPECT_EQ(lines_of(j).end()[-4], "gatewayhostname:s:gw full address:s:evil");
}

TEST(RdpFile, HostsUserNamesAndLabels) {
  // Blanks and line ends around the name are trimmed before the check, so "pc\n" passes while
  // "p\nc" does not. Brackets are accepted only around an IPv6 literal.
  const std::pair<const char*, bool> hosts[] = {
      {"pc-1.lab", true},   {"my_pc", true},      {"10.0.0.1", true},        {"  pc  ", true},
      {"[::1]", true},      {"[fe80::1]", true},  {"[:]", false},            {"-pc", false},
      {"pc.", false},       {"p c", false},       {"p/c", false},            {"[pc]", false},
      {"[::1", false},      {"", false},          {"   ", false},            {"pc\n", true},
      {"p\nc", false},      {"pcä", false},
  };
  for (auto [h, ok] : hosts) EXPECT_EQ(rdp::is_valid_host(h), ok) << h;
  EXPECT_TRUE(rdp::is_valid_host(std::string(255, 'a')));
  EXPECT_FALSE(rdp::is_valid_host(std::string(256, 'a')));

  // A name that already carries a domain, with a backslash or an @, ignores the separate field. An
  // empty name stays empty even when a domain is given.
  const std::tuple<const char*, const char*, const char*> users[] = {
      {"vada", "LAB", "LAB\\vada"}, {"OTHER\\vada", "LAB", "OTHER\\vada"}, {"vada@lab.de", "LAB", "vada@lab.de"},
      {" vada ", "", "vada"},       {"", "LAB", ""},
  };
  for (auto [u, d, want] : users) EXPECT_EQ(rdp::user_name({.username = u, .domain = d}), want) << u << "/" << d;

  // Replacement works by character: the two bytes of ü give one underscore, then the space and
  // each bracket give one more.
  EXPECT_EQ(rdp::file_label({.name = "Büro (1)", .host = "h"}), "B_ro__1_");
  EXPECT_EQ(rdp::file_label({.name = "  ", .host = "pc.lab"}), "pc.lab");
  // Labels are cut at 50 characters.
  EXPECT_EQ(rdp::file_label({.name = std::string(60, 'x'), .host = "h"}), std::string(50, 'x'));
}

// Captures what open_session passes to each hook. The hooks hold a pointer to this object, so it
// must outlive the Handoff and any deferred clean-up taken from it.
struct Recorder {
  std::vector<std::tuple<std::string, std::string, base::Bytes>> written;
  std::vector<std::string> removed;
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> inputs;
  std::vector<std::function<void()>> later;
  std::vector<std::chrono::seconds> slept;
  // Read when a hook runs, not when handoff() builds it.
  bool store_fails = false, launch_fails = false;

  rdp::Handoff handoff(const fs::path& tmp) {
    rdp::Handoff h;
    h.credentials.write = [this](const std::string& t, const std::string& u, base::ByteView b) -> Status {
      if (store_fails) return base::fail("store refused");
      // Copies the bytes, since the view need not stay valid after the call.
      written.emplace_back(t, u, base::Bytes(b.begin(), b.end()));
      return base::ok();
    };
    h.credentials.remove = [this](const std::string& t) { removed.push_back(t); };
    h.launch = [this](const std::vector<std::string>& argv, std::string_view in) -> Status {
      // Fails before recording, so after a refused launch argvs is still empty.
      if (launch_fails) return base::fail("No such file or directory");
      argvs.push_back(argv);
      inputs.emplace_back(in);
      return base::ok();
    };
    h.sleep = [this](std::chrono::seconds s) { slept.push_back(s); };
    // Only queued, which lets a test look at the file before the clean-up removes it.
    h.run_later = [this](std::function<void()> f) { later.push_back(std::move(f)); };
    h.temp_dir = tmp;
    return h;
  }
};

// The process ID is part of the name; open_session runs in this same process, so the two agree.
std::string file_name(const char* label) {
  return std::string("brenvik-remote-") + label + "-" + std::to_string(::getpid()) + ".rdp";
}

TEST(RdpHandoff, StoresTheCredentialStartsTheClientAndCleansUp) {
  testsupport::PartnersEnv env;
  testsupport::TempDir tmp{"od-rdp"};
  Recorder r;
  // A planted link of the file's name is replaced, never followed.
  fs::path path = tmp.path / file_name("Server");
  ASSERT_TRUE(base::write_file_atomic(tmp.path / "victim", "keep"));
  // Writing through the link would put the .rdp text into the victim file, whose content is
  // checked below.
  fs::create_symlink(tmp.path / "victim", path);

  const std::string pw = "pä\U0001F600";
  RdpJob job{.name = "Server", .host = "[fe80::1]", .username = "vada", .domain = "LAB", .password = pw,
             .port = 3390, .console = true};
  ASSERT_TRUE(rdp::open_session(job, r.handoff(tmp.path)));
  EXPECT_EQ(base::read_file(tmp.path / "victim").value_or(""), "keep");
  struct stat st {};
  // lstat, because stat would follow a link and hide that one was still there.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = base::read_file(path).value_or("");
  EXPECT_EQ(bytes, rdp::rdp_file_bytes(job));

  ASSERT_EQ(r.written.size(), 1u);
  // The credential's target is the host with its brackets but without the port.
  EXPECT_EQ(std::get<0>(r.written[0]), "TERMSRV/[fe80::1]");
  EXPECT_EQ(std::get<1>(r.written[0]), "LAB\\vada");
  EXPECT_EQ(std::get<2>(r.written[0]), rdp::utf16le(pw));
  // One unit each for p and ä and two for the emoji make 4 units, or 8 bytes.
  EXPECT_EQ(std::get<2>(r.written[0]).size(), 8u);
  ASSERT_EQ(r.argvs.size(), 1u);
  // The console flag adds /admin. The password is not among the arguments, which other processes
  // on the machine can usually read; /from-stdin announces it on standard input instead.
  EXPECT_EQ(r.argvs[0], (std::vector<std::string>{"xfreerdp", path.string(), "/cert:tofu", "/admin", "/from-stdin"}));
  EXPECT_EQ(r.inputs[0], pw + "\n");
  std::string log = base::read_file(env.config / "capture.log").value_or("");
  EXPECT_NE(log.find("rdp: mstsc started for [fe80::1] (console true, password handed over)"), std::string::npos) << log;
  EXPECT_EQ(log.find(pw), std::string::npos);
  // The file is UTF-16, so the password has to be searched for in that encoding.
  EXPECT_EQ(bytes.find(base::as_text(rdp::utf16le(pw))), std::string::npos);

  ASSERT_EQ(r.later.size(), 1u);
  // The file must outlast open_session, because the client may not have read it yet.
  EXPECT_TRUE(fs::exists(path));
  // Runs the clean-up by hand; its delay goes to the recorder, so the test does not wait.
  r.later[0]();
  EXPECT_EQ(r.slept, (std::vector<std::chrono::seconds>{rdp::kCleanupDelay}));
  EXPECT_EQ(r.removed, (std::vector<std::string>{"TERMSRV/[fe80::1]"}));
  EXPECT_FALSE(fs::exists(path));
}

TEST(RdpHandoff, WithoutAUserNameOrAStoreTheClientAsks) {
  testsupport::PartnersEnv env;
  testsupport::TempDir tmp{"od-rdp"};
  // Two ways to end up without a credential: with no user name the store is not even asked, with
  // one it refuses. Either way the session starts, without /from-stdin and with empty input.
  for (bool store_fails : {false, true}) {
    Recorder r;
    r.store_fails = store_fails;
    RdpJob job{.host = "pc", .username = store_fails ? "vada" : "", .password = "secret"};
    ASSERT_TRUE(rdp::open_session(job, r.handoff(tmp.path)));
    EXPECT_TRUE(r.written.empty());
    ASSERT_EQ(r.argvs.size(), 1u);
    EXPECT_EQ(r.argvs[0], (std::vector<std::string>{"xfreerdp", (tmp.path / file_name("pc")).string(), "/cert:tofu"}));
    EXPECT_EQ(r.inputs[0], "");
    ASSERT_EQ(r.later.size(), 1u);
    r.later[0]();
    EXPECT_TRUE(r.removed.empty()) << "nothing stored, nothing to delete";
  }
  // Both rounds log to the same file, so it is read once after the loop.
  std::string log = base::read_file(env.config / "capture.log").value_or("");
  EXPECT_NE(log.find("rdp: mstsc started for pc (console false, password asked by mstsc)"), std::string::npos) << log;
  EXPECT_NE(log.find("rdp: credential not stored (store refused), mstsc will ask"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST(RdpHandoff, ErrorsStopAtTheirStep) {
  testsupport::PartnersEnv env;
  testsupport::TempDir tmp{"od-rdp"};
  Recorder r;
  auto bad = rdp::open_session({.host = "-pc", .username = "u", .password = "p"}, r.handoff(tmp.path));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Ungültiger Computername");
  i18n::set_language(i18n::kEnglish);
  bad = rdp::open_session({.host = "p c"}, r.handoff(tmp.path));
  // The language is shared by the whole process, so it is set back before an assertion can leave
  // the test.
  i18n::set_language(i18n::kGerman);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid computer name");
  // Both refused hosts stopped before anything was written.
  EXPECT_TRUE(fs::is_empty(tmp.path));

  // The folder is not created on demand, so writing the file fails.
  auto unwritable = rdp::open_session({.host = "pc", .username = "u", .password = "p"}, r.handoff(tmp.path / "missing"));
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().text().starts_with("RDP-Datei: ")) << unwritable.error().text();

  r.launch_fails = true;
  auto unstarted = rdp::open_session({.host = "pc", .username = "u", .password = "p"}, r.handoff(tmp.path));
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().text(), "mstsc: No such file or directory");
  // Two jobs with a password got past the host check, but the one whose file could not be written
  // never reached the store.
  EXPECT_EQ(r.written.size(), 1u);
  EXPECT_TRUE(r.removed.empty());
  // The clean-up is queued only after a successful start.
  EXPECT_TRUE(r.later.empty());
  EXPECT_TRUE(fs::exists(tmp.path / file_name("pc")));
  EXPECT_TRUE(r.argvs.empty());
}

// The real launcher and credential store with a recording stand-in client first in PATH.
TEST(RdpHandoff, TheClientGetsItsArgumentsAndThePasswordOnStandardInput) {
  testsupport::PartnersEnv env;
  testsupport::EnvGuard more{"PATH", "XDG_RUNTIME_DIR", "OD_RDP_RECORD"};
  testsupport::TempDir tmp{"od-rdp"};
  fs::path bin = tmp.path / "bin", run = tmp.path / "run", rec = tmp.path / "rec";
  fs::create_directories(bin);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  // The script renames its argument list last, so once the .args file shows up, the input and
  // session records are complete. The sixth field of /proc/PID/stat is the session ID.
  ASSERT_TRUE(base::write_file_atomic(bin / "xfreerdp",
                                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OD_RDP_RECORD.a\"\n"
                                      "cat > \"$OD_RDP_RECORD.i\"\n"
                                      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo \"$sid $$\" > \"$OD_RDP_RECORD.s\"\n"
                                      "mv \"$OD_RDP_RECORD.a\" \"$OD_RDP_RECORD.args\"\n"));
  fs::permissions(bin / "xfreerdp", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  setenv("OD_RDP_RECORD", rec.c_str(), 1);

  std::vector<std::function<void()>> later;
  // Credentials and launch are left unset, which keeps the real ones in use.
  rdp::Handoff how;
  how.temp_dir = tmp.path;
  how.sleep = [](std::chrono::seconds) {};
  how.run_later = [&](std::function<void()> f) { later.push_back(std::move(f)); };
  RdpJob job{.name = "Lab PC", .host = "pc.lab", .username = "vada", .password = "Geheim 1"};
  ASSERT_TRUE(rdp::open_session(job, how));
  fs::path args = rec.string() + ".args";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(args) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(args)) << "the stand-in client never ran";
  fs::path file = tmp.path / file_name("Lab_PC");
  EXPECT_EQ(base::read_file(args).value_or(""), file.string() + "\n/cert:tofu\n/from-stdin\n");
  EXPECT_EQ(base::read_file(rec.string() + ".i").value_or(""), "Geheim 1\n") << "the password alone, no domain line";
  std::string sid = base::read_file(rec.string() + ".s").value_or("");
  auto space = sid.find(' ');
  ASSERT_NE(space, std::string::npos) << sid;
  // A process that leads its own session has a session ID equal to its process ID. The second part
  // still carries the line end from echo, so one is added to the first.
  EXPECT_EQ(sid.substr(0, space) + "\n", sid.substr(space + 1)) << "a session of its own, no terminal to ask on";

  auto cred = rdp::read_session_credential("TERMSRV/pc.lab");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->user, "vada");
  EXPECT_EQ(cred->blob, rdp::utf16le("Geheim 1"));
  for (const auto& e : fs::directory_iterator(run / "ondara-credentials")) {
    std::string raw = base::read_file(e.path()).value_or("");
    // What lies on disk must not contain the password in the encoding the store was given.
    EXPECT_EQ(raw.find(base::as_text(rdp::utf16le("Geheim 1"))), std::string::npos);
  }
  EXPECT_EQ(fs::status(run / "ondara-credentials").permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_EQ(later.size(), 1u);
  later[0]();
  EXPECT_FALSE(rdp::read_session_credential("TERMSRV/pc.lab"));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace

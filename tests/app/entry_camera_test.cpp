// --kameraliste and --camtest, run as the program itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/files.hpp"
#include "media/codec/image_codec.hpp"
#include "tests/app/test_env.hpp"
#include "tests/support/slurp.hpp"

namespace {

// The result of one run; code stays -1 when the program did not exit by itself, for example after
// a signal.
struct Ran {
  int code = -1;
  std::string out, err;
};

using testsupport::slurp;

// Runs the built program through the shell in a temporary folder that serves as its home and
// working directory, so relative picture paths in the report can be found again below
// cfg.dir.path.
class CameraCommands : public ::testing::Test {
 protected:
  apptest::ConfigFolder cfg;

  Ran run(const std::string& env, const std::string& args) {
    auto out = cfg.dir.path / "out.txt", err = cfg.dir.path / "err.txt";
    // env is pasted in unquoted so that the shell reads it as assignments for this one command; an
    // empty string is fine too. The paths stand in single quotes and so must not contain one
    // themselves.
    std::string cmd = "cd '" + cfg.dir.path.string() + "' && HOME='" + cfg.dir.path.string() + "' " + env + " '" +
                      ONDARA_BUILD_DIR "/ondara' " + args + " >'" + out.string() + "' 2>'" + err.string() +
                      "' </dev/null";
    int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
  }

  // Size of a PNG the program wrote, checked by decoding it.
  std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::filesystem::path& p) {
    std::string bytes = slurp(p);
    auto pic = imagecodec::decode_rgba(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 8192,
                                       8192);
    // Both conditions must hold, otherwise the result is nullopt, which compares unequal to any
    // expected size.
    if (!pic || !imagecodec::is_png(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
      return std::nullopt;
    return std::pair{pic->width, pic->height};
  }
};

TEST_F(CameraCommands, ListShowsTheSyntheticCameraOnce) {
  Ran r = run("VN_TESTCAM=1", "--kameraliste");
  EXPECT_EQ(r.code, 0);
  size_t at = r.out.find("Ondara Testkamera\ttestcam:0\n");
  EXPECT_NE(at, std::string::npos) << r.out;
  // Searching from one character past the first hit keeps that hit from being found again.
  EXPECT_EQ(r.out.find("Ondara Testkamera", at + 1), std::string::npos);
  r = run("VN_TESTCAM=0", "--kameraliste");
  EXPECT_EQ(r.out.find("Testkamera"), std::string::npos);
}

TEST_F(CameraCommands, CamTestWithoutACamera) {
  // This machine has no camera of its own; without the switch nothing is found.
  if (!std::filesystem::exists("/dev/video0")) {
    Ran r = run("", "--camtest");
    EXPECT_EQ(r.out, "keine Kamera gefunden\n");
  }
  // The argument selects a camera by name. The synthetic one is present here but is called Ondara
  // Testkamera, so Sony matches nothing and the answer is the same as with no camera.
  Ran r = run("VN_TESTCAM=1", "--camtest Sony");
  EXPECT_EQ(r.out, "keine Kamera gefunden\n");
}

TEST_F(CameraCommands, CamTestReportsAndWritesItsPictures) {
  struct Case {
    std::string args;
    bool scaled;
  };
  // Without a size the picture goes to the working directory and nothing is scaled; with 800x450
  // and a folder name a second, scaled picture is expected in that folder.
  const Case cases[] = {{"--camtest Testkamera", false}, {"--camtest Testkamera 800x450 30 out", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::create_directories(cfg.dir.path / "out");
    Ran r = run("VN_TESTCAM=1", c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The report's lines, in order.
    const char* order[] = {"Kamera: Ondara Testkamera\n", "Wunsch: ", "--- what the camera offers by itself ---\n",
                           "  [ 0] NV12 640x360 @30.0 fps, stride 640\n", "Requested size accepted",
                           "bestes natives NV12: ", "natives Format gesetzt\n", "JETZT eingestellt: NV12 ",
                           "Quelle ", "--- Puffer (Runde ", "  GetCurrentLength ", "  IMF2DBuffer: pitch ",
                           "  Weg im Code: 2D-Pfad (nv12_packen)\n", "  bild_holen ok, ", "  Mittelwerte: Y ",
                           "  "};
    size_t pos = 0;
    for (const char* line : order) {
      size_t at = r.out.find(line, pos);
      ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
      // The next search starts behind the start of this hit, which enforces the order while
      // allowing other text between the entries.
      pos = at + 1;
    }
    std::smatch m;
    std::string out = r.out;
    // The matches point into out, so out has to stay alive and unchanged while m is read.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("ECHTE Groesse (\\d+)x(\\d+)")));
    std::pair<uint32_t, uint32_t> real{std::stoul(m[1]), std::stoul(m[2])};
    auto folder = c.scaled ? cfg.dir.path / "out" : cfg.dir.path;
    std::string prefix = c.scaled ? "out/" : "./";
    EXPECT_NE(out.find("  " + prefix + "cam-roh.png geschrieben (" + std::to_string(real.first) + "x" +
                       std::to_string(real.second) + ")"),
              std::string::npos)
        << out;
    // The report and the decoded file must agree on the size, so a correct text over a wrong
    // picture fails.
    EXPECT_EQ(png_size(folder / "cam-roh.png"), real);
    if (c.scaled) {
      // The camera's real size has to differ from the wish; otherwise the 800x450 picture below
      // would not prove that any scaling took place.
      EXPECT_NE(real, (std::pair<uint32_t, uint32_t>{800, 450}));
      EXPECT_NE(out.find("  out/cam-fertig.png geschrieben (800x450)"), std::string::npos) << out;
      EXPECT_EQ(png_size(folder / "cam-fertig.png"), (std::pair<uint32_t, uint32_t>{800, 450}));
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder / "cam-fertig.png"));
    }
  }
}

}  // namespace

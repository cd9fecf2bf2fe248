// The built-in person models against the networks' own runtime: the same pictures
// go through MediaPipe's WebAssembly selfie-segmentation solution (from the npm
// package the models are converted from) in headless Chromium and through our
// loader and inference; the masks must agree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "media/codec/image_codec.hpp"
#include "tests/media_bgeffect/person_photos.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bgeffect::net::ModelKind;

constexpr const char* kChromium = "/usr/bin/chromium";

const fs::path kPackage = fs::path(ONDARA_SOURCE_DIR) / ".deps/npm/node_modules/@mediapipe/selfie_segmentation";

// Runs every picture through the solution, model by model, and posts each mask's
// alpha channel (the mask, 0..255) as raw bytes to /report/<model>/<picture>.
constexpr const char* kPage = R"html(<!doctype html><html><body>
<script src="pkg/selfie_segmentation.js"></script><script>
function report(what, body) { return fetch('/report/' + what, {method: 'POST', body: body}); }
async function run() {
  for (const [model, count] of [[0, GENERAL], [1, LANDSCAPE]]) {
    const seg = new SelfieSegmentation({locateFile: f => 'pkg/' + f});
    seg.setOptions({modelSelection: model, selfieMode: false});
    let done;
    seg.onResults(r => {
      const m = r.segmentationMask, c = document.createElement('canvas');
      c.width = m.width; c.height = m.height;
      const x = c.getContext('2d');
      x.drawImage(m, 0, 0);
      const d = x.getImageData(0, 0, c.width, c.height).data, a = new Uint8Array(c.width * c.height);
      for (let i = 0; i < a.length; i++) a[i] = d[4 * i + 3];
      done(a);
    });
    for (let i = 0; i < count; i++) {
      const img = new Image();
      img.src = 'pic/' + model + '/' + i + '.png';
      await img.decode();
      const result = new Promise(r => done = r);
      await seg.send({image: img});
      await report(model + '/' + i, await result);
    }
    await seg.close();
  }
  await report('done', '');
}
run().catch(e => report('error', String(e && e.stack || e)));
</script></body></html>)html";

std::string content_type(const fs::path& p) {
  static const std::map<std::string, std::string> types{
      {".js", "text/javascript"}, {".wasm", "application/wasm"}, {".png", "image/png"}, {".html", "text/html"}};
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

TEST(PersonModelReference, MasksAgreeWithTheNetworksOwnRuntime) {
  ASSERT_TRUE(fs::exists(kChromium)) << "Debian's chromium package is not installed (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(kPackage / "selfie_segmentation.js")) << kPackage << " is missing: run scripts/install-deps.sh";
  using bgtest::Shot;
  // Person pictures: both photographs, and one of them mirrored on a grey canvas, the person
  // smaller and off centre; and a cup and a cat, which the networks take for a person too.
  const std::vector<Shot> shots[2] = {
      {{"astronaut", 0, 0, 512, 512}, {"camera", 0, 0, 512, 512}, {"astronaut", 0, 0, 1024, 1024},
       {"coffee", 100, 0, 400, 400}, {"chelsea", 75, 0, 300, 300}},
      {{"astronaut", 0, 0, 512, 288}, {"camera", 0, 48, 512, 288}, {"camera", 0, 0, 910, 512}}};
  bgeffect::net::Model models[2] = {bgtest::builtin(ModelKind::General), bgtest::builtin(ModelKind::Landscape)};
  ASSERT_FALSE(HasFailure());

  // Pictures at exactly the model's input size, so that neither side scales them.
  std::map<std::string, std::vector<uint8_t>> files;  // "model/index" -> PNG
  std::map<std::string, bgtest::Rgb> pictures;
  for (int k = 0; k < 2; ++k)
    for (size_t i = 0; i < shots[k].size(); ++i) {
      const Shot& s = shots[k][i];
      bgtest::Rgb src = bgtest::photo(s.photo);
      ASSERT_FALSE(src.px.empty());
      // A rectangle beyond the photograph puts it mirrored on a grey canvas, at the bottom right.
      if (s.w > src.w || s.h > src.h) {
        bgtest::Rgb wide{s.w, s.h, std::vector<uint8_t>(size_t(s.w) * s.h * 3, 128)};
        uint32_t ox = s.w - src.w, oy = s.h - src.h;
        for (uint32_t y = 0; y < src.h; ++y)
          for (uint32_t x = 0; x < src.w; ++x)
            for (int c = 0; c < 3; ++c)
              wide.px[(size_t(y + oy) * s.w + (ox + src.w - 1 - x)) * 3 + c] = src.px[(size_t(y) * src.w + x) * 3 + c];
        src = std::move(wide);
      }
      auto& m = models[k];
      auto pic = bgtest::crop_scale(src, s.x, s.y, s.w, s.h, m.input_width, m.input_height);
      auto png = imagecodec::encode_png_rgb(pic.px, pic.w, pic.h);
      ASSERT_TRUE(png);
      std::string key = std::to_string(k) + "/" + std::to_string(i);
      files[key] = std::move(*png);
      pictures[key] = std::move(pic);
    }

  std::string page = kPage;
  page.replace(page.find("GENERAL"), 7, std::to_string(shots[0].size()));
  page.replace(page.find("LANDSCAPE"), 9, std::to_string(shots[1].size()));
  testsupport::ScriptedHttp http([&](const testsupport::SeenRequest& r) {
    testsupport::ScriptedAnswer a;
    std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "POST") return a;
    if (path == "/page.html") {
      a.body = page, a.content_type = "text/html";
    } else if (path.starts_with("/pic/") && path.ends_with(".png") && files.count(path.substr(5, path.size() - 9))) {
      const auto& f = files.at(path.substr(5, path.size() - 9));
      a.body.assign(f.begin(), f.end()), a.content_type = "image/png";
    } else if (path.starts_with("/pkg/") && path.find("..") == std::string::npos) {
      auto bytes = bgtest::read_bytes(kPackage / path.substr(5));
      if (!bytes) return testsupport::ScriptedAnswer{404, "", false, "text/plain"};
      a.body.assign(bytes->begin(), bytes->end()), a.content_type = content_type(path);
    } else {
      a.status = 404;
    }
    return a;
  });

  testsupport::TempDir dir("od-selfie-ref");
  // The browser's temporary folders too: it leaves the folder of its instance socket behind.
  fs::create_directories(dir.path / "tmp");
  std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/page.html";
  pid_t browser = testsupport::exec_child(
      {kChromium, "--headless=new", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
       "--disable-dev-shm-usage", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
       "--user-data-dir=" + (dir.path / "profile").string(), url},
      {"HOME=" + dir.path.string(), "TMPDIR=" + (dir.path / "tmp").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
      (dir.path / "browser.log").string(),
      (dir.path / "browser.log").string());
  std::map<std::string, std::string> masks;
  std::string error;
  bool done = false;
  for (auto end = std::chrono::steady_clock::now() + 150s; !done && error.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    for (const auto& r : http.requests()) {
      if (r.method != "POST" || !r.target.starts_with("/report/")) continue;
      std::string what = r.target.substr(8);
      if (what == "done") done = true;
      else if (what == "error") error = r.body;
      else masks[what] = r.body;
    }
  }
  testsupport::end_child(browser, 2s);
  // Its crash handler is left to the init process, out of reach of the group.
  testsupport::end_processes_in(dir.path);
  ASSERT_TRUE(error.empty()) << "the page failed: " << error;
  ASSERT_TRUE(done) << "the page did not finish; browser log in " << (dir.path / "browser.log").string();

  for (int k = 0; k < 2; ++k)
    for (size_t i = 0; i < shots[k].size(); ++i) {
      std::string key = std::to_string(k) + "/" + std::to_string(i);
      SCOPED_TRACE(key + " " + shots[k][i].photo);
      auto ours = bgtest::person_mask(models[k], pictures[key]);
      const std::string& theirs = masks[key];
      ASSERT_EQ(theirs.size(), ours.size());
      std::vector<float> ref(theirs.size());
      for (size_t j = 0; j < ref.size(); ++j) ref[j] = float(uint8_t(theirs[j])) / 255.0f;
      double agreement = bgtest::iou(ours, ref);
      EXPECT_GE(agreement, 0.97);
      EXPECT_GT(bgtest::coverage(ref), 0.05);  // a person was found at all
      std::printf("%s %s: IoU %.4f, coverage %.3f (ours) %.3f (runtime)\n", key.c_str(), shots[k][i].photo.c_str(),
                  agreement, bgtest::coverage(ours), bgtest::coverage(ref));
    }
}

}  // namespace

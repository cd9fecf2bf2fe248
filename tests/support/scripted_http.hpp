// A small scripted HTTP server on 127.0.0.1 for answers a real relay never gives
// (odd statuses, huge or empty bodies, no answer at all). It records every
// request it gets. Plain HTTP: clients need VN_ALLOW_INSECURE_RELAY=1;
// scripted_https.hpp puts TLS under the same server.
// Link ondara_test_http; Beast stays in its .cpp, out of every suite that uses it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  bool hang = false;  // read the request, then never answer
  std::string content_type = "application/json";
};

// A certificate chain and key in PEM files: the server speaks TLS with them.
struct TlsFiles {
  std::filesystem::path cert, key;
};

class ScriptedHttp {
 public:
  using Script = std::function<ScriptedAnswer(const SeenRequest&)>;

  explicit ScriptedHttp(Script script, std::optional<TlsFiles> tls = std::nullopt);
  ~ScriptedHttp();
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  // A ws:// relay address whose HTTP base is this server's "/vn".
  std::string relay_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/vn/ws"; }
  unsigned short port() const;
  std::vector<SeenRequest> requests() const;
  void set_script(Script s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

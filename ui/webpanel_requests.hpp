// Requests from the embedded web page: each text the page posts is parsed and
// checked into a WebRequest (page texts are outside input; anything that does not
// pass is dropped without a word), then carried out by the main window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contacts/partners/rdp.hpp"

namespace app_core {
class App;
}

namespace app_web {

class WebPanel;

struct Connect {
  std::string id, password, ticket;
  bool operator==(const Connect&) const = default;
};
struct TeamViewer {
  std::string id;
  bool operator==(const TeamViewer&) const = default;
};
struct Rdp {
  rdp::RdpJob job;
  bool operator==(const Rdp& o) const {
    const auto& a = job;
    const auto& b = o.job;
    return a.name == b.name && a.host == b.host && a.username == b.username && a.domain == b.domain &&
           a.gateway == b.gateway && a.password == b.password && a.port == b.port && a.console == b.console;
  }
};
struct Meetings {
  bool operator==(const Meetings&) const = default;
};
struct Open {
  std::string url;
  bool operator==(const Open&) const = default;
};
struct SignedOut {
  bool operator==(const SignedOut&) const = default;
};
using WebRequest = std::variant<Connect, TeamViewer, Rdp, Meetings, Open, SignedOut>;

std::optional<WebRequest> parse_request(std::string_view text);
// The panel's waiting texts that parse, in order of arrival.
std::vector<WebRequest> take_requests(WebPanel& panel);
void carry_out(app_core::App& app, const WebRequest& request);

}  // namespace app_web

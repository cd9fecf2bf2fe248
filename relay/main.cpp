/*
 * Starts the relay from the command line. The process limits are set first, then a subcommand may
 * take over and end the run, and only after that are the options read. The optional STUN and
 * gateway servers start before run_server and stay owned by main until it returns. Exit code 2
 * stands for a bad command line and 1 for a service that failed.
 */
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "platform/allocator.hpp"
#include "relay/assist_api.hpp"
#include "relay/oauth_api.hpp"
#include "relay/options.hpp"
#include "relay/org_api_admin.hpp"
#include "relay/server.hpp"
#include "relay/stun_server.hpp"
#include "relay/tunnel_cli.hpp"
#include "relay/tunnel_gateway.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error value, not the end
  // Message buffers (up to 16 MiB) come and go with every connection.
  platform::return_large_blocks_whole(256 * 1024);
  // Every session holds two or three sockets: the soft default of 1024 ends at a few hundred.
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    // An unprivileged process may raise its soft limit up to the hard one. If the call fails, the
    // relay goes on with the old limit.
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (relay::is_tunnel_command(argc, argv)) return relay::run_tunnel_command(argc, argv);
  if (relay::is_password_command(argc, argv)) return relay::run_password_command(argc, argv);
  if (relay::is_admin_command(argc, argv)) return relay::run_admin_command(argc, argv);
  bool help = false;
  auto stun_listen = relay::take_stun_option(argc, argv);
  if (!stun_listen) {
    std::fprintf(stderr, "od-relay: %s\n\n%s", stun_listen.error().text().c_str(), relay::usage_text());
    return 2;
  }
  auto gateway_opt = relay::take_gateway_options(argc, argv);
  if (!gateway_opt) {
    std::fprintf(stderr, "od-relay: %s\n\n%s", gateway_opt.error().text().c_str(), relay::usage_text());
    return 2;
  }
  auto ai_opt = relay::take_assist_options(argc, argv);
  if (!ai_opt) {
    std::fprintf(stderr, "od-relay: %s\n\n%s", ai_opt.error().text().c_str(), relay::usage_text());
    return 2;
  }
  relay::configure_assist_api(std::move(*ai_opt));
  auto opt = relay::parse_options(argc, argv, help);
  // Help is tested before opt, so a request for it prints to standard output and exits with 0
  // whatever else parsing returned.
  if (help) {
    std::fputs(relay::usage_text(), stdout);
    return 0;
  }
  if (!opt) {
    std::fprintf(stderr, "od-relay: %s\n\n%s", opt.error().text().c_str(), relay::usage_text());
    return 2;
  }
  std::unique_ptr<relay::StunServer> stun;
  // The outer value is the parse result, checked above; the inner one says whether to start STUN
  // at all.
  if (*stun_listen) {
    auto started = relay::StunServer::start(**stun_listen);
    if (!started) {
      std::fprintf(stderr, "od-relay: %s\n", started.error().text().c_str());
      return 1;
    }
    stun = std::move(*started);
    // Standard output's first line belongs to the WebSocket listener.
    std::fprintf(stderr, "od-relay: STUN on udp port %u\n", unsigned(stun->port()));
  }
  // Started after parse_options because it needs data_dir.
  std::unique_ptr<relay::TunnelGateway> gateway;
  if (gateway_opt->listen) {
    auto started = relay::TunnelGateway::start(*gateway_opt, opt->data_dir);
    if (!started) {
      std::fprintf(stderr, "od-relay: %s\n", started.error().text().c_str());
      return 1;
    }
    gateway = std::move(*started);
  }
  auto st = relay::run_server(*opt);
  if (!st) {
    std::fprintf(stderr, "od-relay: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

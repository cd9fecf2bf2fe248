// A scripted relay client for the tests: a net::Connection plus helpers that
// wait for the next JSON message or binary message.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/relay_link.hpp"
#include "net/relay_msg.hpp"

namespace testing_relay {

using namespace std::chrono_literals;

struct Client {
  net::Connection conn;
  net::WriteHalf w;

  explicit Client(net::Connection c) : conn(std::move(c)), w(conn.writer()) {}

  static Client open(const std::string& url) {
    auto c = net::connect(url);
    if (!c) throw std::runtime_error("connect failed: " + c.error().text());
    return Client(std::move(*c));
  }

  bool text(const std::string& s) { return w.write(net::OutMsg::text(s)).has_value(); }
  bool send(const net::RelayMsg& m) { return text(net::build_relay_msg(m)); }
  bool binary(const std::string& s) { return w.write(net::OutMsg::binary(s)).has_value(); }

  // The next text or binary frame (control frames skipped); none on timeout or end.
  std::optional<net::Frame> next(std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ns) return std::nullopt;
      auto f = conn.read_for(left);
      if (!f || !*f) return std::nullopt;
      auto k = (*f)->kind;
      if (k == net::FrameKind::Ping || k == net::FrameKind::Pong) continue;
      return **f;
    }
  }

  template <class T>
  std::optional<T> expect(std::chrono::milliseconds timeout = 3000ms) {
    auto f = next(timeout);
    if (!f || f->kind != net::FrameKind::Text) {
      ADD_FAILURE() << "expected a text message, got " << (f ? static_cast<int>(f->kind) : -1)
                    << (f ? " " + f->data : std::string());
      return std::nullopt;
    }
    auto m = net::parse_relay_msg(f->data);
    if (!m || !std::holds_alternative<T>(*m)) {
      ADD_FAILURE() << "unexpected message " << f->data;
      return std::nullopt;
    }
    return std::get<T>(*m);
  }

  std::optional<std::string> expect_binary(std::chrono::milliseconds timeout = 3000ms) {
    auto f = next(timeout);
    if (!f || f->kind != net::FrameKind::Binary) {
      ADD_FAILURE() << "expected a binary message";
      return std::nullopt;
    }
    return f->data;
  }

  // True when nothing but control frames arrives for a while.
  bool quiet(std::chrono::milliseconds d = 200ms) {
    auto f = next(d);
    if (f) ADD_FAILURE() << "unexpected frame " << static_cast<int>(f->kind) << " " << f->data;
    return !f;
  }

  // True when the connection ends (Close or End) within the time.
  bool ends(std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ns) return false;
      auto f = conn.read_for(left);
      if (!f) return true;  // read error counts as ended
      if (!*f) return false;
      if ((*f)->kind == net::FrameKind::Close || (*f)->kind == net::FrameKind::End) return true;
    }
  }
};

}  // namespace testing_relay

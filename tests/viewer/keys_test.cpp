// Window keys to session keys, press/release routing, key names to virtual keys.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "viewer/keys.hpp"

namespace {

using app_frame::KeyCode;
using app_frame::KeyKind;

TEST(KeyCode, Table) {
  struct Case {
    int key;
    KeyCode want;
  } cases[] = {
      {GLFW_KEY_BACKSPACE, {1, KeyKind::Named}}, {GLFW_KEY_ENTER, {2, KeyKind::Named}},
      {GLFW_KEY_ESCAPE, {4, KeyKind::Named}},    {GLFW_KEY_DOWN, {8, KeyKind::Named}},
      {GLFW_KEY_PAGE_DOWN, {13, KeyKind::Named}}, {GLFW_KEY_SPACE, {15, KeyKind::Named}},
      {GLFW_KEY_F1, {30, KeyKind::Named}},       {GLFW_KEY_F12, {41, KeyKind::Named}},
      {GLFW_KEY_A, {'a', KeyKind::Character}},   {GLFW_KEY_Z, {'z', KeyKind::Character}},
      {GLFW_KEY_7, {'7', KeyKind::Character}},   {GLFW_KEY_KP_3, {'3', KeyKind::Character}},
      {GLFW_KEY_BACKSLASH, {'\\', KeyKind::Character}}, {GLFW_KEY_APOSTROPHE, {'\'', KeyKind::Character}},
      {GLFW_KEY_F13, {}},                        {GLFW_KEY_LEFT_SHIFT, {}},
      {GLFW_KEY_UNKNOWN, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(app_frame::key_code(c.key), c.want) << c.key;
}

TEST(RouteKey, ReleaseGoesWherePressWent) {
  meetfern::KeyRouting r;
  // Held back at the press, so held back at the release though the UI let go.
  EXPECT_FALSE(meetfern::route_key(r, 65, true, true));
  EXPECT_FALSE(meetfern::route_key(r, 65, false, false));
  // Sent at the press, so sent at the release though the UI took the keyboard.
  EXPECT_TRUE(meetfern::route_key(r, 66, true, false));
  EXPECT_TRUE(meetfern::route_key(r, 66, true, true));  // auto-repeat of a forwarded key
  EXPECT_TRUE(meetfern::route_key(r, 66, false, true));
  EXPECT_TRUE(r.forwarded.empty());
  EXPECT_TRUE(r.held_back.empty());
  // A release whose press was never seen is sent.
  EXPECT_TRUE(meetfern::route_key(r, 67, false, true));
}

TEST(KeyFromName, Table) {
  struct Case {
    const char* name;
    std::optional<keys::Vk> want;
  } cases[] = {
      {" ctrl ", keys::Vk{17, false}}, {"strg", keys::Vk{17, false}}, {"Ctrl", std::nullopt},
      {"x", keys::Vk{88, false}},      {"X", keys::Vk{88, false}},    {"7", keys::Vk{55, false}},
      {"f10", keys::Vk{121, false}},   {"f+1", keys::Vk{112, false}}, {"f13", std::nullopt},
      {"f0", std::nullopt},            {"f", keys::Vk{70, false}},    {"pagedown", keys::Vk{34, true}},
      {"win", keys::Vk{91, true}},     {"entf", keys::Vk{46, true}},  {"", std::nullopt},
      {"?", std::nullopt},             {"fx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keys::key_from_name(c.name), c.want) << c.name;
}

}  // namespace

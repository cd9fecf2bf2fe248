/*
 * Checks the table between Windows virtual-key codes and X11 keysyms in both directions, and the
 * separate mapping from characters to keysyms. The first test ties the table to the host's named
 * keys, so a key added there without a keysym fails here. Unknown input is expected to give an
 * empty optional, not a zero keysym.
 */
#include <gtest/gtest.h>

#include "host/input_injector.hpp"
#include "platform/vk_keysyms.hpp"

namespace {

using platform::char_to_keysym;
using platform::keysym_to_vk;
using platform::vk_to_keysym;

TEST(VkKeysyms, EveryKeyTheHostSendsHasAKeysym) {
  // Named keys, the special-key sequences and the layout's modifiers.
  for (uint32_t code = 0; code < 64; ++code) {
    // Codes without a named key are skipped; the loop only probes the range 0 to 63.
    if (auto k = hostside::named_key(code)) {
      EXPECT_TRUE(vk_to_keysym(k->vk, k->extended).has_value()) << "named key " << code;
    }
  }
  for (uint16_t vk : {16, 17, 18, 9, 27, 91, 76}) EXPECT_TRUE(vk_to_keysym(vk, false).has_value()) << vk;
}

TEST(VkKeysyms, Table) {
  struct Case {
    uint16_t vk;
    bool ext;
    uint32_t ks;
  } cases[] = {
      {0x41, false, 'a'},      {0x5A, false, 'z'},      {0x30, false, '0'},      {0x39, false, '9'},
      {0x70, false, 0xffbe},   {0x87, false, 0xffd5},   {0x60, false, 0xffb0},   {0x69, false, 0xffb9},
      {0x0D, false, 0xff0d},   {0x0D, true, 0xff8d},    {0x11, true, 0xffe4},    {0x12, true, 0xffea},
      {0x25, true, 0xff51},    {0x2E, true, 0xffff},    {0x5B, true, 0xffeb},    {0xBA, false, ';'},
      {0xDE, false, '\''},     {0xE2, false, '<'},      {0xAD, false, 0x1008ff12},
  };
  // The extended flag separates twin keys: 0x0D is Return (0xff0d) without it and keypad Enter
  // (0xff8d) with it.
  for (const auto& c : cases) EXPECT_EQ(vk_to_keysym(c.vk, c.ext), c.ks) << std::hex << c.vk;
  for (uint16_t vk : {0, 1, 7, 0x0A, 0x3A, 0x40, 0x88, 0xFF, 0x100, 0xFFFF}) {
    EXPECT_FALSE(vk_to_keysym(vk, false).has_value()) << vk;
    EXPECT_FALSE(vk_to_keysym(vk, true).has_value()) << vk;
  }
}

TEST(VkKeysyms, UnshiftedKeysymsLeadBackToTheirKey) {
  for (uint16_t vk = 0; vk < 0x100; ++vk) {
    auto ks = vk_to_keysym(vk, false);
    if (!ks) continue;
    if (auto back = keysym_to_vk(*ks); back) {
      // Compares keysyms, not key codes, so two keys sharing a keysym may lead back to either one.
      EXPECT_EQ(vk_to_keysym(*back, false), ks) << vk;
    }
  }
  EXPECT_EQ(keysym_to_vk('q'), 0x51);
  EXPECT_EQ(keysym_to_vk('Q'), std::nullopt);  // a shifted keysym is no key of its own
  EXPECT_EQ(keysym_to_vk(0xff0d), std::nullopt);
}

TEST(VkKeysyms, CharacterKeysyms) {
  EXPECT_EQ(char_to_keysym(U'a'), 0x61u);
  EXPECT_EQ(char_to_keysym(U'\u00e9'), 0xe9u);
  // Beyond Latin-1 the keysym is 0x01000000 plus the code point, so U+20AC becomes 0x010020AC.
  EXPECT_EQ(char_to_keysym(U'\u20ac'), 0x10020acu);
  EXPECT_EQ(char_to_keysym(U'\U0001F600'), 0x101f600u);
  // Control characters, a surrogate and a value past U+10FFFF have no keysym.
  for (char32_t bad : {char32_t{0}, char32_t{0x1b}, char32_t{0x7f}, char32_t{0x85}, char32_t{0xd800},
                       char32_t{0x110000}}) {
    EXPECT_FALSE(char_to_keysym(bad).has_value()) << static_cast<uint32_t>(bad);
  }
}

}  // namespace

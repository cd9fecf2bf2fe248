// Consent mode, sharing indicator and no-confirmation rule of this PC:
// consent.json (machine-wide) and the relay's policy, cached per process,
// which wins over the file once it has arrived.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace hostside {

enum class ConsentMode : uint8_t { Legacy = 0, Unattended = 1, Ask = 2 };

std::string_view consent_mode_word(ConsentMode m);
// "ask"/"fragen" and "unattended"/"ohne", trimmed, any case; none for anything else.
std::optional<ConsentMode> parse_consent_mode(std::string_view text);

struct ConsentSetting {
  std::string consent;
  std::optional<bool> indicator;
  std::optional<bool> no_confirm;
  std::string source;
  uint64_t set_at = 0;
  std::string set_by;
  bool operator==(const ConsentSetting&) const = default;
};

struct ServerPolicy {
  bool auto_allow = false;
  bool indicator = true;
  bool no_confirm = false;
  bool operator==(const ServerPolicy&) const = default;
};

// consent.json in the machine folder.
std::filesystem::path consent_file_path();
// Never fails: a missing or unusable file gives the defaults.
ConsentSetting read_consent_setting();
Status write_consent_setting(const ConsentSetting& setting);
// The pretty-printed form of the file.
std::string consent_setting_text(const ConsentSetting& setting);
// Parses the file's text; none when it is unusable.
std::optional<ConsentSetting> parse_consent_setting(std::string_view text);

std::optional<ServerPolicy> cached_server_policy();
// True when the values in force changed.
bool apply_server_policy(bool auto_allow, bool indicator, bool no_confirm);

bool auto_allow();
bool no_confirm_allowed();
bool indicator_on();
ConsentMode effective_consent_mode();
bool relay_managed();

Status store_consent_mode(ConsentMode mode, std::string_view set_by);

// Tests only: forget the cached policy.
void reset_policy_cache_for_tests();

}  // namespace hostside

/*
 * Keeps one share form per key and turns a click on its submit button into a queued request.
 * share_form works on a copy of the stored form, lets share_box edit it, passes it to share_submit
 * on a click and stores it back at the end of the frame. share_submit filters the rights, checks
 * the address and adds an expiry when share_end_ms yields one. A finished Post goes into the
 * actions list, a refusal text into page.refusal.
 */
#include "ui/org_share_form.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <ctime>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "ui/org_choices.hpp"
#include "ui/org_dialogs.hpp"
#include "gui/toolkit.hpp"

namespace app_org {

using texts::filled;
using texts::lit;

namespace {

std::optional<int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[0] == '-', s.remove_prefix(1);
  // The limit of nine digits keeps v far inside int64_t, so the loop needs no overflow check. A
  // lone sign is empty by now and gives none.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count towards the previous year, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within a year that starts on 1 March: 1 March gives 0, 1 January gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days; 719468 moves the zero to 1970-01-01.
  return era * 146097 + doe - 719468;
}

bool allowed_right(const std::optional<std::vector<std::string>>& allowed, std::string_view right) {
  if (!allowed) return true;
  for (const auto& a : *allowed)
    if (a == right) return true;
  return false;
}

}  // namespace

std::optional<uint64_t> share_end_ms(std::string_view until, int64_t gmtoff_s) {
  std::string_view t = base::trim(until);
  std::vector<std::string_view> parts;
  size_t at = 0;
  // Runs one step past the end so that the last part is pushed as well.
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '-' || t[i] == '.') {
      parts.push_back(t.substr(at, i - at));
      at = i + 1;
    }
  }
  if (parts.size() != 3) return std::nullopt;
  // The length of the first part decides: "2030-12-31" is swapped into day, month, year,
  // "31.12.2030" stays.
  if (parts[0].size() == 4) std::swap(parts[0], parts[2]);  // year first
  auto d = signed_decimal(parts[0]), m = signed_decimal(parts[1]), y = signed_decimal(parts[2]);
  if (!d || !m || !y || *m < 1 || *m > 12 || *d < 1 || *d > 31 || *y < 2000) return std::nullopt;
  // A day past the month's end rolls into the next month.
  int64_t local_s = (days_from_civil(*y, *m, 1) + *d - 1) * 86400 + 86399;
  // With an offset of 3600, 31.12.2030 ends at 1924991999 local and 1924988399 UTC, so the result
  // is 1924988399999.
  int64_t utc_s = local_s - gmtoff_s;
  if (utc_s <= 0) return std::nullopt;
  return uint64_t(utc_s) * 1000 + 999;
}

int64_t local_gmtoff_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // On failure the offset is 0, which treats local time as UTC.
  if (!localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

std::variant<Post, std::string> share_submit(const ShareForm& form, const Json& template_body,
                                             const std::optional<std::vector<std::string>>& allowed,
                                             int64_t gmtoff_s) {
  Json rights = Json::array();
  // Walking kRightOrder fixes the order in the request and drops rights that are ticked but not
  // allowed.
  for (const char* r : kRightOrder)
    if (form.rights.count(r) && allowed_right(allowed, r)) rights.push_back(r);
  if (form.email.find('@') == std::string::npos) return lit("Bitte eine E-Mail-Adresse eingeben.");
  if (rights.empty()) return lit("Bitte mindestens ein Recht wählen.");
  // The template is copied, and the fields set below replace entries of the same name in it.
  Json body = template_body.is_object() ? template_body : Json::object();
  body["target_email"] = std::string(base::trim_unicode(form.email));
  body["target_kind"] = form.target_kind == 1 ? "org" : "user";
  body["rights"] = std::move(rights);
  if (auto end = share_end_ms(form.until, gmtoff_s)) body["expires_at"] = *end;
  return Post{std::move(body), "org/share", lit("Geteilt.")};
}

void share_form(PageState& page, Actions& actions, const std::string& key, const Json& template_body,
                const std::optional<std::vector<std::string>>& allowed, std::string_view name, int mode) {
  ShareForm form = page.share_forms.count(key) ? page.share_forms[key] : ShareForm{};
  ImGui::PushID(key.c_str());
  ui::space(8);
  bool submit = false;
  {
    ui::FrameScope frame(form_frame_style());
    bool whole_org = form.target_kind == 1;
    share_box(mode != 0, name, form.email, whole_org, form.rights, allowed, key, form.until, submit);
    form.target_kind = whole_org ? 1 : 0;
  }
  if (submit) {
    // The offset in force at the moment of the click, whatever the date.
    auto r = share_submit(form, template_body, allowed, local_gmtoff_now());
    if (auto* post = std::get_if<Post>(&r)) {
      actions.push_back(std::move(*post));
      // Rights and target kind stay ticked for the next share; after a refusal the whole input
      // stays.
      form.email.clear();
      form.until.clear();
    } else {
      page.refusal = std::get<std::string>(r);
    }
  }
  // Needed in every frame, since the edits were made on the copy.
  page.share_forms[key] = form;
  ImGui::PopID();
}

}  // namespace app_org

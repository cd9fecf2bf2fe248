/*
 * Renders millisecond time stamps as a relative phrase or as a date with a time. In both forms 0
 * means "no time" and is handled first. The date path shifts the stamp by an offset, splits it
 * into days and seconds, and converts the days by integer arithmetic alone.
 */
#include "app/time_text.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "app/i18n.hpp"

namespace main {

std::string relative_time_text_at(uint64_t ms, int64_t now_ms) {
  if (ms == 0) return std::string(i18n::tr_literal("noch nie"));
  // A clock set before 1970 would turn into a huge age in the unsigned conversion below.
  if (now_ms < 0) return std::string(i18n::tr_literal("gerade eben"));
  uint64_t now = uint64_t(now_ms);
  // A stamp ahead of the clock counts as age 0 instead of wrapping around.
  uint64_t age = ms > now ? 0 : now - ms;
  if (age < 60'000) return std::string(i18n::tr_literal("gerade eben"));
  if (age < 3'600'000) return i18n::tr_fmt("vor {} Min.", age / 60'000);
  if (age < 86'400'000) return i18n::tr_fmt("vor {} Std.", age / 3'600'000);
  // Divisions round down, so 119,999 ms is 1 minute. Ages from 24 up to 48 hours fall through to
  // "gestern", by elapsed time and not by calendar day.
  if (age >= 172'800'000) return i18n::tr_fmt("vor {} Tagen", age / 86'400'000);
  return std::string(i18n::tr_literal("gestern"));
}

std::string relative_time_text(uint64_t ms, const base::Clock& clock) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return relative_time_text_at(ms, int64_t(now));
}

std::string relative_time_text(uint64_t ms) { return relative_time_text(ms, *base::system_clock()); }

namespace {

// Rounds towards minus infinity: -1 / 86400 is 0 in C++, but the second before 1970 belongs to day
// -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Proleptic Gregorian date of a day count since 1970-01-01.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Years are counted from March here, which puts the leap day last. Day 0 gives mp 10 in year
  // 1969, hence January, and the next line moves it to 1970.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string format_time_with_offset(uint64_t ms, int64_t offset_east_minutes) {
  if (ms == 0) return {};
  // With 1000 ms and an offset of -60, local is -3599: day -1, second 82801, shown as "31.12.1969
  // 23:00".
  const int64_t local = int64_t(ms / 1000) + offset_east_minutes * 60;
  const int64_t days = floor_div(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%lld %02d:%02d", d, m, (long long)y, int(secs / 3600), int(secs % 3600 / 60));
  return buf;
}

std::string format_local_time(uint64_t ms) {
  if (ms == 0) return {};
  // The offset of the present moment is applied to every time stamp.
  time_t now = time(nullptr);
  struct tm tmv {};
  int64_t offset_min = 0;
  // tm_gmtoff is in seconds east of UTC. If the conversion fails, the offset stays 0 and the time
  // is shown in UTC.
  if (localtime_r(&now, &tmv)) offset_min = tmv.tm_gmtoff / 60;
  return format_time_with_offset(ms, offset_min);
}

}  // namespace main

/*
 * Converts between system_clock time points and RFC 3339 text. format_rfc3339 splits a time into a
 * calendar day and a time of day and prints them in UTC. parse_rfc3339 walks the text with the
 * small Reader cursor, checks the shape of each part first and its range afterwards, and then
 * turns the result into nanoseconds since the epoch. Every refusal goes through invalid, so each
 * error message carries the whole text and one reason.
 */
#include "support/rfc3339.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace vesk::support {

namespace chr = std::chrono;

std::string format_rfc3339(chr::system_clock::time_point t) {
  const auto ns = chr::time_point_cast<chr::nanoseconds>(t);
  // floor rounds toward the past, so times before the epoch land on the right day: -1 ns gives the
  // day 1969-12-31 and a time of day of 23:59:59.999999999.
  const auto day = chr::floor<chr::days>(ns);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{ns - day};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction is printed with three, six or nine digits, whichever is exact: 123000000 ns gives
  // ".123", 100000000 gives ".100" rather than ".1", and 123456000 gives ".123456".
  const auto fraction = hms.subseconds().count();
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(chr::system_clock::now()); }

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // peek returns '\0' past the end, so callers can compare it with any expected character without
  // checking at_end first.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }

  // Exactly `count` decimal digits.
  bool digits(int count, int& value) {
    // Every call here asks for 2 or 4 digits, so value cannot overflow.
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    return true;
  }

  bool expect(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Wraps a reason as "invalid time \"<text>\": <why>", the exact form the tests compare against.
std::unexpected<TimeError> invalid(std::string_view text, std::string_view why) {
  return std::unexpected(TimeError{fmt::format("invalid time \"{}\": {}", text, why)});
}

}  // namespace

std::expected<chr::system_clock::time_point, TimeError> parse_rfc3339(std::string_view text) {
  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.digits(4, year) || !r.expect('-') || !r.digits(2, month) || !r.expect('-') ||
      !r.digits(2, day)) {
    return invalid(text, "expected a date as YYYY-MM-DD");
  }
  const char sep = r.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') {
    return invalid(text, "expected \"T\" between date and time");
  }
  // sep has already matched a real character here, so skip cannot move past the end.
  r.skip();
  if (!r.digits(2, hour) || !r.expect(':') || !r.digits(2, minute) || !r.expect(':') ||
      !r.digits(2, second)) {
    return invalid(text, "expected a time as HH:MM:SS");
  }

  std::int64_t nanos = 0;
  if (r.peek() == '.') {
    r.skip();
    int count = 0;
    while (r.peek() >= '0' && r.peek() <= '9') {
      if (++count > 9) return invalid(text, "more than 9 fraction digits");
      nanos = nanos * 10 + (r.peek() - '0');
      r.skip();
    }
    if (count == 0) return invalid(text, "expected digits after \".\"");
    // ".5" reads nanos 5 with count 1, and is then scaled by ten eight times to 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  int offset_seconds = 0;
  const char zone = r.peek();
  if (zone == 'Z' || zone == 'z') {
    r.skip();
  } else if (zone == '+' || zone == '-') {
    r.skip();
    int oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.expect(':') || !r.digits(2, om)) {
      return invalid(text, "expected an offset as +HH:MM or -HH:MM");
    }
    if (oh > 23 || om > 59) return invalid(text, "offset out of range");
    // The offset is subtracted later. So "+01:00" gives 3600 and 08:43:11 becomes 07:43:11, while
    // "-05:30" gives -19800 and 02:13:11 becomes 07:43:11.
    offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else {
    return invalid(text, "expected \"Z\" or an offset");
  }
  if (!r.at_end()) return invalid(text, "unexpected text after the offset");

  // Ranges are checked only after the whole shape has been read, so a malformed offset is reported
  // before a bad month. The month is checked apart from the date so that "2026-13-12" names the
  // month rather than the day.
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  if (!ymd.month().ok()) return invalid(text, "month out of range");
  if (!ymd.ok()) return invalid(text, "day out of range");
  // A second of 60 passes this check and is simply added as seconds, so 07:42:60 becomes 07:43:00.
  if (hour > 23 || minute > 59 || second > 60) return invalid(text, "time of day out of range");

  const std::int64_t seconds = chr::sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} +
                               hour * 3600 + minute * 60 + second - offset_seconds;
  // Keep one second of slack on both sides so adding the fraction cannot overflow.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // limit is about 9.2 billion seconds, roughly 292 years either side of 1970, so "9999-12-31" and
  // "1000-01-01" are both refused here.
  if (seconds > limit || seconds < -limit) return invalid(text, "time out of range");
  // nanos is never negative, so for times before the epoch the fraction is added to a negative
  // second count: "1969-12-31T23:59:59.999999999Z" gives -1000000000 + 999999999 = -1 ns.
  return chr::system_clock::time_point{
      chr::duration_cast<chr::system_clock::duration>(chr::nanoseconds{seconds * 1'000'000'000 + nanos})};
}

}  // namespace vesk::support

#pragma once
// Dates of mail headers: reading the Date header of a message from a server
// (RFC 5322, with its obsolete forms), and the two forms this program
// writes: the asctime form of an mbox "From " line and the Date header of a
// sent message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet {

// Seconds since 1970-01-01 00:00:00 UTC of an RFC 5322 date-time such as
// "Thu, 24 Dec 2026 13:05:09 +0100". Accepted besides: comments, a missing
// day of the week or seconds, two- and three-digit years, the zone names UT,
// GMT, EST/EDT, CST/CDT, MST/MDT and PST/PDT, military zone letters (taken
// as +0000, as RFC 5322 says), a missing zone (UTC), text after the zone,
// and the asctime order "Thu Dec 24 13:05:09 2026". Empty for anything
// else, or for a date outside the years 1900 to 9999.
std::optional<std::int64_t> parse_mail_date(std::string_view text);

// "Thu Dec 24 12:05:09 2026": the instant in UTC in the asctime form, with
// the day of the month padded by a blank. Years outside 1900 to 9999 are
// clamped to those bounds.
std::string asctime_utc(std::int64_t seconds);

// "Thu, 24 Dec 2026 13:05:09 +0100": the instant in the local time zone with
// that zone's offset from UTC, as a Date header wants it.
std::string rfc5322_local_date(std::int64_t seconds);

// Civil date arithmetic, independent of any time zone setting.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace brimlet

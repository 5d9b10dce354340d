/*
 * Parses `KEYWORD(value)` pairs and stores the values in a command record. parse_keyword_pairs
 * cuts out each pair, apply_keyword finds its row in the kKeywords table, and the row's function
 * converts the value and writes the field or returns a refusal, which ends the parsing. Lookup of
 * synonyms and suggestions for misspelt words read the same table, so a new row serves them as
 * well. Once the pairs are done, the path fields of the record are brought into one form.
 */
#include "core/keywords.h"

#include <algorithm>
#include <array>

#include "core/message_numbers.h"
#include "core/parallel.h"
#include "platform/find_file.h"
#include "support/messages.h"
#include "support/profile.h"
#include "support/text_utils.h"

namespace brimlet {

// `port` is written only when the text is accepted. The digit and length tests come before
// std::stol, which would throw on text without digits or on a number too large for it.
Refusal parse_port(std::string_view text, std::int32_t& port) {
  const std::string digits = trimmed(text);
  long value = 0;
  bool ok = !digits.empty() && digits.size() <= 5 &&
            digits.find_first_not_of("0123456789") == std::string::npos;
  if (ok) {
    value = std::stol(digits);
    ok = value >= 1 && value <= 65535;
  }
  if (!ok) return {format_text("Invalid port (%s).", std::string(text).c_str())};
  port = static_cast<std::int32_t>(value);
  return {};
}

Refusal parse_parallel(std::string_view text, std::int32_t& sessions) {
  const std::string digits = trimmed(text);
  // The order of the tests matters: std::stoi is reached only with one or two digits, so it cannot
  // throw.
  const bool ok = !digits.empty() && digits.size() <= 2 &&
                  digits.find_first_not_of("0123456789") == std::string::npos &&
                  std::stoi(digits) >= 1 && std::stoi(digits) <= kMaxParallel;
  if (!ok)
    return {format_text("PARALLEL must be a whole number from 1 to %d (%s).", kMaxParallel, std::string(text).c_str())};
  sessions = std::stoi(digits);
  return {};
}

// A last letter k, m or g multiplies by 2 to the power 10, 20 or 30: "2k" gives n = 2 and shift
// 10, so 2048. Zero is refused, and `size` stays unchanged on a refusal.
Refusal parse_size(std::string_view name, std::string_view text, std::int64_t& size) {
  std::string value = trimmed(text);
  int shift = 0;
  if (!value.empty()) {
    switch (value.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: break;
    }
    // A lone "k" leaves an empty value here and is refused below.
    if (shift) value.pop_back();
  }
  constexpr std::int64_t kLargest = std::int64_t{1} << 62;
  std::int64_t n = 0;
  bool ok = !value.empty() && value.size() <= 19 && value.find_first_not_of("0123456789") == std::string::npos;
  for (std::size_t i = 0; ok && i < value.size(); ++i) {
    n = n * 10 + (value[i] - '0');
    ok = n <= kLargest;
  }
  // The limit is shifted down rather than the number up, so the comparison is made before n is
  // shifted. With "g", n may be at most 2^62 >> 30, which is 2^32.
  ok = ok && n >= 1 && n <= (kLargest >> shift);
  if (!ok) return {format_text("Invalid size for %s (%s).", std::string(name).c_str(), std::string(text).c_str())};
  size = n << shift;
  return {};
}

Refusal parse_count(std::string_view name, std::string_view text, int low, int high, std::int32_t& count) {
  const std::string digits = trimmed(text);
  // Nine digits at most keep the value within 32 bits, so neither std::stol nor the later cast can
  // lose anything. Signs are refused because only digits pass.
  bool ok = !digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos;
  const long value = ok ? std::stol(digits) : 0;
  if (!ok || value < low || value > high)
    return {format_text("Invalid value for %s (%s): a number from %d to %d.", std::string(name).c_str(),
                        std::string(text).c_str(), low, high)};
  count = static_cast<std::int32_t>(value);
  return {};
}

namespace {
std::string seconds_text(int ms) {
  // Writes 2000 as "2" and 1500 as "1.500", so the limits in a refusal read as seconds.
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : format_text("%d.%03d", ms / 1000, ms % 1000);
}
}  // namespace

// Reads decimal seconds into whole milliseconds without floating point. "1.5" splits into "1" and
// "5" and gives 1000 + 500 = 1500. Either side of the dot may be missing, as in ".5" or "3.", but
// not both, and more than three decimals are refused rather than rounded.
Refusal parse_seconds(std::string_view name, std::string_view text, int low_ms, int high_ms, std::int32_t& ms) {
  const std::string value = trimmed(text);
  const std::size_t dot = value.find('.');
  const std::string whole = value.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? std::string() : value.substr(dot + 1);
  const auto digits = [](const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; };
  bool ok = !value.empty() && whole.size() <= 6 && fraction.size() <= 3 && digits(whole) && digits(fraction) &&
            (!whole.empty() || !fraction.empty());
  long long total = 0;
  if (ok) {
    total = (whole.empty() ? 0 : std::stoll(whole)) * 1000;
    // Padding with zeros and cutting to three digits gives each decimal its weight: "5" becomes
    // 500, "25" becomes 250 and "125" stays 125.
    if (!fraction.empty()) total += std::stoll((fraction + "00").substr(0, 3));
    ok = total >= low_ms && total <= high_ms;
  }
  if (!ok)
    return {format_text("Invalid value for %s (%s): seconds from %s to %s.", std::string(name).c_str(),
                        std::string(text).c_str(), seconds_text(low_ms).c_str(), seconds_text(high_ms).c_str())};
  ms = static_cast<std::int32_t>(total);
  return {};
}

// Compares main keywords only, not synonyms. The table passes the first name of the row, so
// RETRYDELAY arrives here as RETRYWAIT.
Refusal apply_retry_keyword(CommandRecord& r, std::string_view keyword, std::string_view value) {
  if (equals_ignore_case(keyword, "RETRIES")) {
    Refusal refusal = parse_count(keyword, value, 0, kRetriesMax, r.retries);
    // The "given" mark is set only for an accepted value, so a refused one does not count as the
    // user's choice.
    if (!refusal) r.retries_given = 1;
    return refusal;
  }
  if (equals_ignore_case(keyword, "RETRYWAIT")) {
    Refusal refusal = parse_seconds(keyword, value, 0, kRetryWaitMaxMs, r.retry_wait_ms);
    if (!refusal) r.retry_wait_given = 1;
    return refusal;
  }
  if (equals_ignore_case(keyword, "CONNECTTIMEOUT"))
    return parse_seconds(keyword, value, 1, kTimeoutMaxMs, r.connect_timeout_ms);
  // Every keyword not matched above lands here, so callers must pass one of the four names. Both
  // timeouts start at 1 ms, while RETRYWAIT may be 0.
  return parse_seconds(keyword, value, 1, kTimeoutMaxMs, r.silence_timeout_ms);
}

// A value starting with "&" or "$" names a profile entry, looked up without that sign. When the
// entry is missing or empty, the text is used as written, sign included.
std::string variable_value(std::string_view value) {
  if (!value.empty() && (value[0] == '&' || value[0] == '$')) {
    std::string found;
    profile_get(kAppName, value.substr(1), found, std::string::npos);
    if (!found.empty()) return found;
  }
  return std::string(value);
}

namespace {

Refusal set_flag(std::int32_t& flag, std::string& value) {
  to_lower_ascii(value);
  // A value starting with "n" leaves the flag as it was instead of clearing it. Any other value
  // sets it, an empty one too, so `DELETE()` means yes.
  if (value.empty() || value[0] != 'n') flag = 1;
  return {};
}

using Apply = Refusal (*)(CommandRecord&, std::string&, std::string_view name);

// A text field of the record, by its member pointer.
template <auto Field>
Refusal text(CommandRecord& r, std::string& v, std::string_view name) {
  return assign_value(r.*Field, v, name);
}

// A directory whose last separator is dropped (a lone "/" is the root).
// A backslash becomes "/" in both forms, so it ends one as well.
template <auto Field>
Refusal directory(CommandRecord& r, std::string& v, std::string_view name) {
  std::string s = variable_value(v);
  if (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  if ((r.*Field).try_set(s)) return {};
  return refused_value(name, s, (r.*Field).limit);
}

}  // namespace

// Unlike set_flag this always yields a definite choice: no for a first letter "n", yes for
// everything else, an empty value included.
std::int32_t choice_of(std::string_view value) {
  std::string v = trimmed(value);
  to_lower_ascii(v);
  return !v.empty() && v[0] == 'n' ? kChoiceNo : kChoiceYes;
}

// The whole word must match here, not just its first letter. Anything else, an empty value too,
// gives kTlsInvalid, which the TLS row turns into a refusal.
std::int32_t tls_mode_of(std::string_view value) {
  std::string v = trimmed(value);
  to_lower_ascii(v);
  if (v == "no" || v == "n" || v == "off") return kTlsNo;
  if (v == "yes" || v == "y" || v == "on") return kTlsYes;
  if (v == "implicit" || v == "i") return kTlsImplicit;
  return kTlsInvalid;
}

std::int32_t auth_mechanism_of(std::string_view value) {
  std::string v = trimmed(value);
  to_lower_ascii(v);
  if (v == "auto") return kAuthAuto;
  if (v == "plain") return kAuthPlain;
  if (v == "login") return kAuthLogin;
  if (v == "xoauth2") return kAuthXoauth2;
  if (v == "oauthbearer") return kAuthOauthbearer;
  // kAuthUnset doubles as the answer for an unknown word; the AUTH row tests for it and refuses
  // the value.
  return kAuthUnset;
}

namespace {

Refusal retry_value(CommandRecord& r, std::string& v, std::string_view name) {
  return apply_retry_keyword(r, name, variable_value(v));
}

struct KeywordRow {
  // Unused slots are empty and must come last, because the searches stop at the first empty name.
  // The LOCALFILE row fills all nine, so a tenth name needs a larger array. The first name is also
  // what other code compares with, such as "PASSWORD", "MESSAGEFILE" and "RETRIES"; changing it
  // means changing those comparisons.
  std::array<std::string_view, 9> names;  // the keyword, then its synonyms
  Apply apply;
};

// The keyword vocabulary; no word belongs to two rows.
const KeywordRow kKeywords[] = {
    {{"USERID", "USER", "U"}, text<&CommandRecord::userid>},
    {{"PASSWORD", "PASS", "PW"}, text<&CommandRecord::password>},
    {{"HOST"}, text<&CommandRecord::host>},
    {{"HOSTFILE", "HFILE", "HF", "SOURCEFILE", "SFILE", "SF"}, text<&CommandRecord::host_file>},
    {{"LOCALFILE", "LFILE", "LF", "PCFILE", "PFILE", "PF", "TARGETFILE", "TFILE", "TF"},
     text<&CommandRecord::local_file>},
    {{"CONTROLFILE", "CFILE", "CF"}, text<&CommandRecord::control_file>},
    {{"HOSTDIRECTORY", "HOSTDIR", "HDIR", "HD"}, directory<&CommandRecord::host_dir>},
    {{"LOCALDIRECTORY", "LOCALDIR", "LDIR", "LD"}, directory<&CommandRecord::local_dir>},
    {{"PORT"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       r.port_given = 1;
       return parse_port(v, r.port);
     }},
    {{"SITECOMMAND", "SITECMD", "SITE", "SC"}, text<&CommandRecord::site_command>},
    {{"TYPE", "MODE"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       to_lower_ascii(v);
       // Only a first letter "a" in either case gives 1; an empty value or any other word sets the
       // field back to 0.
       r.ascii_mode = (!v.empty() && v[0] == 'a') ? 1 : 0;
       return Refusal{};
     }},
    {{"MESSAGEFILE", "MESSAGES", "MSGS", "MF"}, text<&CommandRecord::message_file>},
    {{"FROM", "F"}, text<&CommandRecord::mail_from>},
    {{"TO", "T"}, text<&CommandRecord::mail_to>},
    {{"SUBJECT", "SUBJ", "SUB"}, text<&CommandRecord::subject>},
    {{"SMTPSERVER", "SMTP", "SS"}, text<&CommandRecord::host>},
    {{"NOTETEXT", "BODY", "TEXT"}, text<&CommandRecord::note_text>},
    {{"SINCE", "ASOF"}, text<&CommandRecord::since>},
    {{"HOST-LOCALTIMEDIFFERENCE", "TIMEDIF", "HLTD", "TD", "ADDHOURS", "ADDH", "AH"},
     text<&CommandRecord::time_difference>},
    {{"MESSAGENUMBERS", "NOTES", "NOTENUMBERS", "MSGNUMS", "MN", "NN"},
     [](CommandRecord& r, std::string& v, std::string_view name) {
       std::string list = variable_value(v);
       // Refused here, before anything connects: "1.5" must not delete 1.
       if (!message_numbers_valid(list))
         return Refusal{format_text("Invalid message numbers (%s).", list.c_str())};
       if (r.message_numbers.try_set(list)) return Refusal{};
       return refused_value(name, list, r.message_numbers.limit);
     }},
    {{"HEADERS", "HDR"},
     [](CommandRecord& r, std::string& v, std::string_view) { return set_flag(r.headers, v); }},
    {{"DELETE", "ERASE", "DEL", "DELE"},
     [](CommandRecord& r, std::string& v, std::string_view) { return set_flag(r.delete_after, v); }},
    {{"REPLACE", "REPL", "REP", "RE"},
     [](CommandRecord& r, std::string& v, std::string_view) { return set_flag(r.replace, v); }},
    {{"SEPARATOR", "DIVIDER", "DIV", "SEP"}, text<&CommandRecord::separator>},
    {{"CASE", "CS"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       to_lower_ascii(v);
       // A first letter "u" gives 1 and "l" gives 2. Everything else gives 0, so a later CASE can
       // undo an earlier one.
       r.name_case = v.empty() ? 0 : v[0] == 'u' ? 1 : v[0] == 'l' ? 2 : 0;
       return Refusal{};
     }},
    {{"PROXYHOST", "PROXY", "PHOST", "PH"}, text<&CommandRecord::proxy_host>},
    {{"PROXYPORT", "PPORT", "PP"},
     [](CommandRecord& r, std::string& v, std::string_view) { return parse_port(v, r.proxy_port); }},
    {{"PAUSE", "WAIT", "STOP"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       r.pause = decimal_int(v);
       return Refusal{};
     }},
    {{"PROXYIGNOREFILE", "IGNOREFILE", "PIFILE"}, text<&CommandRecord::proxy_ignore_file>},
    // The usage text's spelling CHANGEDIRECTORY works as well.
    {{"CHANGEDIR", "CHANGEDIRECTORY", "CHDIR", "CD"}, text<&CommandRecord::change_dir>},
    {{"TLS", "SSL", "SECURE"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       // The mode is stored before it is tested, so after a refusal the record holds kTlsInvalid.
       r.tls_mode = tls_mode_of(v);
       if (r.tls_mode == kTlsInvalid)
         return Refusal{format_text("The TLS value must be no, yes or implicit (%s).", v.c_str())};
       return Refusal{};
     }},
    {{"CACERT"}, text<&CommandRecord::ca_file>},
    {{"TLSVERIFY"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       to_lower_ascii(v);
       // The field is the reverse of the keyword: `TLSVERIFY(no)` sets 1, and any other value, an
       // empty one too, sets 0.
       r.tls_no_verify = !v.empty() && v[0] == 'n' ? 1 : 0;
       return Refusal{};
     }},
    {{"PASSIVE", "PASV"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       r.passive = choice_of(v);
       return Refusal{};
     }},
    {{"TRACE"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       r.trace = choice_of(v);
       return Refusal{};
     }},
    {{"RECURSIVE", "R"}, [](CommandRecord& r, std::string& v, std::string_view) { return set_flag(r.recursive, v); }},
    {{"NEWONLY", "NEW"}, [](CommandRecord& r, std::string& v, std::string_view) { return set_flag(r.new_only, v); }},
    {{"NOTEFILE", "TEXTFILE", "BODYFILE"}, text<&CommandRecord::note_file>},
    {{"MAXSIZE"}, [](CommandRecord& r, std::string& v, std::string_view name) {
       return parse_size(name, variable_value(v), r.max_size);
     }},
    // Each ATTACH adds a file; a record's own follow the command's.
    {{"ATTACH", "ATTACHMENT", "ATT"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       std::string file = variable_value(v);
       // Converted here because normalise_record_paths does not touch the joined attachment list.
       normalise_path(file, kLocalForm);
       if (file.empty()) return Refusal{"ATTACH needs a file name."};
       // A line feed separates the names in the joined list, so a name holding one would later
       // read as two files.
       if (file.find_first_of("\r\n") != std::string::npos)
         return Refusal{format_text("The ATTACH file name holds a line break (%s).", file.c_str())};
       std::string all = r.attachments.str();
       if (!all.empty()) all.push_back('\n');
       all += file;
       // The limit applies to the joined list, so a short name can be refused when the earlier
       // ones have nearly filled the field.
       if (r.attachments.try_set(all)) return Refusal{};
       return Refusal{format_text("The ATTACH file names together are longer than %d characters.",
                                  static_cast<int>(r.attachments.limit))};
     }},
    {{"AUTH", "AUTHMECH"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       r.auth_mechanism = auth_mechanism_of(v);
       if (r.auth_mechanism == kAuthUnset)
         return Refusal{format_text(
             "The AUTH value must be xoauth2, oauthbearer, plain, login or auto (%s).", v.c_str())};
       return Refusal{};
     }},
    {{"TOKENCOMMAND", "TOKENCMD", "TOKEN"}, text<&CommandRecord::token_command>},
    {{"DELIVER", "MDA"}, text<&CommandRecord::deliver>},
    {{"KEEPTIME"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       r.keep_time = choice_of(v);
       return Refusal{};
     }},
    {{"RESUME", "CONTINUE"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       r.resume = choice_of(v);
       return Refusal{};
     }},
    {{"IFNEWER", "NEWER"}, [](CommandRecord& r, std::string& v, std::string_view) { return set_flag(r.if_newer, v); }},
    {{"MIRRORDELETE"},
     [](CommandRecord& r, std::string& v, std::string_view) { return set_flag(r.mirror_delete, v); }},
    {{"DRYRUN"}, [](CommandRecord& r, std::string& v, std::string_view) { return set_flag(r.dry_run, v); }},
    // Given again, a pattern is added to those before it.
    {{"EXCLUDE"},
     [](CommandRecord& r, std::string& v, std::string_view name) {
       const std::string pattern = variable_value(v);
       if (pattern.empty()) return Refusal{format_text("An EXCLUDE pattern must not be empty.")};
       if (pattern.find('\n') != std::string::npos)
         return Refusal{format_text("An EXCLUDE pattern must not hold a line break.")};
       // Patterns are joined by line feeds, which is why a pattern may not hold one. They are not
       // converted like paths, so a backslash in a pattern stays.
       const std::string all = r.exclude.empty() ? pattern : r.exclude.str() + "\n" + pattern;
       if (r.exclude.try_set(all)) return Refusal{};
       return refused_value(name, all, r.exclude.limit);
     }},
    {{"RETRIES", "RETRY"}, retry_value},
    {{"RETRYWAIT", "RETRYDELAY"}, retry_value},
    {{"CONNECTTIMEOUT", "CONNTIMEOUT"}, retry_value},
    {{"TIMEOUT", "SILENCETIMEOUT"}, retry_value},
    {{"REPORT", "JSONREPORT"}, text<&CommandRecord::report_file>},
    {{"CHECKSUM", "DIGEST"},
     [](CommandRecord& r, std::string& v, std::string_view) {
       std::string value = trimmed(variable_value(v));
       to_lower_ascii(value);
       if (value == "sha256" || value == "sha-256") {
         r.checksum = 1;
       } else if (value == "no" || value == "none" || value == "off") {
         r.checksum = 0;
       } else {
         return Refusal{format_text("The CHECKSUM value must be sha256 or no (%s).", v.c_str())};
       }
       return Refusal{};
     }},
    {{"PARALLEL"}, [](CommandRecord& r, std::string& v, std::string_view) { return parse_parallel(v, r.parallel); }},
    {{"PASSWORDCOMMAND", "PASSCMD", "PWCMD"}, text<&CommandRecord::password_command>},
    {{"CERT", "CLIENTCERT"}, text<&CommandRecord::cert_file>},
    {{"KEY", "CLIENTKEY"}, text<&CommandRecord::key_file>},
    {{"SOCKSPROXY", "SOCKS"}, text<&CommandRecord::socks_proxy>},
    {{"NETRC"}, [](CommandRecord& r, std::string& v, std::string_view) {
       r.netrc = choice_of(v);
       return Refusal{};
     }},
};

// Returns a pointer into the constant table, or null for an unknown or empty word. The pointer
// stays valid while the program runs, and so do the names taken from it.
const KeywordRow* find_row(std::string_view word) {
  if (word.empty()) return nullptr;
  for (const KeywordRow& row : kKeywords)
    for (std::string_view name : row.names) {
      if (name.empty()) break;
      if (equals_ignore_case(word, name)) return &row;
    }
  return nullptr;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Levenshtein distance without regard to ASCII letter case.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // A single row is enough: before round i, row[j] is the distance between the first i - 1 letters
  // of a and the first j of b. Two swapped letters count as two edits, so "HOTS" is at distance 2
  // from "HOST".
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old value is kept before it is overwritten, because the next column needs it as its
      // diagonal.
      std::size_t above = row[j];
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The words of the job file's first line, read again by the control-file
// pre-pass as a keyword line ("sub" is SUBJECT's).
bool is_job_word(std::string_view word) {
  return equals_any_ignore_case(word, {"command", "cmd", "subcommand", "scmd"});
}

}  // namespace

// Hands out the names row by row, main keyword first and without the empty slots. The views point
// at string literals, so they outlive the returned vectors.
std::vector<std::vector<std::string_view>> keyword_rows() {
  std::vector<std::vector<std::string_view>> rows;
  for (const KeywordRow& row : kKeywords) {
    std::vector<std::string_view> names;
    for (std::string_view name : row.names)
      if (!name.empty()) names.push_back(name);
    rows.push_back(std::move(names));
  }
  return rows;
}

std::string_view find_keyword(std::string_view word) {
  const KeywordRow* row = find_row(word);
  // An unknown word gives an empty view, which equals no keyword, so callers can compare the
  // result without a separate test.
  return row ? row->names[0] : std::string_view();
}

// Prefers a name within a few edits and falls back on a name the word begins. "PASWORD" is one
// edit from PASSWORD; "CHECK" is three edits from CHECKSUM, too far, but is found as its
// beginning. The result may be a synonym, not just a main keyword.
std::string closest_keyword(std::string_view word) {
  if (word.empty()) return {};
  std::string best;
  // One more than the largest distance allowed, so the first close name is accepted. As later
  // names must be strictly closer, a tie goes to the earlier one in the table.
  std::size_t best_distance = 3;
  std::string prefix_of;
  for (const KeywordRow& row : kKeywords) {
    for (std::string_view name : row.names) {
      if (name.empty()) break;
      // Short names are close only to one edit, one-letter names never:
      // "X" is not a misspelt "T".
      const std::size_t allowed = name.size() >= 4 ? 2 : name.size() >= 2 ? 1 : 0;
      // Lengths further apart than that are never close (and a long word
      // would make the comparison slow).
      const std::size_t apart =
          word.size() > name.size() ? word.size() - name.size() : name.size() - word.size();
      const std::size_t d = apart > allowed ? allowed + 1 : edit_distance(word, name);
      if (d <= allowed && d < best_distance) {
        best_distance = d;
        best = name;
      }
      // At least three letters are needed for this, and the shortest name that begins with them
      // wins.
      if (word.size() >= 3 && name.size() > word.size() && starts_with_ignore_case(name, word) &&
          (prefix_of.empty() || name.size() < prefix_of.size()))
        prefix_of = name;
    }
  }
  return best.empty() ? prefix_of : best;
}

Refusal unknown_keyword(std::string_view word) {
  const std::string shown(word);
  const std::string close = closest_keyword(word);
  if (close.empty()) return {format_text("Keyword %s is not valid.", shown.c_str())};
  return {format_text("Keyword %s is not valid. Did you mean %s?", shown.c_str(), close.c_str())};
}

Refusal apply_keyword(CommandRecord& record, std::string_view keyword, std::string& value) {
  const KeywordRow* row = find_row(keyword);
  if (!row) return unknown_keyword(keyword);
  // The row gets its main keyword as the name, so a refusal it builds from that name shows the
  // main keyword even when a synonym was typed. `value` may be changed on the way, for instance
  // put into lower case.
  return row->apply(record, value, row->names[0]);
}

void normalise_note_text(CommandRecord& record) {
  // The note is a file name or the text itself: only a name is converted,
  // so message text goes out exactly as the user wrote it.
  std::string text = record.note_text.str();
  std::string as_path = text;
  normalise_path(as_path, kLocalForm);
  // `docs\note.txt` is replaced by `docs/note.txt` only if such a file exists. Otherwise the text
  // stays untouched, with its quotes, outer blanks and backslashes.
  if (as_path != text && file_exists(as_path)) record.note_text.set(as_path);
}

// Runs over the whole record after each parse, so fields converted earlier are converted again. A
// new conversion added here must therefore leave text that is already converted unchanged.
void normalise_record_paths(CommandRecord& record) {
  normalise_path(record.local_file, kLocalForm);
  normalise_path(record.local_dir, kLocalForm);
  normalise_path(record.message_file, kLocalForm);
  normalise_path(record.ca_file, kLocalForm);
  if (record.report_file != "-") normalise_path(record.report_file, kLocalForm);
  normalise_path(record.cert_file, kLocalForm);
  normalise_path(record.key_file, kLocalForm);
  normalise_note_text(record);
  normalise_path(record.host_file, kHostForm);
  normalise_path(record.host_dir, kHostForm);
}

// Applies the pairs from left to right, so for a simple field the later of two equal keywords
// wins. In `HOST(a) TYPE(b` the first value ends at 6; the second has neither ")" nor a blank
// after it and runs to the end. Text after the last pair is ignored when it holds no "(".
Refusal parse_keyword_pairs(std::string& text, CommandRecord& record) {
  Refusal refusal;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n && !refusal) {
    while (pos < n && text[pos] == ' ') ++pos;
    std::size_t open = text.find('(', pos);
    if (open == std::string::npos) break;
    std::string keyword = text.substr(pos, open - pos);
    trim_text(keyword);
    std::size_t start = open + 1;
    // The first ")" ends the value, so a value cannot contain one, not even inside quotes.
    std::size_t close = text.find(')', start);
    std::size_t end;
    bool to_end = false;
    if (close != std::string::npos) {
      end = close;
    } else {
      // Without any ")" left, the value ends at the next blank, so further pairs on the line can
      // still be read.
      end = text.find(' ', start);
      if (end == std::string::npos) {
        end = n;
        to_end = true;
      }
    }
    std::string value = text.substr(start, end - start);
    // The value of a job word is passed over without being stored or refused.
    if (!is_job_word(keyword)) refusal = apply_keyword(record, keyword, value);
    if (to_end) break;
    pos = end + 1;
  }
  // This is reached after a refusal too. The values applied before the refused pair stay in the
  // record, so a caller that must not keep them has to work on a copy.
  normalise_record_paths(record);
  return refusal;
}

void normalise_path(std::string& text, PathForm form) {
  // Quotes become blanks before the trimming; the other way round, the outer quotes would leave
  // blanks at both ends. `"my dir\a"` ends up as `my dir/a`, with the inner blank kept.
  replace_all(text, '"', ' ');
  trim_text(text);
  // Both forms use "/" on Linux; backslashes written for the old system
  // still name the right files.
  (void)form;
  replace_all(text, '\\', '/');
}

}  // namespace brimlet

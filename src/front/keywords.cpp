/*
 * Turns KEYWORD(value) pairs into record fields. Two parsers, one for control-file text and one
 * for argument vector elements, cut out a keyword and its value and hand them to apply_keyword,
 * which finds the row in kKeywords and runs its function. Most text values pass through
 * variable_value on the way, which can replace them by a profile variable. Pairs apply in the
 * order read, so a later text value overwrites an earlier one. Paths are converted after the
 * pairs, and of the two parsers only the control-file one does that itself.
 */
#include "front/keywords.h"

#include <array>

#include "platform/find_file.h"
#include "support/profile.h"
#include "support/text_utils.h"

namespace brimlet {

// Zero means a match, as with strcmp, so a caller must not read the result as a truth value.
int matches_any(std::string_view word, std::initializer_list<std::string_view> synonyms) {
  for (std::string_view s : synonyms)
    if (equals_ignore_case(word, s)) return 0;
  return 1;
}

// An unset or empty variable falls back to the literal text, so "&name" is then stored with its
// sign. With a capacity of 10 a literal keeps 9 characters. The capacity must be at least 1,
// because the subtraction is unsigned.
std::string variable_value(std::string_view value, std::size_t capacity) {
  if (!value.empty() && (value[0] == '&' || value[0] == '$')) {
    std::string found;
    // A variable's value is cut one shorter than a literal value.
    profile_get(kAppName, value.substr(1), found, capacity - 1);
    if (!found.empty()) return found;
  }
  return std::string(value.substr(0, capacity - 1));
}

namespace {

// An empty value counts as yes. One beginning with "n" leaves the flag as it was instead of
// clearing it, so the outcome also depends on what the record held before.
void set_flag(std::int32_t& flag, std::string& value) {
  to_lower_ascii(value);
  if (value.empty() || value[0] != 'n') flag = 1;
}

using Apply = void (*)(CommandRecord&, std::string&);

}  // namespace

// Whole words are compared, not first letters: "yes" and "y" match, "yep" and an empty value give
// kTlsInvalid, which the caller has to test for.
std::int32_t tls_mode_of(std::string_view value) {
  std::string v = trimmed(value);
  to_lower_ascii(v);
  if (v == "no" || v == "n" || v == "off") return kTlsNo;
  if (v == "yes" || v == "y" || v == "on") return kTlsYes;
  if (v == "implicit" || v == "i") return kTlsImplicit;
  return kTlsInvalid;
}

namespace {

struct KeywordRow {
  // Unused places stay empty and end the search in apply_keyword, so names must be filled from the
  // front without gaps. LOCALFILE uses all nine; a tenth synonym needs a larger array.
  std::array<std::string_view, 9> names;  // the keyword, then its synonyms
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  Apply apply;
};

// The keyword vocabulary; no word belongs to two rows.
const KeywordRow kKeywords[] = {
    {{"USERID", "USER", "U"}, [](CommandRecord& r, std::string& v) { assign_value(r.userid, v); }},
    {{"PASSWORD", "PASS", "PW"},
     [](CommandRecord& r, std::string& v) { assign_value(r.password, v); }},
    {{"HOST"}, [](CommandRecord& r, std::string& v) { assign_value(r.host, v); }},
    {{"HOSTFILE", "HFILE", "HF", "SOURCEFILE", "SFILE", "SF"},
     [](CommandRecord& r, std::string& v) { assign_value(r.host_file, v); }},
    {{"LOCALFILE", "LFILE", "LF", "PCFILE", "PFILE", "PF", "TARGETFILE", "TFILE", "TF"},
     [](CommandRecord& r, std::string& v) { assign_value(r.local_file, v); }},
    {{"CONTROLFILE", "CFILE", "CF"},
     [](CommandRecord& r, std::string& v) { assign_value(r.control_file, v); }},
    {{"HOSTDIRECTORY", "HOSTDIR", "HDIR", "HD"},
     [](CommandRecord& r, std::string& v) {
       // Stored first and shortened afterwards, so a directory that came from a profile variable
       // loses its closing separator too.
       assign_value(r.host_dir, v);
       // A backslash becomes "/" in the host form, so it ends it as well.
       std::string s = r.host_dir.str();
       // One separator is removed: "pub/" becomes "pub". The size test keeps a lone "/" from
       // turning into an empty field, which would mean no directory.
       if (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
         r.host_dir.set(s.substr(0, s.size() - 1));
     }},
    {{"LOCALDIRECTORY", "LOCALDIR", "LDIR", "LD"},
     [](CommandRecord& r, std::string& v) {
       assign_value(r.local_dir, v);
       // Either separator may end it; a lone "/" (or "\") is the root.
       std::string s = r.local_dir.str();
       if (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
         r.local_dir.set(s.substr(0, s.size() - 1));
     }},
    {{"PORT"},
     [](CommandRecord& r, std::string& v) {
       // Numbers bypass assign_value, so no profile variable is looked up for them here.
       // port_given marks the port as the user's, which keeps a default chosen later from
       // replacing it.
       r.port = decimal_int(v);
       r.port_given = 1;
     }},
    {{"SITECOMMAND", "SITECMD", "SITE", "SC"},
     [](CommandRecord& r, std::string& v) { assign_value(r.site_command, v); }},
    {{"TYPE", "MODE"},
     [](CommandRecord& r, std::string& v) {
       // Only the first letter counts, in either case: "ASCII" gives 1, while "binary" and an
       // empty value give 0.
       to_lower_ascii(v);
       r.ascii_mode = (!v.empty() && v[0] == 'a') ? 1 : 0;
     }},
    {{"MESSAGEFILE", "MESSAGES", "MSGS", "MF"},
     [](CommandRecord& r, std::string& v) { assign_value(r.message_file, v); }},
    {{"FROM", "F"}, [](CommandRecord& r, std::string& v) { assign_value(r.mail_from, v); }},
    {{"TO", "T"}, [](CommandRecord& r, std::string& v) { assign_value(r.mail_to, v); }},
    {{"SUBJECT", "SUBJ", "SUB"},
     [](CommandRecord& r, std::string& v) { assign_value(r.subject, v); }},
    {{"SMTPSERVER", "SMTP", "SS"}, [](CommandRecord& r, std::string& v) { assign_value(r.host, v); }},
    {{"NOTETEXT", "BODY", "TEXT"},
     [](CommandRecord& r, std::string& v) { assign_value(r.note_text, v); }},
    {{"SINCE", "ASOF"}, [](CommandRecord& r, std::string& v) { assign_value(r.since, v); }},
    {{"HOST-LOCALTIMEDIFFERENCE", "TIMEDIF", "HLTD", "TD", "ADDHOURS", "ADDH", "AH"},
     [](CommandRecord& r, std::string& v) { assign_value(r.time_difference, v); }},
    {{"MESSAGENUMBERS", "NOTES", "NOTENUMBERS", "MSGNUMS", "MN", "NN"},
     [](CommandRecord& r, std::string& v) { assign_value(r.message_numbers, v); }},
    {{"HEADERS", "HDR"}, [](CommandRecord& r, std::string& v) { set_flag(r.headers, v); }},
    {{"DELETE", "ERASE", "DEL", "DELE"},
     [](CommandRecord& r, std::string& v) { set_flag(r.delete_after, v); }},
    {{"REPLACE", "REPL", "REP", "RE"},
     [](CommandRecord& r, std::string& v) { set_flag(r.replace, v); }},
    {{"SEPARATOR", "DIVIDER", "DIV", "SEP"},
     [](CommandRecord& r, std::string& v) { assign_value(r.separator, v); }},
    {{"CASE", "CS"},
     [](CommandRecord& r, std::string& v) {
       // "Upper" gives 1 and "lower" gives 2; anything else, an empty value included, gives 0.
       to_lower_ascii(v);
       r.name_case = v.empty() ? 0 : v[0] == 'u' ? 1 : v[0] == 'l' ? 2 : 0;
     }},
    {{"PROXYHOST", "PHOST", "PH"},
     [](CommandRecord& r, std::string& v) { assign_value(r.proxy_host, v); }},
    {{"PROXYPORT", "PPORT", "PP"}, [](CommandRecord& r, std::string& v) { r.proxy_port = decimal_int(v); }},
    {{"PAUSE", "WAIT", "STOP"}, [](CommandRecord& r, std::string& v) { r.pause = decimal_int(v); }},
    {{"PROXYIGNOREFILE", "IGNOREFILE", "PIFILE"},
     [](CommandRecord& r, std::string& v) { assign_value(r.proxy_ignore_file, v); }},
    {{"CHANGEDIR", "CHDIR", "CD"},
     [](CommandRecord& r, std::string& v) { assign_value(r.change_dir, v); }},
    {{"TLS", "SSL", "SECURE"}, [](CommandRecord& r, std::string& v) { r.tls_mode = tls_mode_of(v); }},
    {{"CACERT"}, [](CommandRecord& r, std::string& v) { assign_value(r.ca_file, v); }},
    {{"TLSVERIFY"},
     [](CommandRecord& r, std::string& v) {
       // The field has the opposite sense of the keyword: TLSVERIFY(no) sets it to 1. Every other
       // value, even an empty one, sets it to 0 and so keeps verification on.
       to_lower_ascii(v);
       r.tls_no_verify = !v.empty() && v[0] == 'n' ? 1 : 0;
     }},
    {{"NEWONLY", "NEW"}, [](CommandRecord& r, std::string& v) { set_flag(r.new_only, v); }},
    {{"NOTEFILE", "TEXTFILE", "BODYFILE"},
     [](CommandRecord& r, std::string& v) { assign_value(r.note_file, v); }},
};

}  // namespace

// The first matching row wins. A row's function may lower-case `value`, so the caller should not
// expect its text back unchanged. An unknown keyword changes nothing and returns 0.
int apply_keyword(CommandRecord& record, std::string_view keyword, std::string& value) {
  if (keyword.empty()) return 0;
  for (const KeywordRow& row : kKeywords) {
    for (std::string_view name : row.names) {
      if (name.empty()) break;
      if (equals_ignore_case(keyword, name)) {
        row.apply(record, value);
        return 1;
      }
    }
  }
  return 0;
}

void normalise_note_text(CommandRecord& record) {
  // The note is a file name or the text itself: only a name is converted,
  // so message text goes out exactly as the user wrote it.
  std::string text = record.note_text.str();
  std::string as_path = text;
  normalise_path(as_path, kLocalForm);
  // The file test keeps a message such as "either\or" from being rewritten unless its converted
  // form really names a file.
  if (as_path != text && file_exists(as_path)) record.note_text.set(as_path);
}

void normalise_record_paths(CommandRecord& record) {
  normalise_path(record.local_file, kLocalForm);
  normalise_path(record.local_dir, kLocalForm);
  normalise_path(record.message_file, kLocalForm);
  normalise_path(record.ca_file, kLocalForm);
  normalise_note_text(record);
  normalise_path(record.host_file, kHostForm);
  normalise_path(record.host_dir, kHostForm);
}

// The first ")" after the "(" ends a value, so a value cannot hold one. When no ")" is left, the
// value ends at the next blank or at the end of the text: in "HOST(a.b) PORT(21" the second pair
// still gives "21".
void parse_keyword_pairs(std::string& text, CommandRecord& record) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    while (pos < n && text[pos] == ' ') ++pos;
    std::size_t open = text.find('(', pos);
    if (open == std::string::npos) break;
    // All the text since the last pair becomes the keyword, so a stray word spoils the pair after
    // it: "x HOST(a)" looks up "x HOST", which is unknown and skipped.
    std::string keyword = text.substr(pos, open - pos);
    trim_text(keyword);
    std::size_t start = open + 1;
    std::size_t close = text.find(')', start);
    std::size_t end;
    bool to_end = false;
    if (close != std::string::npos) {
      end = close;
    } else {
      end = text.find(' ', start);
      if (end == std::string::npos) {
        end = n;
        to_end = true;
      }
    }
    std::string value = text.substr(start, end - start);
    apply_keyword(record, keyword, value);
    if (to_end) break;
    pos = end + 1;
  }
  // Runs once after the last pair, when the fields hold their final values with variables already
  // replaced.
  normalise_record_paths(record);
}

// Each element holds at most one pair, and a value may contain blanks because the element's end
// bounds it. Paths stay as typed, so normalise_record_paths has to follow.
void apply_command_line_pairs(CommandRecord& record, int argc, char** argv) {
  // Elements 0 to 2 are the program, the command and the subcommand.
  for (int i = 3; i < argc; ++i) {
    // A null element reads as empty text, has no "(" and is skipped.
    std::string_view element = argv[i] ? argv[i] : "";
    std::size_t open = element.find('(');
    if (open == std::string_view::npos) continue;
    std::string_view keyword = element.substr(0, open);
    std::size_t close = element.find(')', open + 1);
    // Without a ")" the value is the rest of the element, so "HOST(a.b" still gives "a.b".
    std::string value(element.substr(open + 1, close == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : close - open - 1));
    trim_text(value);
    apply_keyword(record, keyword, value);
  }
}

void normalise_path(std::string& text, int form) {
  // Quotes are replaced before trimming, so the blanks they leave at either end go as well; a
  // quoted path comes out bare.
  replace_char(text, ' ', '"');
  trim_text(text);
  // Both forms use "/" on Linux; backslashes written for the old system
  // still name the right files.
  (void)form;
  replace_char(text, '/', '\\');
}

}  // namespace brimlet

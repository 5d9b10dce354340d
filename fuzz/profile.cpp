// The profile: reading one value from any file, and a read-modify-rewrite
// that must leave every line it does not mean to change byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/profile.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// Lines as stored: split at LF, a last line without LF included. Raw, so a
// CR before the LF stays part of the line.
std::vector<std::string> raw_lines(std::string_view data) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(data.substr(start));
      break;
    }
    lines.emplace_back(data.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::string without_cr(std::string s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

// Drops the key lines of `key` inside `app`: what a rewrite of that key may
// change. Everything else must survive.
std::vector<std::string> kept_lines(const std::vector<std::string>& lines, std::string_view app,
                                    std::string_view key) {
  std::vector<std::string> kept;
  bool in_app = app.empty();  // lines before any header belong to ""
  for (const std::string& raw : lines) {
    std::string line = without_cr(raw);
    if (!line.empty() && line[0] == '[') {
      std::size_t close = line.find(']', 1);
      in_app = equals_ignore_case(line.substr(1, close == std::string::npos ? std::string::npos : close - 1), app);
    } else if (in_app) {
      std::size_t eq = line.find('=');
      if (eq != std::string::npos && equals_ignore_case(std::string_view(line).substr(0, eq), key)) continue;
    }
    kept.push_back(raw);
  }
  return kept;
}

// A reference reading: the first key line of the application.
bool model_read(const std::vector<std::string>& lines, std::string_view app, std::string_view key,
                std::string& value) {
  std::string current;
  for (const std::string& raw : lines) {
    std::string line = without_cr(raw);
    if (!line.empty() && line[0] == '[') {
      std::size_t close = line.find(']', 1);
      current = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      continue;
    }
    std::size_t eq = line.find('=');
    if (!line.empty() && eq != std::string::npos && equals_ignore_case(current, app) &&
        equals_ignore_case(std::string_view(line).substr(0, eq), key)) {
      value = line.substr(eq + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // What DEFINE lets through: no line end anywhere, no "=" in a key, no "]"
  // in an application name, a key that does not look like a header.
  std::string app = clean(in.ConsumeRandomLengthString(40), std::string("]\r\n\0", 4));
  std::string key = clean(in.ConsumeRandomLengthString(40), std::string("=\r\n\0", 4));
  while (!key.empty() && key[0] == '[') key.erase(0, 1);
  // The program writes only its own applications; the nameless one before
  // the first header is for reading.
  if (app.empty()) app = "Brimlet";
  std::string value = clean(in.ConsumeRandomLengthString(80), std::string("\r\n\0", 3));
  const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(1, 600);
  std::string content = in.ConsumeRemainingBytesAsString();
  // A NUL inside a line ends nothing in a profile reader that reads whole
  // lines; keep the model simple by leaving NUL out.
  content = clean(content, std::string("\0", 1));

  const std::string path = scratch_file("brimlet.ini");
  write_whole(path, content);
  // A UTF-8 byte-order mark is no part of the first line; the model reads
  // the text after it.
  const bool mark = content.rfind("\xEF\xBB\xBF", 0) == 0;
  const std::vector<std::string> before = raw_lines(mark ? content.substr(3) : content);

  // Reading.
  std::string buffer;
  std::size_t n = read_profile_value(app, key, "dflt", buffer, capacity, path);
  std::string want;
  if (!model_read(before, app, key, want) || want.empty()) want = "dflt";
  want = want.substr(0, capacity - 1);
  FUZZ_CHECK(n == buffer.size() && buffer == want, "read finds the first key line of the application");
  std::string kept_text = "kept";
  read_profile_value(app, key + "\x01missing", "", kept_text, capacity, path);
  FUZZ_CHECK(kept_text == std::string("kept").substr(0, capacity - 1) || kept_text == "kept",
             "a missing key leaves the buffer's text");

  // Rewriting.
  if (key.empty()) return 0;
  if (content.rfind("\xFF\xFE", 0) == 0 || content.rfind("\xFE\xFF", 0) == 0) {
    FUZZ_CHECK(!write_profile_value(app, key, value, path), "a UTF-16 profile is not rewritten");
    FUZZ_CHECK(read_whole(path) == content, "a profile that is not rewritten stays whole");
    return 0;
  }
  FUZZ_CHECK(write_profile_value(app, key, value, path), "rewrite succeeds");
  std::string after_text = read_whole(path);
  if (mark) {
    FUZZ_CHECK(after_text.rfind("\xEF\xBB\xBF", 0) == 0, "a byte-order mark stays");
    after_text.erase(0, 3);
  }
  const std::vector<std::string> after = raw_lines(after_text);
  FUZZ_CHECK(after_text.empty() || after_text.back() == '\n', "every line ends with LF");

  std::string got;
  const bool found = model_read(after, app, key, got);
  if (value.empty()) {
    FUZZ_CHECK(!found, "an empty value removes the key");
  } else {
    FUZZ_CHECK(found && got == value, "the new value is what reading finds");
  }
  std::string read_back;
  read_profile_value(app, key, "", read_back, 10000, path);
  FUZZ_CHECK(read_back == (value.empty() ? std::string() : value), "reader agrees with the rewrite");

  // Every other line survives, in order, byte for byte; at most an empty
  // line and the application's header are added at the end.
  std::vector<std::string> kept_before = kept_lines(before, app, key);
  std::vector<std::string> kept_after = kept_lines(after, app, key);
  std::vector<std::string> header_only = kept_before;
  if (!before.empty()) header_only.push_back("");
  header_only.push_back("[" + app + "]");
  FUZZ_CHECK(kept_after == kept_before || (!value.empty() && kept_after == header_only),
             "the rewrite changes only the key's own lines");
  return 0;
}

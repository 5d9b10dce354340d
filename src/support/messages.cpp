#include "support/messages.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr std::size_t kMessageLimit = 199;
constexpr std::size_t kProgressWidth = 70;

__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::vector<char> buf(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  std::string text(buf.data(), static_cast<std::size_t>(needed));
  if (text.size() > kMessageLimit) text.resize(kMessageLimit);
  // Messages carry server text: never let it drive the user's terminal.
  return shown_text(text);
}

// "YYYY-MM-DD HH:MM:SS " in local time: a message file read later tells
// when each line was written.
std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local) == 0) return {};
  return text;
}

}  // namespace

Destination destination_kind(std::string_view destination) {
  for (auto word : {"none", "quiet"})
    if (equals_ignore_case(destination, word)) return Destination::silent;
  for (auto word : {"con", "cons", "console", "screen"})
    if (equals_ignore_case(destination, word)) return Destination::console;
  return Destination::file;
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

void write_message(const char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  switch (destination_kind(destination)) {
    case Destination::silent:
      return;
    case Destination::console: {
      std::string line = "\n" + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return;
    }
    case Destination::file: {
      text = time_stamp() + text + "\n";
      std::FILE* f = std::fopen(destination, "a");
      if (!f) return;
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      return;
    }
  }
}

void write_progress(const char* destination, const char* format, ...) {
  if (destination_kind(destination) != Destination::console) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  if (text.size() < kProgressWidth) text.resize(kProgressWidth, ' ');
  text.push_back('\r');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brimlet

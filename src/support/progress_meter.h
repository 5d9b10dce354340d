#pragma once
// How far a transfer is, for a person at a terminal: on standard error one
// line, redrawn at most ten times a second, that begins with the
// transfer's own progress text for the bytes so far ("[39% Completed]")
// and goes on with the
// percentage (when the size is known and the text lacks it), the bytes,
// the rate, the time left and, within a batch, "file k of n". Off a
// terminal the texts are written as they are (support/progress_log.h
// decides how often).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace brimlet {

class Reporter;

// Which file of a batch this thread moves, while it lives: the "file k of
// n" of the progress line. Sessions on several threads each have their own.
class BatchPosition {
 public:
  BatchPosition(int number, int count);
  ~BatchPosition();
  BatchPosition(const BatchPosition&) = delete;
  BatchPosition& operator=(const BatchPosition&) = delete;

 private:
  int outer_number_;
  int outer_count_;
};

class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRedraw{100};

  // The transfer's progress text for a number of bytes.
  using TextOf = std::function<std::string(std::int64_t bytes)>;

  // `size` < 0 when it is not known.
  TransferMeter(const Reporter& to, std::int64_t size, TextOf text_of);

  // Bytes moved so far. `design_line`: the transfer writes its progress
  // line here (off a terminal it is written as it is); on a terminal the
  // line is redrawn whenever it is due, design line or not.
  void advance(std::int64_t bytes, bool design_line);

  // The line as drawn after `text` with `bytes` of `size` moved in
  // `elapsed`, at most `limit` characters (for the tests of its form).
  static std::string line(const std::string& text, std::int64_t bytes, std::int64_t size,
                          std::chrono::milliseconds elapsed, int number, int count, std::size_t limit = 79);

 private:
  const Reporter& to_;
  const std::int64_t size_;
  const TextOf text_of_;
  const bool terminal_;
  const Clock::time_point started_;
};

// "1.2 MiB", "512 B", the binary units.
std::string byte_text(double bytes);

}  // namespace brimlet

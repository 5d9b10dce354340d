#pragma once
// TRACE(yes): how the run moved its bytes, told on standard error in whole
// lines (never on standard output, which may carry a file's data). Off
// unless the entry turns it on; one switch for the whole process.

#include <string_view>

namespace brimlet {

void set_tracing(bool on);
[[nodiscard]] bool tracing();
// "Trace: TEXT" and a line end in one write, so lines of several threads
// never mix. Nothing when tracing is off.
void trace_line(std::string_view text);

}  // namespace brimlet

#pragma once
// Shared pieces of the fuzz targets: a failed invariant aborts with a
// message, so libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/command_record.h"

#define FUZZ_CHECK(cond, what)                                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "invariant failed: %s (%s) at %s:%d\n", what, #cond, __FILE__, \
                   __LINE__);                                                          \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace brimlet::fuzz {

// A private directory for the files a target writes, removed at exit.
const std::string& scratch_dir();
std::string scratch_file(std::string_view name);
void write_whole(const std::string& path, std::string_view data);
std::string read_whole(const std::string& path);

// Points the profile at a scratch file holding a few variables (one with a
// quote, a backslash and a slash; one longer than any field), so values
// written "&name" exercise the substitution and its cut.
void use_fuzz_profile();

// Every text field still ends inside its capacity.
void check_fields_terminated(const CommandRecord& record);

// What no keyword may change: operation flags and run-time fields. Flags
// stay 0/1 and only ever go up; CASE is 0, 1 or 2; TYPE is 0 or 1.
void check_keyword_effects(const CommandRecord& before, const CommandRecord& after);

// The five path fields that normalisation always converts: no double quote,
// no backslash, no blank, tab or line feed at either end.
void check_paths_normalised(const CommandRecord& record);

// Byte-wise record equality (records are trivially copyable and start zeroed).
bool same_record(const CommandRecord& a, const CommandRecord& b);

// A record with every byte zero, as the dispatch creates it.
CommandRecord zero_record();

bool is_trim_char(char c);

// What a line reader keeps of one line: up to 1023 bytes, then a CR at its
// end dropped (the reference for the socket-reading targets).
std::string kept_line(std::string_view raw);

// `s` without any of the `banned` characters.
std::string clean(std::string_view s, std::string_view banned);

// Every network wait of this process a thousandth of its length, so an
// input that makes a reader wait costs no fuzzing time (set once).
void use_short_limits();

// A connected socket pair whose peer side (fds[1]) has already sent `data`
// and shut its writing side, so a reader on fds[0] meets it and then the
// end of the stream. The caller closes both.
void preloaded_socket_pair(std::string_view data, int fds[2]);

// What a socket has waiting now, after `buffered` (the bytes a reader
// already holds): the part of the stream no reader has taken.
std::string unread_bytes(std::string_view buffered, int fd);

}  // namespace brimlet::fuzz

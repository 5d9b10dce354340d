#pragma once
// One scripted case of a client library, as a test data file holds it: the
// driver run on a record against the peer's script, the code it must end
// with, messages that must appear, and what else the case checks.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/command_record.h"
#include "harness/harness.h"
#include "harness/peer.h"

namespace brimlet::test {

// A case's driver: a plain function (an overloaded driver name picks its
// one-record form here) or any callable.
struct CaseDriver : std::function<int(CommandRecord&)> {
  CaseDriver(int (*f)(CommandRecord&)) : std::function<int(CommandRecord&)>(f) {}
  template <class F>
  CaseDriver(F f) : std::function<int(CommandRecord&)>(std::move(f)) {}
};

struct ScriptCase {
  const char* name;
  CaseDriver driver;
  std::string script;
  int code;
  std::vector<std::string> messages;                             // must appear
  std::function<void(CommandRecord&, const ScratchDir&)> setup;  // may be empty
  std::function<void(const ScratchDir&, Peer&)> check;           // may be empty
  double time_scale = 0;                                         // 0: the suite's
};

inline void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

inline std::string script_case_name(const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; }

}  // namespace brimlet::test

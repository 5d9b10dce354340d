#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brimlet {
namespace {

struct FakeSession {
  int worker = 0;
  bool lost = false;
  std::vector<std::size_t> ran;
};

// A plan whose sessions record what they ran; `fail` gives each unit's code.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<int, std::size_t>> runs;  // (worker, unit)
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};

  ParallelPlan<FakeSession> plan(int workers, const std::function<int(std::size_t)>& code) {
    ParallelPlan<FakeSession> p;
    p.workers = workers;
    p.open = [this](int w) {
      ++opened;
      auto s = std::make_unique<FakeSession>();
      s->worker = w;
      return s;
    };
    p.run = [this, code](FakeSession& s, std::size_t unit) {
      // Later units finish first, so the order of completion is not the
      // units' order.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (unit % 4)));
      std::lock_guard<std::mutex> lock(mutex);
      runs.emplace_back(s.worker, unit);
      return code(unit);
    };
    p.close = [this](FakeSession&) { ++closed; };
    return p;
  }
};

TEST(Parallel, OneWorkerRunsEveryUnitInOrderOnTheCallingThread) {
  Recorder rec;
  FakeSession first;
  const auto caller = std::this_thread::get_id();
  auto plan = rec.plan(1, [](std::size_t u) { return u == 2 ? 80 : 0; });
  auto run = plan.run;
  plan.run = [&](FakeSession& s, std::size_t u) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    return run(s, u);
  };
  const std::vector<int> results = run_parallel(first, 5, plan);
  EXPECT_EQ(results, (std::vector<int>{0, 0, 80, 0, 0}));
  EXPECT_EQ(rec.opened, 0);  // the caller's session alone
  ASSERT_EQ(rec.runs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rec.runs[i], std::make_pair(0, i));
}

TEST(Parallel, ManyWorkersRunEachUnitOnceAndKeepResultsInPlace) {
  Recorder rec;
  FakeSession first;
  constexpr std::size_t kUnits = 200;
  // Failures late and early: the run's result is the first in unit order.
  auto plan = rec.plan(8, [](std::size_t u) { return u == 150 ? 81 : u == 37 ? 79 : 0; });
  const std::vector<int> results = run_parallel(first, kUnits, plan);
  ASSERT_EQ(results.size(), kUnits);
  EXPECT_EQ(first_failure(results), 79);
  EXPECT_EQ(results[150], 81);
  std::multiset<std::size_t> seen;
  std::set<int> workers;
  for (auto [w, u] : rec.runs) {
    seen.insert(u);
    workers.insert(w);
  }
  EXPECT_EQ(seen.size(), kUnits);
  for (std::size_t u = 0; u < kUnits; ++u) EXPECT_EQ(seen.count(u), 1u) << u;
  EXPECT_EQ(rec.opened, 7);
  EXPECT_EQ(rec.closed, 7);  // every session a worker opened, never the caller's
  EXPECT_GT(workers.size(), 1u);
}

TEST(Parallel, NoMoreSessionsThanUnits) {
  Recorder rec;
  FakeSession first;
  run_parallel(first, 3, rec.plan(16, [](std::size_t) { return 0; }));
  EXPECT_EQ(rec.opened, 2);
  EXPECT_EQ(rec.runs.size(), 3u);
  Recorder none;
  EXPECT_TRUE(run_parallel(first, 0, none.plan(16, [](std::size_t) { return 0; })).empty());
  EXPECT_EQ(none.opened, 0);
}

TEST(Parallel, AWorkerThatCannotOpenLeavesItsShareToTheOthers) {
  Recorder rec;
  FakeSession first;
  auto plan = rec.plan(4, [](std::size_t) { return 0; });
  plan.open = [](int) { return std::unique_ptr<FakeSession>(); };
  const std::vector<int> results = run_parallel(first, 50, plan);
  EXPECT_EQ(first_failure(results), 0);
  ASSERT_EQ(rec.runs.size(), 50u);
  for (auto [w, u] : rec.runs) EXPECT_EQ(w, 0);
}

TEST(Parallel, ALostSessionStopsTakingUnitsButTheLastOneFinishesTheQueue) {
  Recorder rec;
  FakeSession first;
  auto plan = rec.plan(4, [](std::size_t) { return 0; });
  auto run = plan.run;
  // Every session is lost after its first unit: all but one leave, and the
  // last one runs what is left (failing, as one session would).
  plan.run = [&](FakeSession& s, std::size_t u) {
    const int code = s.lost ? 72 : run(s, u);
    s.lost = true;
    return code;
  };
  plan.usable = [](const FakeSession& s) { return !s.lost; };
  const std::vector<int> results = run_parallel(first, 40, plan);
  std::size_t failed = 0;
  for (int code : results) failed += code == 72 ? 1 : 0;
  EXPECT_EQ(failed + rec.runs.size(), 40u);
  EXPECT_GE(rec.runs.size(), 1u);
  EXPECT_LE(rec.runs.size(), 4u);
}

// Units known one at a time: the helpers start with the first and take
// each as it comes, the caller's session joins at finish(); each unit once,
// its result in its place.
TEST(ParallelStream, HelpersTakeUnitsAsTheyComeAndTheCallerJoinsAtTheEnd) {
  using Stream = ParallelStream<FakeSession, std::size_t>;
  std::mutex mutex;
  std::vector<std::pair<int, std::size_t>> runs;
  std::atomic<int> opened{0};
  Stream::Plan plan;
  plan.workers = 4;
  plan.open = [&](int w) {
    ++opened;
    auto s = std::make_unique<FakeSession>();
    s->worker = w;
    return s;
  };
  plan.run = [&](FakeSession& s, std::size_t& unit) {
    std::lock_guard<std::mutex> lock(mutex);
    runs.emplace_back(s.worker, unit);
    return unit % 7 == 3 ? static_cast<int>(unit) : 0;
  };
  FakeSession first;
  Stream stream(plan);
  std::size_t before_finish = 0;
  for (std::size_t u = 0; u < 60; ++u) {
    stream.add(u);
    if (u == 29) {
      // The helpers work while units are still being found.
      for (int i = 0; i < 2000; ++i) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          before_finish = runs.size();
        }
        if (before_finish >= 30) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  const std::vector<int> results = stream.finish(first);
  EXPECT_GE(before_finish, 30u);
  EXPECT_EQ(opened, 3);
  ASSERT_EQ(results.size(), 60u);
  EXPECT_EQ(first_failure(results), 3);
  EXPECT_EQ(results[10], 10);
  std::multiset<std::size_t> seen;
  for (auto [w, u] : runs) seen.insert(u);
  for (std::size_t u = 0; u < 60; ++u) EXPECT_EQ(seen.count(u), 1u) << u;
}

TEST(ParallelStream, LostHelpersLeaveTheRestToTheCaller) {
  using Stream = ParallelStream<FakeSession, std::size_t>;
  Stream::Plan plan;
  plan.workers = 3;
  plan.open = [](int w) {
    auto s = std::make_unique<FakeSession>();
    s->worker = w;
    return s;
  };
  std::atomic<int> by_caller{0};
  plan.run = [&](FakeSession& s, std::size_t&) {
    if (s.worker == 0) ++by_caller;
    s.lost = s.worker != 0;  // every helper is lost after one unit
    return 0;
  };
  plan.usable = [](const FakeSession& s) { return !s.lost; };
  FakeSession first;
  Stream stream(plan);
  for (std::size_t u = 0; u < 20; ++u) stream.add(u);
  const std::vector<int> results = stream.finish(first);
  EXPECT_EQ(first_failure(results), 0);
  EXPECT_GE(by_caller.load(), 18);
  // A stream given up without finish() ends its helpers and returns.
  Stream abandoned(plan);
  abandoned.add(0);
}

// Started before any unit is known (the sessions log on while the caller
// lists): with no unit at all, every session opened is closed again.
TEST(ParallelStream, StartedEarlyWithNothingToDoClosesItsSessions) {
  using Stream = ParallelStream<FakeSession, std::size_t>;
  std::atomic<int> opened{0}, closed{0};
  Stream::Plan plan;
  plan.workers = 5;
  plan.open = [&](int) {
    ++opened;
    return std::make_unique<FakeSession>();
  };
  plan.run = [](FakeSession&, std::size_t&) { return 0; };
  plan.close = [&](FakeSession&) { ++closed; };
  FakeSession first;
  {
    Stream stream(plan);
    stream.start();
    EXPECT_TRUE(stream.finish(first).empty());
  }
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(closed, 4);
}

}  // namespace
}  // namespace brimlet

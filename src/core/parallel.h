#pragma once
// Units of work (one file's transfer, one control-file record) over n
// sessions at once, each session with its own logon, each worker taking
// the next unit from one queue. What the user sees does not depend on n:
// every unit's result is kept in its place, the run's result is the first
// failure in the units' order, and with one worker the units run one after
// another on the calling thread, exactly as a plain loop would.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brimlet {

// PARALLEL(n) takes 1 to this many sessions.
inline constexpr int kMaxParallel = 16;

// The next unit to run, for any number of workers.
class UnitQueue {
 public:
  explicit UnitQueue(std::size_t count) : count_(count) {}
  // False when every unit has been taken.
  bool take(std::size_t& unit);
  [[nodiscard]] std::size_t count() const { return count_; }

 private:
  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
};

// Runs `body(worker)` for workers 0 .. n-1: worker 0 on the calling thread,
// the others each on a thread of its own, all joined before it returns.
// With n = 1 no thread is started.
void run_workers(int workers, const std::function<void(int worker)>& body);

// The first failure in the units' order, 0 when every unit succeeded.
int first_failure(const std::vector<int>& results);

// How a run over sessions of type `Session` goes. Worker 0 works on the
// session the caller already holds (logged on, its messages the run's);
// workers 1 .. n-1 open their own on their own thread.
template <class Session>
struct ParallelPlan {
  int workers = 1;
  // Opens worker `w`'s session; null when it could not (that worker takes
  // no unit, the others do its share).
  std::function<std::unique_ptr<Session>(int w)> open;
  // Runs one unit on a session: the unit's result (0 or its code).
  std::function<int(Session&, std::size_t unit)> run;
  // False when the session can no longer carry units (its connection was
  // lost): the worker stops, unless it is the last one working, which then
  // runs the rest as one session would. Empty: always usable.
  std::function<bool(const Session&)> usable;
  // Ends a session a worker opened (never the caller's).
  std::function<void(Session&)> close;
};

// Runs units 0 .. count-1 as `plan` says; each unit's result in its place.
template <class Session>
std::vector<int> run_parallel(Session& first, std::size_t count, const ParallelPlan<Session>& plan) {
  std::vector<int> results(count, 0);
  UnitQueue queue(count);
  const int workers = plan.workers < 1 ? 1 : plan.workers;
  // More sessions than units would log on for nothing.
  const int used = count < static_cast<std::size_t>(workers) ? (count == 0 ? 1 : static_cast<int>(count)) : workers;
  // The workers with a session: worker 0 from the start, each other one
  // once its session is open. A worker leaves only while another still
  // works, so the queue always empties.
  std::atomic<int> working{1};
  auto may_leave = [&working] {
    int now = working.load();
    while (now > 1)
      if (working.compare_exchange_weak(now, now - 1)) return true;
    return false;
  };
  auto work = [&](Session& session) {
    std::size_t unit = 0;
    while (queue.take(unit)) {
      results[unit] = plan.run(session, unit);
      if (plan.usable && !plan.usable(session) && may_leave()) return;
    }
    // Every unit is taken: this worker is done.
    working.fetch_sub(1);
  };
  run_workers(used, [&](int w) {
    if (w == 0) {
      work(first);
      return;
    }
    std::unique_ptr<Session> own = plan.open ? plan.open(w) : nullptr;
    if (!own) return;  // the others take its share
    working.fetch_add(1);
    work(*own);
    if (plan.close) plan.close(*own);
  });
  return results;
}

// Units that become known one at a time (a tree's files, directory by
// directory, while the caller's session lists the next): workers 1 .. n-1
// start with the first unit and take each as it comes; worker 0, the
// caller's session, joins once every unit is known. The results are those
// of run_parallel. Unit is what one unit needs, moved to the worker that
// takes it.
template <class Session, class Unit>
class ParallelStream {
 public:
  struct Plan {
    int workers = 1;
    std::function<std::unique_ptr<Session>(int w)> open;
    std::function<int(Session&, Unit&)> run;
    std::function<bool(const Session&)> usable;
    std::function<void(Session&)> close;
  };

  explicit ParallelStream(Plan plan) : plan_(std::move(plan)) {}
  // Without finish() (the caller gave up), the helpers stop after the
  // unit they are running.
  ~ParallelStream() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      stopped_ = true;
    }
    ready_.notify_all();
    // The jthreads join as they go.
  }
  ParallelStream(const ParallelStream&) = delete;
  ParallelStream& operator=(const ParallelStream&) = delete;

  // Adds the next unit; the helpers start with the first one.
  void add(Unit unit) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      units_.push_back(std::move(unit));
      results_.push_back(0);
    }
    ready_.notify_one();
    start();
  }

  // The helpers open their sessions and wait for units (add() starts them
  // too, with the first unit).
  void start() {
    if (started_) return;
    started_ = true;
    for (int w = 1; w < plan_.workers; ++w)
      helpers_.emplace_back([this, w] {
        std::unique_ptr<Session> own = plan_.open ? plan_.open(w) : nullptr;
        if (!own) return;  // the others take its share
        work(*own, false);
        if (plan_.close) plan_.close(*own);
      });
  }

  // Every unit is known: the caller's session works too until the queue is
  // empty and every worker is done. Each unit's result in its place.
  std::vector<int> finish(Session& first) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    work(first, true);
    helpers_.clear();  // joined
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:

  // Takes units until none is left and no more will come. A helper whose
  // session is lost leaves: the caller's session, which never leaves, will
  // run what is left.
  void work(Session& session, bool caller) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return next_ < units_.size() || closed_; });
      if (stopped_ || next_ == units_.size()) break;
      const std::size_t unit = next_++;
      Unit taken = std::move(units_[unit]);
      lock.unlock();
      const int code = plan_.run(session, taken);
      const bool lost = plan_.usable && !plan_.usable(session);
      lock.lock();
      results_[unit] = code;
      if (lost && !caller) break;
    }
  }

  Plan plan_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Unit> units_;
  std::vector<int> results_;
  std::size_t next_ = 0;
  bool closed_ = false;   // every unit is known
  bool stopped_ = false;  // no more units are to run
  bool started_ = false;  // the caller's thread alone reads and sets it
  std::vector<std::jthread> helpers_;
};

}  // namespace brimlet

#pragma once
// The Linux stand-ins of the design's event semaphores and worker threads.
// A worker never gets killed: every blocking step it takes waits with poll
// on its socket and on the block's stop event, so when the caller's limit
// passes, the caller sets the stop event and joins the worker, which has
// then finished touching the block, the buffers and the record.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "front/command_record.h"
#include "platform/unique_fd.h"

namespace brimlet {

// An event semaphore: post, wait with a limit, reset after every wait.
class Signal {
 public:
  void post();
  // 1 when posted (or already posted), 0 when `limit_ms` passed first;
  // -1 waits without limit. The signal is reset after every wait.
  int wait(int limit_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool posted_ = false;
};

// Set once by the caller; wakes every poll of the worker that includes it.
class StopEvent {
 public:
  StopEvent();
  void set();
  [[nodiscard]] bool is_set() const;
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The one parameter block a data worker receives.
struct WorkerBlock {
  Signal done_signal;
  Signal go_signal;
  int worker_socket = -1;      // the data socket
  int file_handle = -1;        // local file descriptor (1 for standard output)
  std::int64_t file_size = 0;  // size of a file being sent
  CommandRecord* command_record = nullptr;
  StopEvent stop;
  // Set by the worker: errno of a failed local write, a failed receive or
  // send, and the number of bytes moved.
  int write_error = 0;
  int io_error = 0;
  std::int64_t total = 0;
};

// What one data worker does. begin() writes the opening progress line;
// step() moves one block and returns false when the transfer has ended;
// finish() writes the closing progress line.
class DataWorker {
 public:
  virtual ~DataWorker() = default;
  virtual void begin(WorkerBlock& block) = 0;
  virtual bool step(WorkerBlock& block) = 0;
  virtual void finish(WorkerBlock& block) = 0;
};

// kTransferNoWorker: the worker thread could not be started (the callers'
// "no memory for the transfer" failure, code 21).
enum TransferOutcome : int { kTransferDone = 0, kTransferTimedOut = 1, kTransferNoWorker = 2 };

// Runs `worker` on its own thread step by step; gives up when one step takes
// longer than 60 s (scaled). Sets and clears `transfer_running`.
int supervise_transfer(CommandRecord& record, WorkerBlock& block, DataWorker& worker);

// Poll-based I/O for data workers, woken by the block's stop event.
// recv_some: bytes received, 0 at the end of the connection, -1 on error or
// stop. `peek` leaves the bytes in the socket.
long recv_some(WorkerBlock& block, char* buffer, std::size_t length, bool peek = false);
// Sends every byte; false on error or stop.
bool send_all(WorkerBlock& block, const char* data, std::size_t length);
// Writes every byte to the local file; false (errno in write_error) on error.
bool write_all_fd(WorkerBlock& block, int fd, const char* data, std::size_t length);

// Bulk blocks: at least 64 KiB so the network, not the program, is the limit.
inline constexpr std::size_t kBulkBlock = 256 * 1024;

}  // namespace brimlet

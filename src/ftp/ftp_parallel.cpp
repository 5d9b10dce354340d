#include "ftp/ftp_parallel.h"

#include "core/parallel.h"
#include "ftp/ftp_client.h"
#include "support/messages.h"
#include "support/progress_meter.h"

namespace brimlet {

int ensure_type(FtpSession& session, const CommandRecord& record) {
  if (session.type_sent == record.ascii_mode) return 0;
  CommandRecord typed = record;
  // Sent once for a type, accepted or not: a refusal fails the transfer
  // that asked, and is not asked again for the same type.
  session.type_sent = record.ascii_mode;
  return ftp_set_type(session, typed);
}

std::unique_ptr<FtpSession> open_sibling(const CommandRecord& logon, int type) {
  auto session = std::make_unique<FtpSession>();
  session->report = Reporter("quiet");
  CommandRecord record = logon;
  int result = ftp_open(*session, record);
  if (result == 0 && type >= 0) {
    record.ascii_mode = type;
    result = ensure_type(*session, record);
  }
  if (result != 0) {
    ftp_close(*session);
    return nullptr;
  }
  return session;
}

TransferQueue::TransferQueue(FtpSession& first, const CommandRecord& record)
    : first_(first), sessions_(parallel_sessions(record)) {}

void TransferQueue::add(File file, Unit unit) {
  if (sessions_ == 1) {
    if (!file.start.empty()) write_message(first_.report, "%s", file.start.c_str());
    // The terminal's progress line says which file of the batch moves.
    const BatchPosition position(file.number, file.count);
    results_.push_back(unit(first_));
    return;
  }
  if (!stream_) start_stream();
  results_.push_back(0);
  slots_.push_back(results_.size() - 1);
  stream_->add({std::move(file), std::move(unit)});
}

void TransferQueue::add_result(int code) { results_.push_back(code); }

void TransferQueue::open_sessions() {
  if (sessions_ > 1 && !stream_) start_stream();
}

void TransferQueue::start_stream() {
  ParallelStream<FtpSession, Waiting>::Plan plan;
  plan.workers = sessions_;
  // Taken now, on this thread: the first session goes on listing and may
  // change its type meanwhile.
  const Reporter base = first_.report.without_progress();
  const std::shared_ptr<const CommandRecord> logon = first_.logon;
  const int type = first_.type_sent;
  plan.open = [base, logon, type](int) {
    std::unique_ptr<FtpSession> session = logon ? open_sibling(*logon, type) : nullptr;
    if (session) session->report = base;
    return session;
  };
  plan.run = [base](FtpSession& session, Waiting& waiting) {
    const File& file = waiting.file;
    // Its lines name the file: several files are under way at once.
    const Reporter saved = session.report;
    session.report = base.naming(file.shown);
    if (!file.start.empty()) write_message(session.report, "%s", file.start.c_str());
    const BatchPosition position(file.number, file.count);
    const int code = waiting.unit(session);
    if (code == 0) write_message(session.report, "Done [%d of %d] --> %s", file.number, file.count, file.shown.c_str());
    session.report = saved;
    return code;
  };
  plan.usable = [](const FtpSession& session) { return !session.control_lost && session.control.is_open(); };
  plan.close = [](FtpSession& session) { ftp_close(session); };
  stream_ = std::make_unique<ParallelStream<FtpSession, Waiting>>(std::move(plan));
  stream_->start();
}

int TransferQueue::finish() {
  if (stream_) {
    const std::vector<int> codes = stream_->finish(first_);
    for (std::size_t i = 0; i < codes.size(); ++i) results_[slots_[i]] = codes[i];
    stream_.reset();
    slots_.clear();
  }
  return first_failure(results_);
}

}  // namespace brimlet

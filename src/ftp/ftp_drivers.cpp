/*
 * Turns each FTP command into one pass over a DriverRow: the row says which record fields the
 * names fill, which steps come before the operation, what progress text is shown and which
 * function does the work. run_driver opens the session, then runs the row once on the main record,
 * record by record on that session, or spread over several sessions. Both control-file routes meet
 * in run_record, which works on its own copy of the main record and lends the session a reporter
 * meanwhile. A result of 0 means success, and ftp_close follows whatever the result.
 */
#include "ftp/ftp_drivers.h"

#include <string>

#include "core/control_file.h"
#include "core/keywords.h"
#include "ftp/ftp_batch.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_parallel.h"
#include "core/parallel.h"
#include "support/messages.h"
#include "support/progress_meter.h"
#include "support/url.h"

namespace brimlet {

namespace {

using NameField = TextField<500> CommandRecord::*;

// The batch operations only read their record.
template <int (*Batch)(FtpSession&, const CommandRecord&)>
int batch(FtpSession& session, CommandRecord& record) {
  // Batch is a template argument, so each instance is a plain function whose address fits
  // DriverRow::operation.
  return Batch(session, record);
}

// SEND and RETRIEVE move the one file their record names.
int store_named(FtpSession& session, CommandRecord& record) { return ftp_store(session, record, store_order(record)); }
int retrieve_named(FtpSession& session, CommandRecord& record) {
  return ftp_retrieve(session, record, retrieve_order(record));
}

// One row of the driver table: how a control-file record is read and what
// is done with it. Every FTP driver is the same loop over its row.
struct DriverRow {
  // Must agree with the fields below: two_names goes with a non-null second, and one_name_alone
  // with keywords off.
  RecordForm form;
  bool empty_name_is_error;
  NameField first;   // where the first name goes
  // Null in the one-name forms, which makes run_record skip the second assignment.
  NameField second;  // where the second goes (two-name forms)
  bool keywords;
  bool type_step;
  // Read for control-file records only: ftp_open has already changed to the main record's
  // directory.
  bool cwd_step;
  // Must take two ints and a string, in that order; the compiler's check is switched off where it
  // is used.
  const char* progress;       // "... [%d of %d]...%s"
  const char* list_progress;  // the same for LIST
  NameField shown;
  int (*operation)(FtpSession&, CommandRecord&);
};

constexpr DriverRow kSend {RecordForm::two_names, false, &CommandRecord::local_file, &CommandRecord::host_file,
                           true, true, true, "Sending File [%d of %d]...%s", nullptr,
                           &CommandRecord::local_file, store_named};
// The local name comes first here too, as in kSend, though the progress line shows the host name.
constexpr DriverRow kRetrieve {RecordForm::two_names, false, &CommandRecord::local_file,
                               &CommandRecord::host_file, true, true, true, "Retrieving File [%d of %d]...%s",
                               "Retrieving File List [%d of %d]...%s", &CommandRecord::host_file, retrieve_named};
constexpr DriverRow kDelete {RecordForm::one_name_alone, true, &CommandRecord::host_file, nullptr, false, false,
                             true, "Deleting File [%d of %d]...%s", nullptr, &CommandRecord::host_file,
                             ftp_delete};
// The command text travels in host_file, so a refused one is reported under HOSTFILE.
constexpr DriverRow kSite {RecordForm::one_name_alone, true, &CommandRecord::host_file, nullptr, false, false,
                           true, "Issuing Site Command [%d of %d]...%s", nullptr, &CommandRecord::host_file,
                           ftp_site};
// The names fill the fields in the reverse order of the transfer rows: first host_file, then
// local_file.
constexpr DriverRow kRename {RecordForm::two_names, false, &CommandRecord::host_file, &CommandRecord::local_file,
                             true, false, true, "Renaming File [%d of %d]...%s", nullptr,
                             &CommandRecord::host_file, ftp_rename};

constexpr DriverRow kSendAll {RecordForm::one_name_with_keywords, false, &CommandRecord::local_file, nullptr, true,
                              true, true, "Sending All Files [%d of %d]...%s", nullptr, &CommandRecord::local_file,
                              batch<send_all_matching>};
constexpr DriverRow kRetrieveAll {RecordForm::one_name_with_keywords, false, &CommandRecord::host_file, nullptr, true,
                                  true, true, "Retrieving All Files [%d of %d]...%s", nullptr,
                                  &CommandRecord::host_file, batch<retrieve_all_matching>};
// With no cwd step, a directory given in a record's keywords is still in the copy when the
// operation gets it.
constexpr DriverRow kSyncLocal {RecordForm::two_names, false, &CommandRecord::local_file, &CommandRecord::host_file,
                                true, true, false, "Synchronizing Local Dir [%d of %d]...%s", nullptr,
                                &CommandRecord::local_file, batch<update_local_from_host>};
constexpr DriverRow kSyncHost {RecordForm::two_names, false, &CommandRecord::local_file, &CommandRecord::host_file,
                               true, true, false, "Synchronizing Host Dir [%d of %d]...%s", nullptr,
                               &CommandRecord::host_file, batch<update_host_from_local>};

// The record's progress line; while several sessions run, a whole line
// instead (no progress line can stand for it).
void write_row_progress(const Reporter& dest, const char* format, int number, int count, const char* shown,
                        bool whole) {
  // The formats are the table's own constants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (whole)
    write_message(dest, "%s", format_text(format, number, count, shown).c_str());
  else
    write_progress(dest, format, number, count, shown);
#pragma GCC diagnostic pop
}

// One control-file record on `session`, its messages through `report`.
// With `alone`, the record's own batch runs on this session only (the
// records themselves are spread over the sessions).
int run_record(FtpSession& session, const CommandRecord& main_record, const Reporter& report, const DriverRow& row,
               int number, const ControlRecord& fields, const std::string& line, bool alone) {
  // Two answers are enough, as the rows use only local_file and host_file for their names.
  auto name_of = [](NameField f) { return f == &CommandRecord::local_file ? "LOCALFILE" : "HOSTFILE"; };
  const char* format =
      main_record.operation == Operation::ftp_list && row.list_progress ? row.list_progress : row.progress;
  // A fresh copy for each record keeps one record's names and keywords from leaking into the next,
  // and leaves the main record unchanged while several sessions read it.
  CommandRecord copy = main_record;
  // The first refusal stops the later assignments and is the one reported, before the session's
  // reporter is touched or anything is sent.
  Refusal refusal = assign_value(copy.*row.first, fields.first, name_of(row.first));
  if (!refusal && row.second) refusal = assign_value(copy.*row.second, fields.second, name_of(row.second));
  if (!refusal && row.keywords) refusal = apply_record_keywords(copy, fields.rest);
  if (refusal) return report_refused_record(report, refusal, line);
  if (alone) copy.parallel = 1;
  // A record's names are not split as URLs, but what shows them never
  // shows a URL's password.
  const std::string shown = masked_url_passwords((copy.*row.shown).view());
  // The record's messages go where it says, its failure messages naming
  // which file failed.
  session.report = report.for_record(copy.message_file.view(), shown);
  write_row_progress(session.report, format, number, main_record.record_count, shown.c_str(), alone);
  // Has to be a named object: a temporary would be gone at the semicolon, before the operation
  // runs.
  const BatchPosition position(number, main_record.record_count);
  int record_result = 0;
  // The type comes from the copy, since the record's keywords may have changed it. Each step runs
  // only while the result is still 0, so a refused type or directory means the operation is never
  // tried.
  if (row.type_step) record_result = ensure_type(session, copy);
  // ftp_open cleared the main record's change_dir once it succeeded, so a directory found here
  // came with this record.
  if (row.cwd_step && record_result == 0 && !copy.change_dir.empty()) record_result = ftp_change_dir(session, copy);
  if (record_result == 0) record_result = row.operation(session, copy);
  if (alone && record_result == 0)
    write_message(session.report, "Done [%d of %d] --> %s", number, main_record.record_count, shown.c_str());
  // Every path after the reporter was swapped comes through here; otherwise later messages on this
  // session would still go to this record's destination.
  session.report = report;
  return record_result;
}

// The records of the control file over PARALLEL(n) sessions, each taking
// the next record; the result the first failure in the file's order.
int run_records_in_parallel(FtpSession& first, const CommandRecord& main_record, const Reporter& report,
                            const DriverRow& row) {
  // The whole file is read before any record runs, so a read failure returns with nothing
  // transferred. The lambdas below hold this vector and the other locals by reference, so the
  // workers must be finished before this function returns.
  std::vector<QueuedRecord> records;
  if (int failed = read_control_records(main_record, report, "file:", row.form, row.empty_name_is_error, records))
    return failed;
  const Reporter base = report.without_progress();
  // ftp_open took this copy before it cleared change_dir or applied the proxy ignore file, so the
  // further sessions log on from the record as it was first given.
  const std::shared_ptr<const CommandRecord> logon = first.logon;
  ParallelPlan<FtpSession> plan;
  plan.workers = parallel_sessions(main_record);
  plan.open = [&](int) {
    std::unique_ptr<FtpSession> session = logon ? open_sibling(*logon, -1) : nullptr;
    if (session) session->report = base;
    return session;
  };
  plan.run = [&](FtpSession& session, std::size_t i) {
    const QueuedRecord& r = records[i];
    // A malformed record keeps its place in the queue, so its refusal counts in the file's order.
    // The cast gives both returns the type int, which the lambda's deduced return type needs.
    if (!r.well_formed) return static_cast<int>(kRefused);  // said as it was read
    return run_record(session, main_record, base, row, r.number, r.fields, r.line, true);
  };
  // Both tests are needed: a reply that timed out sets control_lost but leaves the connection
  // open, and a late answer could then be taken for the next command's.
  plan.usable = [](const FtpSession& session) { return !session.control_lost && session.control.is_open(); };
  plan.close = [](FtpSession& session) { ftp_close(session); };
  first.report = base;
  // By file order, results 0, 72, 50 give 72, even if the third record failed sooner.
  const int result = first_failure(run_parallel(first, records.size(), plan));
  first.report = report;
  return result;
}

int run_driver(CommandRecord& main_record, const Reporter& report, const DriverRow& row) {
  FtpSession session;
  session.report = report;
  int result = ftp_open(session, main_record);
  if (result == 0) {
    if (main_record.control_file.empty()) {
      // The operation is skipped when the type cannot be set, as the data would move in the wrong
      // form.
      if (row.type_step) result = ensure_type(session, main_record);
      if (result == 0) result = row.operation(session, main_record);
    } else if (parallel_sessions(main_record) > 1) {
      // One session takes the loop below instead, which keeps the progress line.
      result = run_records_in_parallel(session, main_record, report, row);
    } else {
      // The run ends with its first failure, 0 when every record succeeded.
      result = run_control_records(main_record, report, "file:", row.form, row.empty_name_is_error,
                                   [&](int number, const ControlRecord& fields, const std::string& line) {
                                     // Records run one at a time here, so each keeps its own
                                     // parallel count and writes a progress line rather than whole
                                     // lines.
                                     return run_record(session, main_record, report, row, number, fields, line,
                                                       false);
                                   });
    }
  }
  // Also needed after a failed ftp_open: a refused password leaves the connection open. QUIT is
  // sent only if the logon succeeded, and a connection that never opened is left alone.
  ftp_close(session);
  return result;
}

}  // namespace

int run_ftp_send(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kSend); }
// The temporary Reporter lives until the call returns, so the reference stays valid for the whole
// run.
int run_ftp_send(CommandRecord& record) { return run_ftp_send(record, Reporter(record.message_file.view())); }
// Serves LIST as well: run_record picks the list wording by the record's operation.
int run_ftp_retrieve(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kRetrieve); }
int run_ftp_retrieve(CommandRecord& record) { return run_ftp_retrieve(record, Reporter(record.message_file.view())); }
int run_ftp_delete(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kDelete); }
int run_ftp_delete(CommandRecord& record) { return run_ftp_delete(record, Reporter(record.message_file.view())); }
int run_ftp_site_command(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kSite); }
int run_ftp_site_command(CommandRecord& record) { return run_ftp_site_command(record, Reporter(record.message_file.view())); }
int run_ftp_rename(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kRename); }
int run_ftp_rename(CommandRecord& record) { return run_ftp_rename(record, Reporter(record.message_file.view())); }

int run_ftp_send_all(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kSendAll); }
int run_ftp_send_all(CommandRecord& record) { return run_ftp_send_all(record, Reporter(record.message_file.view())); }
int run_ftp_retrieve_all(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kRetrieveAll); }
int run_ftp_retrieve_all(CommandRecord& record) { return run_ftp_retrieve_all(record, Reporter(record.message_file.view())); }
// The two sync rows read their names in the same order and differ in the direction, the progress
// text and the name shown.
int run_ftp_sync_host(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kSyncHost); }
int run_ftp_sync_host(CommandRecord& record) { return run_ftp_sync_host(record, Reporter(record.message_file.view())); }
int run_ftp_sync_local(CommandRecord& record, const Reporter& report) { return run_driver(record, report, kSyncLocal); }
int run_ftp_sync_local(CommandRecord& record) { return run_ftp_sync_local(record, Reporter(record.message_file.view())); }

}  // namespace brimlet

/*
 * Deletes, renames and sends SITE commands for files on the host. A wildcard delete first fetches
 * a listing, picks the matching plain files and hands one deletion per file to a TransferQueue,
 * which may spread them over several sessions; a literal path is deleted directly. Each operation
 * has a ReportLine of its own, finished with 0 or the exit code of the step that failed.
 */
#include <optional>
#include <string>
#include <vector>

#include "core/keywords.h"
#include "core/target_names.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_parallel.h"
#include "ftp/listing.h"
#include "platform/exit_code.h"
#include "platform/temp_file.h"
#include "platform/text_file.h"
#include "support/messages.h"
#include "support/report.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// Succeeds on a 250 reply alone. A command refused before a reply could come returns the same code
// as a host error, but without a message from here.
int delete_path(FtpSession& session, const CommandRecord& record, const std::string& path) {
  // Changes session.report until the function returns. dest refers to that same object, so its
  // messages name the path too.
  const ReportAbout about(session, path);
  const Reporter& dest = session.report;
  write_progress(dest, "Erasing File...%s", path.c_str());
  std::string reply;
  int sent = ftp_command(session, record, reply, "dele " + path);
  if (sent == kCommandRefused) return kFtpDeleteRefused;
  if (sent == kReplied && reply_is(reply, "250")) return 0;
  write_failure(dest, "Host error issuing \"DELE\" command: %s", reply.c_str());
  return kFtpDeleteRefused;
}

// One literal host path, never expanded as a wildcard.
int delete_one(FtpSession& session, const CommandRecord& record, const std::string& path) {
  ReportLine line(session.report, "delete", record.host.str());
  line.set_remote(path);
  return line.finish(delete_path(session, record, path));
}

// RNFR and RNTO, each name checked before either goes.
int rename_path(FtpSession& session, CommandRecord& record, const std::string& old_path, const std::string& new_path) {
  const Reporter& dest = session.report;
  // Both names are checked first, so a refused new name never leaves a
  // pending RNFR on the server.
  if (!command_sendable(dest, "rnfr " + old_path)) return kFtpRnfrRefused;
  if (!command_sendable(dest, "rnto " + new_path)) return kFtpRntoRefused;
  std::string reply;
  int sent = ftp_command(session, record, reply, "rnfr " + old_path);
  // 350 means the server holds the old name and waits for the new one, so RNTO must be the very
  // next command. After another reply RNTO is not sent.
  if (sent != kReplied || !reply_is(reply, "350")) {
    write_failure(dest, "Host error issuing \"RNFR\" command: %s", reply.c_str());
    return kFtpRnfrRefused;
  }
  sent = ftp_command(session, record, reply, "rnto " + new_path);
  if (sent != kReplied || !reply_is(reply, "250")) {
    write_failure(dest, "Host error issuing \"RNTO\" command: %s", reply.c_str());
    return kFtpRntoRefused;
  }
  return 0;
}

}  // namespace

int ftp_delete(FtpSession& session, CommandRecord& record) {
  const Reporter& dest = session.report;
  std::string path = host_path_of(record, record.host_file.view());
  // "*", "?" and "[...]" in the last part, as for the other wildcard commands.
  const std::string pattern = name_pattern_of(path);
  if (pattern.empty()) return delete_one(session, record, path);

  write_message(dest, "Retrieving list of matching host files...");
  std::size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // Only names that match are deleted, whatever the server lists: one that
  // ignores the wildcard must not lose every file of the directory.
  WorkListing work;
  // The directory goes without its closing slash, "pub/" as "pub", but "/" stays whole, since an
  // empty name would no longer mean the root.
  int result = fetch_wildcard_listing(session, record, path,
                                      directory.size() > 1 ? directory.substr(0, directory.size() - 1) : directory,
                                      work);
  if (result != 0) return result;

  std::vector<std::string> paths;
  for (const ListedEntry& e : work.entries(record))
    if (e.kind == ListedEntry::Kind::file && listed_name_wanted(e.name, pattern)) paths.push_back(directory + e.name);
  TransferQueue queue(session, record);
  // The list is complete before the first file is queued, because each entry carries the total as
  // well as its own number.
  const int count = static_cast<int>(paths.size());
  for (int number = 1; number <= count; ++number) {
    const std::string& one = paths[static_cast<std::size_t>(number - 1)];
    // The unit may run later and on another session, so it copies the path and uses the session it
    // is given. The record is held by reference and must outlive finish().
    queue.add({"", number, count, one}, [&record, one](FtpSession& s) { return delete_one(s, record, one); });
  }
  // With one session the deletions have already run inside add(); with several this waits for
  // them. The result is the first failure in list order, and no match at all gives 0.
  result = queue.finish();
  if (paths.empty()) write_message(dest, "No host files were found to erase.");
  return result;
}

// The new name comes from the record's local_file. A name that cannot be stored ends the command
// before the server is asked anything.
int ftp_rename(FtpSession& session, CommandRecord& record) {
  const Reporter& dest = session.report;
  std::string new_name = record.local_file.str();
  normalise_path(new_name, kHostForm);
  if (!store_name(dest, record.local_file, new_name, "LOCALFILE")) return kFtpRntoRefused;
  std::string old_path = host_path_of(record, record.host_file.view());
  std::string new_path;
  // A host directory goes before the new name. Without one, a bare new name stays beside the old
  // file: "pub/a" and "b" give "pub/b", and "/a" gives "/b". Sent as plain "b", it would move the
  // file to the session's current directory. Otherwise the new name is used as it stands.
  if (!record.host_dir.empty()) {
    new_path = record.host_dir.str() + "/" + new_name;
  } else if (old_path.find('/') != std::string::npos && new_name.find('/') == std::string::npos) {
    new_path = old_path.substr(0, old_path.rfind('/')) + "/" + new_name;
  } else {
    new_path = new_name;
  }
  write_progress(dest, "Renaming File...%s", old_path.c_str());
  ReportLine line(dest, "rename", record.host.str());
  line.set_remote(old_path);
  line.set_local(new_path);
  return line.finish(rename_path(session, record, old_path, new_path));
}

// Puts the path where the command has "&hf" or "$hf", in either case of letters, or else at its
// end: "chmod 644 &hf" and "chmod 644" both become "chmod 644 pub/a". One marker is replaced, and
// the rest of the command is kept.
std::string site_text(std::string_view site_command, std::string_view host_path) {
  std::string command(site_command);
  std::size_t marker = std::string::npos;
  for (std::string_view m : {"&h", "&H", "$h", "$H"}) {
    marker = command.find(m);
    if (marker != std::string::npos) break;
  }
  // Finding "&h" is not enough: the third character must be an f, or the path is appended.
  if (marker != std::string::npos && marker + 3 <= command.size() &&
      (equals_ignore_case(std::string_view(command).substr(marker, 3), "&hf") ||
       equals_ignore_case(std::string_view(command).substr(marker, 3), "$hf"))) {
    return command.substr(0, marker) + std::string(host_path) + command.substr(marker + 3);
  }
  return command + " " + std::string(host_path);
}

int ftp_site(FtpSession& session, CommandRecord& record) {
  return ftp_site_for(session, record, record.site_command.view(), store_host_path(record));
}

// Also called after a store or retrieval with a site command, where it opens a second report line
// and its code becomes the transfer's result. Success needs a 200 reply.
int ftp_site_for(FtpSession& session, const CommandRecord& record, std::string_view site_command,
                 const std::string& host_path) {
  const Reporter& dest = session.report;
  std::string text = site_text(site_command, host_path);
  write_progress(dest, "Issuing Site Command...%s", text.c_str());
  ReportLine line(dest, "site", record.host.str());
  line.set_remote(host_path);
  std::string reply;
  int sent = ftp_command(session, record, reply, "site " + text);
  if (sent == kCommandRefused) return line.finish(kFtpSiteRefused);
  if (sent != kReplied || !reply_is(reply, "200")) {
    write_failure(dest, "Host error issuing \"SITE\" command: %s", reply.c_str());
    return line.finish(kFtpSiteRefused);
  }
  // What the server answered is the line's message.
  ReportLine::heard(shown_text(reply), false);
  return line.finish(0);
}

}  // namespace brimlet

#pragma once
// The FTP command drivers: one control connection, then the operation once
// on the main record or once per "file:" record of the control file. Each
// reports through the run's reporter; the form without one reports to the
// record's destination, as a run of its own.

#include "core/command_record.h"
#include "support/messages.h"

namespace brimlet {

int run_ftp_send(CommandRecord& record, const Reporter& report);
int run_ftp_send(CommandRecord& record);
int run_ftp_send_all(CommandRecord& record, const Reporter& report);
int run_ftp_send_all(CommandRecord& record);
int run_ftp_retrieve(CommandRecord& record, const Reporter& report);
int run_ftp_retrieve(CommandRecord& record);
int run_ftp_retrieve_all(CommandRecord& record, const Reporter& report);
int run_ftp_retrieve_all(CommandRecord& record);
int run_ftp_delete(CommandRecord& record, const Reporter& report);
int run_ftp_delete(CommandRecord& record);
int run_ftp_site_command(CommandRecord& record, const Reporter& report);
int run_ftp_site_command(CommandRecord& record);
int run_ftp_rename(CommandRecord& record, const Reporter& report);
int run_ftp_rename(CommandRecord& record);
int run_ftp_sync_host(CommandRecord& record, const Reporter& report);
int run_ftp_sync_host(CommandRecord& record);
int run_ftp_sync_local(CommandRecord& record, const Reporter& report);
int run_ftp_sync_local(CommandRecord& record);

}  // namespace brimlet

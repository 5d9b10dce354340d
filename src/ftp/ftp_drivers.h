#pragma once
// The FTP command drivers: one control connection, then the operation once
// on the main record or once per "file:" record of the control file.

#include "core/command_record.h"

namespace brimlet {

int run_ftp_send(CommandRecord& record);
int run_ftp_send_all(CommandRecord& record);
int run_ftp_retrieve(CommandRecord& record);
int run_ftp_retrieve_all(CommandRecord& record);
int run_ftp_delete(CommandRecord& record);
int run_ftp_site_command(CommandRecord& record);
int run_ftp_rename(CommandRecord& record);
int run_ftp_sync_host(CommandRecord& record);
int run_ftp_sync_local(CommandRecord& record);

}  // namespace brimlet

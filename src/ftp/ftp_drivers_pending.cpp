/*
 * Answers the one-argument FTP entry points with not_available and the command's name, opening no
 * session. It defines the same functions as ftp_drivers.cpp, so a program can link only one of the
 * two.
 */
#include "front/pending.h"
#include "ftp/ftp_drivers.h"

namespace brimlet {

int run_ftp_send(CommandRecord&) { return not_available("FTP SEND"); }
int run_ftp_send_all(CommandRecord&) { return not_available("FTP SENDALL"); }
int run_ftp_retrieve(CommandRecord& r) {
  // LIST and RETRIEVE share this entry point, so list_mode picks the name.
  return not_available(r.list_mode ? "FTP LIST" : "FTP RETRIEVE");
}
int run_ftp_retrieve_all(CommandRecord&) { return not_available("FTP RETRIEVEALL"); }
int run_ftp_delete(CommandRecord&) { return not_available("FTP DELETE"); }
int run_ftp_site_command(CommandRecord&) { return not_available("FTP SITECOMMAND"); }
int run_ftp_rename(CommandRecord&) { return not_available("FTP RENAME"); }
int run_ftp_sync_host(CommandRecord&) { return not_available("FTP SYNCHRONIZEHOST"); }
int run_ftp_sync_local(CommandRecord&) { return not_available("FTP SYNCHRONIZELOCAL"); }

}  // namespace brimlet

/*
 * Answers the four mail operations with the result of not_available, passing the command's name
 * and leaving the record unread.
 */
#include "front/pending.h"
#include "mail/mail_drivers.h"

namespace brimlet {

int email_send(CommandRecord&) { return not_available("EMAIL SEND"); }
int mail_waiting(CommandRecord&) { return not_available("EMAIL MAILWAITING"); }
int email_retrieve(CommandRecord&) { return not_available("EMAIL RETRIEVE"); }
int email_delete(CommandRecord&) { return not_available("EMAIL DELETE"); }

}  // namespace brimlet

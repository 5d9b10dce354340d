#pragma once
// Every result a command can end with, by name, and what each means. The
// table below is the one list of them: the README's exit-status table and
// the manual page are checked against it, so a code is added here first.
// Results stay ints where they travel (an HTTP status is passed on as the
// result), but no result is written as a bare number.

#include <cstddef>

namespace brimlet {

enum ExitCode : int {
  kSuccess = 0,
  kPromptLeft = 2,  // Escape at a prompt, or standard input ended there
  kRefused = 5,     // what the user gave cannot be used as given
  kUnknownCommand = 10,
  kEmptyDate = 15,
  kControlFileUnreadable = 20,
  kNoMemory = 21,
  kProfileNotWritten = 30,
  kNoConnection = 50,
  kTlsCertificate = 60,
  kTlsFailure = 61,
  kTlsRefused = 62,
  kFtpUserRefused = 70,
  kFtpPassRefused = 71,
  kFtpNotResponding = 72,
  kFtpTypeRefused = 73,
  kFtpPortFailed = 74,
  kFtpStoreFailed = 75,
  kFtpNoDataConnection = 76,
  kLocalFile = 77,
  kFtpLocalFileMissing = 78,
  kFtpNoListener = 79,
  kFtpRetrieveFailed = 80,
  kFtpSiteRefused = 81,
  kFtpDeleteRefused = 82,
  kFtpRnfrRefused = 83,
  kFtpRntoRefused = 84,
  kFtpCwdRefused = 85,
  kFtpMkdRefused = 86,
  kNoLocalMatch = 90,
  kNoHostMatch = 91,
  kSyncHostNoMatch = 94,
  kSyncLocalNoMatch = 95,
  kHttpNotResponding = 110,
  kHttpLocalFile = 111,
  kInvalidUrl = 112,
  kHttpTooManyRedirects = 113,
  kSignalBase = 128,  // ended by signal N: 128 + N
  kSmtpMailFromRefused = 150,
  kSmtpRcptRefused = 151,
  kSmtpDataRefused = 152,
  kSmtpMessageRefused = 153,
  kSmtpAuthRefused = 154,
  kSmtpHelloRefused = 155,
  kSmtpTooLarge = 156,
  kPop3UserRefused = 180,
  kPop3PassRefused = 181,
  kPop3NoReply = 182,
  kPop3StatRefused = 190,
  kPop3TopRefused = 191,
  kPop3RetrRefused = 192,
  kPop3DeleRefused = 193,
  kNoMessages = 200,
  kMailFileNotWritten = 201,
  kMailLocked = 202,
  kDeliveryFailed = 203,
  // HTTP statuses the result passes on as they are.
  kHttpNoContent = 204,
  kHttpResetContent = 205,
  kHttpNotModified = 304,
  kHttpErrorFirst = 400,
  // A failure whose result is a multiple of 256, and a count above 255.
  kSaturated = 255,
};

struct ExitCodeRow {
  ExitCode code;
  int documented;       // the number the documents give: the exit status, or the first HTTP status
  const char* meaning;  // in a few words
};

inline constexpr ExitCodeRow kExitCodes[] = {
    {kSuccess, 0, "success"},
    {kPromptLeft, 2, "a prompt was left with Escape or at the end of input"},
    {kRefused, 5, "refused input"},
    {kUnknownCommand, 10, "unknown command or subcommand"},
    {kEmptyDate, 15, "empty ASOF/SINCE value"},
    {kControlFileUnreadable, 20, "the control file cannot be read"},
    {kNoMemory, 21, "no memory for a transfer"},
    {kProfileNotWritten, 30, "the profile could not be written"},
    {kNoConnection, 50, "no connection to the server"},
    {kTlsCertificate, 60, "TLS: the certificate is not trusted"},
    {kTlsFailure, 61, "TLS: the handshake or a read or write inside TLS failed"},
    {kTlsRefused, 62, "TLS: the server refused to start it"},
    {kFtpUserRefused, 70, "FTP: USER refused"},
    {kFtpPassRefused, 71, "FTP: PASS refused"},
    {kFtpNotResponding, 72, "FTP: the host did not respond"},
    {kFtpTypeRefused, 73, "FTP: TYPE refused"},
    {kFtpPortFailed, 74, "FTP: PORT, EPRT, EPSV or PASV failed"},
    {kFtpStoreFailed, 75, "FTP: STOR refused or incomplete"},
    {kFtpNoDataConnection, 76, "FTP: no data connection"},
    {kLocalFile, 77, "a local file cannot be used"},
    {kFtpLocalFileMissing, 78, "FTP: the local file to send does not exist"},
    {kFtpNoListener, 79, "FTP: no listening socket"},
    {kFtpRetrieveFailed, 80, "FTP: RETR or LIST refused or incomplete"},
    {kFtpSiteRefused, 81, "FTP: SITE refused"},
    {kFtpDeleteRefused, 82, "FTP: DELE refused"},
    {kFtpRnfrRefused, 83, "FTP: RNFR refused"},
    {kFtpRntoRefused, 84, "FTP: RNTO refused"},
    {kFtpCwdRefused, 85, "FTP: CWD refused"},
    {kFtpMkdRefused, 86, "FTP: MKD refused"},
    {kNoLocalMatch, 90, "FTP SENDALL: no local file matches"},
    {kNoHostMatch, 91, "FTP RETRIEVEALL: no host file matches"},
    {kSyncHostNoMatch, 94, "FTP SYNCHRONIZEHOST: no local file matches"},
    {kSyncLocalNoMatch, 95, "FTP SYNCHRONIZELOCAL: no host file matches"},
    {kHttpNotResponding, 110, "HTTP: no data, an early end or a malformed response"},
    {kHttpLocalFile, 111, "HTTP: the local file cannot be created or written"},
    {kInvalidUrl, 112, "invalid URL"},
    {kHttpTooManyRedirects, 113, "HTTP: too many redirects, or one without a location"},
    {kSignalBase, 128, "ended by signal N: 128 + N"},
    {kSmtpMailFromRefused, 150, "SMTP: MAIL FROM refused"},
    {kSmtpRcptRefused, 151, "SMTP: RCPT TO refused"},
    {kSmtpDataRefused, 152, "SMTP: DATA refused"},
    {kSmtpMessageRefused, 153, "SMTP: the message refused after its end"},
    {kSmtpAuthRefused, 154, "SMTP: AUTH refused"},
    {kSmtpHelloRefused, 155, "SMTP: HELO or EHLO refused"},
    {kSmtpTooLarge, 156, "SMTP: the message is larger than the server's SIZE limit"},
    {kPop3UserRefused, 180, "POP3: user refused"},
    {kPop3PassRefused, 181, "POP3: pass refused"},
    {kPop3NoReply, 182, "POP3: no reply"},
    {kPop3StatRefused, 190, "POP3: stat or a listing refused or unusable"},
    {kPop3TopRefused, 191, "POP3: TOP refused"},
    {kPop3RetrRefused, 192, "POP3: RETR refused"},
    {kPop3DeleRefused, 193, "POP3: dele refused"},
    {kNoMessages, 200, "POP3: no messages"},
    {kMailFileNotWritten, 201, "POP3: a message could not be added to the mail file"},
    {kMailLocked, 202, "POP3: the mail file still locked by another"},
    {kDeliveryFailed, 203, "POP3: the DELIVER command failed on a message"},
    {kHttpNoContent, 204, "HTTP 204: nothing to store"},
    {kHttpResetContent, 205, "HTTP 205: nothing to store"},
    {kHttpNotModified, 48, "HTTP 304: nothing to store (304 modulo 256)"},
    {kHttpErrorFirst, 400, "HTTP: the server's error status, modulo 256"},
    {kSaturated, 255, "a failure whose result is a multiple of 256"},
};

}  // namespace brimlet

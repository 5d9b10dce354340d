#pragma once
// Names derived for the other side of a transfer, and the proxy bypass
// shared by the FTP and HTTP clients.

#include <string>
#include <string_view>

#include "core/command_record.h"
#include "support/messages.h"

namespace brimlet {

// When `host` is listed in the proxy ignore file, `proxy_host` is emptied
// (and `listed` set). Lines are whole host names, trimmed, compared without
// regard to case; a line beginning with "*" never matches. 0, or after its
// message kControlFileUnreadable for a file that is not text (UTF-16) and
// kLocalFile for one behind a link another user planted.
int apply_proxy_ignore_file(CommandRecord& record, const Reporter& report, bool* listed = nullptr);

// A literal local file name for a host path or URL: the part after the last
// "/", leading "." removed, "index.htm" when nothing is left, shortened to
// 8.3 only when the local file system cannot hold it. Returns false when the
// derived name would not stay one plain name inside `local_dir` (it holds
// "\", a control character, or is "." or ".."); `output` then holds it as
// derived, for the caller's message.
bool local_target_name(std::string_view local_dir, std::string& output, std::string_view host_path);

// The local path of a name derived from what a server sent (a listing, a
// URL): `name` inside `local_dir`, and always a file, so a name "con" is
// "./con", never the console.
std::string derived_local_path(const std::string& local_dir, const std::string& name);

// True when `name` is a single literal file name: not empty, not "." or
// "..", no "/" or "\", no NUL or other control character.
bool is_safe_local_name(std::string_view name);

// The host path for a local file: `host_dir` "/" base name, or the base name.
void host_target_name(std::string& output, std::string_view local_name, std::string_view host_dir);

}  // namespace brimlet

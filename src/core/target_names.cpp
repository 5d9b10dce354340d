/*
 * Derives the name a file gets on the other side of a transfer, and drops the proxy for a host
 * listed in the ignore file. local_target_name cuts a host path to its last part, tests that with
 * is_safe_local_name and shortens it if need be; its result has no directory, which
 * derived_local_path adds. The name functions create no files.
 */
#include "core/target_names.h"

#include <unistd.h>

#include <cerrno>

#include "platform/exit_code.h"
#include "platform/link_rule.h"
#include "platform/program_paths.h"
#include "platform/retrieval_target.h"
#include "platform/text_file.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

int apply_proxy_ignore_file(CommandRecord& record, const Reporter& report, bool* listed) {
  if (listed) *listed = false;
  if (record.proxy_host.empty() || record.proxy_ignore_file.empty()) return 0;
  TextReader reader(record.proxy_ignore_file.str());
  // Has to come before the is_open() test, which takes a file that did not open as an empty list
  // and returns 0 without a message.
  if (reader.link_refused()) {
    write_error(report, "%s", refused_link_message().c_str());
    return kLocalFile;
  }
  if (!reader.is_open()) return 0;
  std::string line;
  if (reader.not_text()) {
    write_error(report, "Error reading proxy ignore file (%s): not a text file.",
                record.proxy_ignore_file.c_str());
    return kControlFileUnreadable;
  }
  while (reader.next(line)) {
    trim_text(line);
    if (!line.empty() && line[0] != '*' && equals_ignore_case(line, record.host.view())) {
      record.proxy_host.clear();
      if (listed) *listed = true;
      return 0;
    }
  }
  return 0;
}

bool is_safe_local_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, bytes from 128 up, as in UTF-8 names, would be negative and refused as
    // control characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u == 127) return false;
  }
  return true;
}

std::string derived_local_path(const std::string& local_dir, const std::string& name) {
  std::string path = join_local(local_dir, name);
  return is_console_name(path) ? "./" + path : path;
}

namespace {
std::string short_form(const std::string& name) {
  std::size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (ext.size() > 3) ext.resize(3);
  // The extension starts after the first dot, so it can hold another. "readme_long.c.txt" gives
  // "c.txt", cut to "c.t" and here to "c"; with the base cut to 8 the result is "readme_l.c".
  std::size_t inner = ext.find('.');
  if (inner != std::string::npos) ext.resize(inner);
  if (base.size() > 8) base.resize(8);
  return ext.empty() ? base : base + "." + ext;
}
}  // namespace

bool local_target_name(std::string_view local_dir, std::string& output, std::string_view host_path) {
  std::size_t slash = host_path.rfind('/');
  std::string name(slash == std::string_view::npos ? host_path : host_path.substr(slash + 1));
  // ".profile" becomes "profile"; a last part made only of dots, or a path ending in "/", leaves
  // nothing and falls to the default name.
  std::size_t first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  if (name.empty()) name = "index.htm";
  output = name;
  if (!is_safe_local_name(name)) return false;
  // The short form is only needed where the file system cannot hold the
  // name; nothing is created to find out.
  std::string dir = local_dir.empty() ? std::string(".") : std::string(local_dir);
  long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 when it fails, as for a missing directory, or when there is no fixed limit;
  // 255 then stands in.
  if (max <= 0) max = 255;
  if (name.size() > static_cast<std::size_t>(max)) output = short_form(name);
  return true;
}

void host_target_name(std::string& output, std::string_view local_name, std::string_view host_dir) {
  // Without a "/" the whole local name is the base name.
  std::size_t slash = local_name.rfind('/');
  std::string base(slash == std::string_view::npos ? local_name : local_name.substr(slash + 1));
  output = host_dir.empty() ? base : std::string(host_dir) + "/" + base;
}

}  // namespace brimlet

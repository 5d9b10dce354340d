/*
 * Gives the fuzz targets their scratch files, reference helpers and record checks; a check that
 * fails aborts the process through FUZZ_CHECK. The first use of scratch_dir creates the directory
 * that the file helpers, the profile and the exit handler share, and the set-once helpers keep
 * their state in function-local statics that last over all inputs of a process. zero_record and
 * same_record belong together, since the byte comparison relies on the zeroing.
 * preloaded_socket_pair fills a stream before a reader starts, and unread_bytes afterwards
 * collects what is left of it.
 */
#include "fuzz_support.h"

#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>

#include "net/limits.h"
#include "support/profile.h"

namespace brimlet::fuzz {

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
// FTW_DEPTH visits a directory's contents before the directory itself, which remove() can delete
// only once it is empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
void remove_scratch() { ::nftw(scratch_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
}  // namespace

const std::string& scratch_dir() {
  static const std::string dir = [] {
    // In memory where there is one: the profile rewrite syncs every file.
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/brimlet-fuzz.XXXXXX";
    if (!::mkdtemp(templ.data())) std::abort();
    return templ;
  }();
  // Registered after `dir` is constructed, so at exit the handler runs before the string is
  // destroyed; remove_scratch still reads it. An abort skips exit handlers and leaves the
  // directory behind.
  static const bool registered = [] { return std::atexit(remove_scratch) == 0; }();
  (void)registered;
  return dir;
}

std::string scratch_file(std::string_view name) { return scratch_dir() + "/" + std::string(name); }

void write_whole(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  FUZZ_CHECK(out.good(), "scratch file written");
}

// A file that can't be opened reads as an empty string, the same as an empty file, so a caller
// that must tell them apart tests for existence itself.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void use_fuzz_profile() {
  static const bool done = [] {
    std::string path = scratch_file("brimlet.ini");
    write_whole(path, "[Brimlet]\nv=a \"b\" c\\d/e \nlong=" + std::string(700, 'L') +
                          "\nempty=\n\n[PasswordValue]\nu=x\n");
    set_profile_path(path);
    return true;
  }();
  (void)done;
}

template <std::size_t N>
static void check_terminated(const TextField<N>& f) {
  // strnlen stops after N bytes and returns N when it met no NUL, so an unterminated field fails
  // here without a read past its end.
  FUZZ_CHECK(::strnlen(f.c_str(), N) < N, "text field ends inside its capacity");
}

void check_fields_terminated(const CommandRecord& r) {
  check_terminated(r.host);
  check_terminated(r.proxy_host);
  check_terminated(r.proxy_ignore_file);
  check_terminated(r.change_dir);
  check_terminated(r.host_file);
  check_terminated(r.host_dir);
  check_terminated(r.local_dir);
  check_terminated(r.local_file);
  check_terminated(r.control_file);
  check_terminated(r.redirect_location);
  check_terminated(r.message_file);
  check_terminated(r.site_command);
  check_terminated(r.userid);
  check_terminated(r.password);
  check_terminated(r.mail_from);
  check_terminated(r.mail_to);
  check_terminated(r.subject);
  check_terminated(r.since);
  check_terminated(r.note_text);
  check_terminated(r.time_difference);
  check_terminated(r.message_numbers);
  check_terminated(r.separator);
  check_terminated(r.note_file);
}

void check_keyword_effects(const CommandRecord& b, const CommandRecord& a) {
  check_fields_terminated(a);
  FUZZ_CHECK(a.redirect_location == b.redirect_location.view(), "no keyword sets the redirect");
  FUZZ_CHECK(a.mail_size == b.mail_size && a.record_count == b.record_count &&
                 a.http_status == b.http_status,
             "run-time fields untouched");
  FUZZ_CHECK(a.operation == b.operation, "operation untouched");
  for (auto [after, before] : {std::pair{a.headers, b.headers}, std::pair{a.delete_after, b.delete_after},
                               std::pair{a.replace, b.replace}, std::pair{a.new_only, b.new_only}}) {
    FUZZ_CHECK(after == 0 || after == 1, "y/N flag is 0 or 1");
    // With both values 0 or 1, this fails just for 1 before and 0 after.
    FUZZ_CHECK(after >= before, "no keyword clears a y/N flag");
  }
  FUZZ_CHECK(a.name_case >= 0 && a.name_case <= 2, "CASE is 0, 1 or 2");
  FUZZ_CHECK(a.ascii_mode == 0 || a.ascii_mode == 1, "TYPE is 0 or 1");
}

bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\n'; }

template <std::size_t N>
static void check_normalised(const TextField<N>& f) {
  std::string_view v = f.view();
  FUZZ_CHECK(v.find('"') == std::string_view::npos, "no double quote in a path field");
  FUZZ_CHECK(v.find('\\') == std::string_view::npos, "no backslash in a path field");
  if (!v.empty()) {
    FUZZ_CHECK(!is_trim_char(v.front()) && !is_trim_char(v.back()), "path field trimmed");
  }
}

void check_paths_normalised(const CommandRecord& r) {
  check_normalised(r.local_file);
  check_normalised(r.local_dir);
  check_normalised(r.message_file);
  check_normalised(r.host_file);
  check_normalised(r.host_dir);
}

bool same_record(const CommandRecord& a, const CommandRecord& b) {
  // Field by field: bytes after a text's NUL carry no meaning.
#define SAME_TEXT(f) (a.f.view() == b.f.view())
  bool texts = SAME_TEXT(host) && SAME_TEXT(proxy_host) && SAME_TEXT(proxy_ignore_file) &&
               SAME_TEXT(change_dir) && SAME_TEXT(host_file) && SAME_TEXT(host_dir) &&
               SAME_TEXT(local_dir) && SAME_TEXT(local_file) && SAME_TEXT(control_file) &&
               SAME_TEXT(redirect_location) && SAME_TEXT(message_file) && SAME_TEXT(site_command) &&
               SAME_TEXT(userid) && SAME_TEXT(password) && SAME_TEXT(mail_from) && SAME_TEXT(mail_to) &&
               SAME_TEXT(subject) && SAME_TEXT(since) && SAME_TEXT(note_text) &&
               SAME_TEXT(time_difference) && SAME_TEXT(message_numbers) && SAME_TEXT(separator) &&
               SAME_TEXT(ca_file) && SAME_TEXT(note_file);
#undef SAME_TEXT
  // The 32-bit fields follow the texts in one run, up to the last text.
  const auto* ia = reinterpret_cast<const unsigned char*>(&a.mail_size);
  const auto* ib = reinterpret_cast<const unsigned char*>(&b.mail_size);
  // The range runs from mail_size up to the start of note_file, padding included. A new field
  // placed outside it is compared only if it gets its own entry in `texts`.
  const std::size_t ints = offsetof(CommandRecord, note_file) - offsetof(CommandRecord, mail_size);
  return texts && std::memcmp(ia, ib, ints) == 0;
}

CommandRecord zero_record() {
  CommandRecord r;
  // memset clears the padding as well, which member-wise initialisation may leave unset and
  // same_record's memcmp would then see.
  std::memset(&r, 0, sizeof r);
  return r;
}

void use_short_limits() {
  static const bool scaled = [] {
    set_time_scale(0.001);
    return true;
  }();
  (void)scaled;
}

void preloaded_socket_pair(std::string_view data, int fds[2]) {
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socket pair");
  int buf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  std::size_t sent = 0;
  // Nothing reads fds[0] yet, so a blocking send would wait forever once the buffer is full; the
  // larger send buffer requested above is there to hold the whole input. A partial send continues
  // at `sent`.
  while (sent < data.size()) {
    ssize_t n = ::send(fds[1], data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0, "the peer's bytes fit the socket buffer");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
}

std::string kept_line(std::string_view raw) {
  // The cut comes before the CR test: after 1022 bytes a CR is kept by the cut and then dropped,
  // after 1023 bytes it already falls to the cut.
  std::string l(raw.substr(0, 1023));
  if (!l.empty() && l.back() == '\r') l.pop_back();
  return l;
}

std::string clean(std::string_view s, std::string_view banned) {
  std::string out;
  for (char c : s)
    if (banned.find(c) == std::string_view::npos) out += c;
  return out;
}

std::string unread_bytes(std::string_view buffered, int fd) {
  std::string rest(buffered);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // Zero is the end of the stream, and a negative result is what MSG_DONTWAIT gives on an empty
    // socket; both end the loop. The bytes are taken, not peeked at, so a second call won't find
    // them again.
    if (n <= 0) break;
    rest.append(chunk, static_cast<std::size_t>(n));
  }
  return rest;
}

}  // namespace brimlet::fuzz

/*
 * Asks libmagic for the MIME type of a file's first bytes and lets through only text fit for a
 * header. The constructor opens one cookie and loads the default database into it; of() then
 * queries that cookie and falls back to kUnknown on failure.
 */
#include "smtp/mime_type.h"

#include <magic.h>

namespace brimlet {

namespace {

constexpr const char* kUnknown = "application/octet-stream";

// A type as a header may carry it: a token, "/", a token.
bool plain_type(std::string_view type) {
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    if (!token && i != slash) return false;
  }
  return type.find('/', slash + 1) == std::string_view::npos;
}

}  // namespace

struct MimeTypes::Magic {
  magic_t cookie = nullptr;
  ~Magic() {
    if (cookie) magic_close(cookie);
  }
};

MimeTypes::MimeTypes() : magic_(std::make_unique<Magic>()) {
  magic_->cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
  // A cookie without its database is closed and set to null, so of() has a single test for both
  // failures.
  if (magic_->cookie && magic_load(magic_->cookie, nullptr) != 0) {
    magic_close(magic_->cookie);
    magic_->cookie = nullptr;
  }
}

MimeTypes::~MimeTypes() = default;

std::string MimeTypes::of(std::string_view head) const {
  if (!magic_->cookie || head.empty()) return kUnknown;
  const char* type = magic_buffer(magic_->cookie, head.data(), head.size());
  if (!type) return kUnknown;
  std::string_view found = type;
  // "application/x-empty" and the like say nothing about what the file is.
  if (!plain_type(found) || found.rfind("inode/", 0) == 0) return kUnknown;
  // Copied because the text belongs to the cookie and a later magic_buffer call may overwrite it.
  return std::string(found);
}

}  // namespace brimlet

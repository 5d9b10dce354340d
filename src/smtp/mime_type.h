#pragma once
// The Content-Type of an attached file, from its first bytes (libmagic).

#include <memory>
#include <string>
#include <string_view>

namespace brimlet {

class MimeTypes {
 public:
  MimeTypes();
  ~MimeTypes();
  MimeTypes(const MimeTypes&) = delete;
  MimeTypes& operator=(const MimeTypes&) = delete;

  // "type/subtype" for data beginning with `head`; "application/octet-stream"
  // when the type is unknown (or libmagic is missing its database).
  [[nodiscard]] std::string of(std::string_view head) const;

 private:
  struct Magic;
  std::unique_ptr<Magic> magic_;
};

}  // namespace brimlet

#pragma once
// A fixed-capacity text field of the command record. The capacity counts the
// terminating NUL, so a field holds at most capacity - 1 characters; every
// store goes through set(), which cuts silently. Trivially copyable, so a
// record can be copied whole for each control-file record.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace brimlet {

template <std::size_t Capacity>
class TextField {
  static_assert(Capacity >= 2);

 public:
  static constexpr std::size_t capacity = Capacity;

  // Stores at most `limit` characters (never more than capacity - 1).
  void set(std::string_view value, std::size_t limit = Capacity - 1) {
    if (limit > Capacity - 1) limit = Capacity - 1;
    std::size_t n = value.size() < limit ? value.size() : limit;
    // A NUL inside the value ends the text, as it would in the C buffer.
    const void* nul = n ? std::memchr(value.data(), '\0', n) : nullptr;
    if (nul) n = static_cast<std::size_t>(static_cast<const char*>(nul) - value.data());
    if (n) std::memmove(text_, value.data(), n);
    text_[n] = '\0';
  }
  void clear() { text_[0] = '\0'; }

  [[nodiscard]] const char* c_str() const { return text_; }
  [[nodiscard]] std::string_view view() const { return {text_, size()}; }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] std::size_t size() const { return ::strnlen(text_, Capacity); }
  [[nodiscard]] bool empty() const { return text_[0] == '\0'; }
  [[nodiscard]] char front() const { return text_[0]; }

  TextField& operator=(std::string_view value) {
    set(value);
    return *this;
  }
  friend bool operator==(const TextField& a, std::string_view b) { return a.view() == b; }

 private:
  char text_[Capacity] = {};
};

}  // namespace brimlet

#pragma once
// A fixed-capacity text field of the command record. The capacity counts the
// terminating NUL, so a field holds at most capacity - 1 characters. A value
// that does not fit is refused, never cut into another name: callers store
// what the user gave with try_set(), which leaves the field as it was when
// the value is too long. Trivially copyable, so a record can be copied whole
// for each control-file record.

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

  static constexpr std::size_t limit = Capacity - 1;

  // True when the value can be stored whole: at most capacity - 1
  // characters and no NUL (which would end the text early).
  [[nodiscard]] static bool fits(std::string_view value) {
    return value.size() <= limit && value.find('\0') == std::string_view::npos;
  }

  // No text, but the operation's default stands in for it until a value is
  // stored or the field cleared (a name the operation supplies itself, such
  // as RETRIEVEALL's "every file"): nothing is asked for it.
  void set_default() {
    text_[0] = '\0';
    default_ = true;
  }
  [[nodiscard]] bool is_default() const { return default_; }
  // No text, and no default standing in: the value is still to be asked for.
  [[nodiscard]] bool missing() const { return empty() && !default_; }

  // Stores the value whole, or leaves the field unchanged and returns false.
  [[nodiscard]] bool try_set(std::string_view value) {
    if (!fits(value)) return false;
    set(value);
    return true;
  }

  // Stores at most capacity - 1 characters, up to a NUL; true when that was
  // the whole value. For values the program made itself, which it knows fit.
  bool set(std::string_view value) {
    std::size_t n = value.size() < limit ? value.size() : limit;
    const void* nul = n ? std::memchr(value.data(), '\0', n) : nullptr;
    if (nul) n = static_cast<std::size_t>(static_cast<const char*>(nul) - value.data());
    if (n) std::memmove(text_, value.data(), n);
    text_[n] = '\0';
    default_ = false;
    return n == value.size();
  }
  void clear() {
    text_[0] = '\0';
    default_ = false;
  }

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
  bool default_ = false;
};

}  // namespace brimlet

#include "core/base64.h"

namespace brimlet {

void base64_append(std::string_view bytes, std::string& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t left = bytes.size() - i;
  if (left == 0) return;
  unsigned v = byte(i) << 16;
  if (left == 2) v |= byte(i + 1) << 8;
  out.push_back(kAlphabet[v >> 18]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
}

std::string& base64_encode(std::string& text) {
  std::string out;
  base64_append(text, out);
  text = std::move(out);
  return text;
}

}  // namespace brimlet

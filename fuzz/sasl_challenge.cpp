// The status an OAuth2 error challenge carries (RFC 7628): whatever the
// server sends, what is shown of it is a short plain word or nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "core/base64.h"
#include "core/sasl.h"
#include "fuzz_support.h"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool encode = in.ConsumeBool();
  std::string challenge = in.ConsumeRemainingBytesAsString();
  // Half the inputs are JSON the fuzzer wrote, in the base64 a server sends.
  if (encode) base64_encode(challenge);
  const std::string status = oauth_error_status(challenge);
  FUZZ_CHECK(status.size() <= 40, "at most 40 characters");
  for (char c : status) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    FUZZ_CHECK(plain, "a plain word");
  }
  std::string decoded;
  if (base64_decode(challenge, decoded)) {
    std::string again = decoded;
    base64_encode(again);
    std::string back;
    FUZZ_CHECK(base64_decode(again, back) && back == decoded, "decoding undoes encoding");
  }
  return 0;
}

// The text codecs for outside input: hex, strict Base64, canonical Base64 and Base58. The first
// input byte picks the codec. A text that decodes must encode back to itself (hex in lower
// case), and the two Base64 decoders and the two Base58 checks must agree.
#include <algorithm>

#include "fuzz_support.hpp"
#include "proto/base64_canonical.hpp"
#include "util/base58.hpp"
#include "util/bytes.hpp"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::size_t kMaxBase58Text = 2048;  // decoding is quadratic in the length

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return qv::fuzz::quiet_start();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = qv::fuzz::pick_case(data, size, 3);
  if (!input) return 0;
  const auto text = input->text();
  switch (input->choice) {
    case 0: {
      auto bytes = qv::hex_decode(text);
      QV_FUZZ_CHECK(bytes.has_value() ==
                    (text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c));
                     })));
      if (bytes) QV_FUZZ_CHECK(qv::hex_encode(*bytes) == lower(text));
      break;
    }
    case 1: {
      auto strict = qv::base64_decode(text);
      auto canonical = qv::proto::base64_decode_canonical(text);
      QV_FUZZ_CHECK(strict.has_value() == canonical.has_value());
      if (strict) {
        QV_FUZZ_CHECK(*strict == *canonical);
        QV_FUZZ_CHECK(qv::base64_encode(*strict) == text);
      }
      break;
    }
    default: {
      if (text.size() > kMaxBase58Text) return 0;
      auto bytes = qv::base58_decode(text);
      auto checked = qv::base58_check(text);
      QV_FUZZ_CHECK(bytes.has_value() == checked.has_value());
      if (bytes) {
        QV_FUZZ_CHECK(qv::base58_encode(*bytes) == text);
      } else {
        QV_FUZZ_CHECK(bytes.error() == checked.error());
      }
      break;
    }
  }
  return 0;
}

// HPACK encoding of request header lists and the record-B frame around the secret block.
#include "h2wire/hpack_request.hpp"

#include <array>
#include <string>
#include <string_view>

#include "proto/header_rules.hpp"

namespace qv::h2wire {
namespace {

// Serialises header lists as HPACK literals and frames the secret's block as record B. For each
// header that passes the checks, encode_h2_headers writes a marker byte, the lower-cased name and
// the value, each text behind its length. No entry refers to a header table, so a block depends on
// its own list alone and lists can be encoded separately. A refusal wipes the headers already
// written, and h2_record_b checks just the length of the block it is given.
constexpr std::uint8_t kNeverIndexedNewName = 0x10;
constexpr std::uint8_t kFrameTypeContinuation = 0x09;

// Compared with the lower-cased name, so entries here must be lower case.
constexpr std::array<std::string_view, 7> kConnectionSpecific = {
    "te", "host", "upgrade", "keep-alive", "connection", "proxy-connection", "transfer-encoding",
};

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void append_text(Bytes& out, std::string_view text) {
  append_hpack_length(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

void append_hpack_length(Bytes& out, std::size_t value) {
  // A prefix of all ones announces more bytes, so 127 itself takes the long form: 7F 00.
  if (value < 0x7f) {
    out.push_back(static_cast<std::uint8_t>(value));
    return;
  }
  out.push_back(0x7f);
  value -= 0x7f;
  // Seven bits at a time, lowest first, with the high bit set while more follow. For 300: 300 -
  // 127 = 173 gives AD, then 01, so the whole is 7F AD 01.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

H2Result<Bytes> encode_h2_headers(const proto::HeaderList& list) {
  // Reserved up front so the buffer never reallocates: it may hold secret values, and a
  // reallocation would leave copies behind that nobody wipes.
  std::size_t bound = 0;
  // One marker byte and up to ten bytes for each of the two lengths: 7F plus nine groups of seven
  // bits.
  for (const auto& [name, value] : list) bound += 1 + 2 * 10 + name.size() + value.size();
  Bytes block;
  block.reserve(bound);
  for (const auto& [name, value] : list) {
    if (auto refusal = proto::check_header_name(name)) {
      wipe(block);
      return std::unexpected(H2Error::request(std::move(*refusal)));
    }
    if (auto refusal = proto::check_header_value(name, value)) {
      wipe(block);
      return std::unexpected(H2Error::request(std::move(*refusal)));
    }
    std::string lower = ascii_lower(name);
    for (auto banned : kConnectionSpecific) {
      if (lower == banned) {
        wipe(block);
        return std::unexpected(
            H2Error::request("header " + lower + " is not allowed in HTTP/2 requests"));
      }
    }
    block.push_back(kNeverIndexedNewName);
    append_text(block, lower);
    append_text(block, value);
  }
  return block;
}

H2Result<SecretBytes> h2_record_b(std::span<const std::uint8_t> block) {
  if (block.empty() || block.size() > kMaxRecordBBlock) {
    return std::unexpected(H2Error::request("secret block must be 1..=16384 bytes"));
  }
  Bytes record;
  record.reserve(kFrameHeaderBytes + block.size());
  const std::size_t n = block.size();
  // The frame length is 24 bits, high byte first: 300 becomes 00 01 2C.
  record.push_back(static_cast<std::uint8_t>(n >> 16));
  record.push_back(static_cast<std::uint8_t>(n >> 8));
  record.push_back(static_cast<std::uint8_t>(n));
  record.push_back(kFrameTypeContinuation);
  record.push_back(0x00);  // flags: END_HEADERS clear, a later frame of the notary ends the block
  record.insert(record.end(), {0x00, 0x00, 0x00, 0x01});  // stream 1
  record.insert(record.end(), block.begin(), block.end());
  return SecretBytes(std::move(record));
}

}  // namespace qv::h2wire

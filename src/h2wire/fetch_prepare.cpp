// Header list checks for a fetch and the two forms of the secret block.
#include "h2wire/fetch_prepare.hpp"

#include <fmt/format.h>

#include "h2wire/hpack_request.hpp"
#include "proto/header_rules.hpp"

namespace qv::h2wire {
namespace {

// Turns the three header lists of a fetch into the record a session keeps, and later derives
// record B from it. prepare_fetch checks the lists and the visible size first, then builds the
// secret as an HTTP/1.1 block and as an HPACK block, and any refusal returns before a record
// exists. record_b leaves that record unchanged, so it can be called again. Sizes count 4 bytes
// per header beyond name and value, for ": " and CRLF.
std::size_t visible_size(const proto::HeaderList& list) {
  std::size_t total = 0;
  for (const auto& [name, value] : list) total += name.size() + value.size() + 4;
  return total;
}

}  // namespace

SecretBytes http1_secret_block(const proto::HeaderList& secret) {
  // Must cover every byte appended below, or the reserve falls short: ("A", "b") gives 1 + 1 + 4 =
  // 6, the length of "A: b\r\n".
  std::size_t total = 0;
  for (const auto& [name, value] : secret) total += name.size() + value.size() + 4;
  Bytes block;
  block.reserve(total);  // no reallocation: no stray copies of secret values
  for (const auto& [name, value] : secret) {
    block.insert(block.end(), name.begin(), name.end());
    block.push_back(':');
    block.push_back(' ');
    block.insert(block.end(), value.begin(), value.end());
    block.push_back('\r');
    block.push_back('\n');
  }
  return SecretBytes(std::move(block));
}

std::expected<proto::FetchRecord, std::string> prepare_fetch(
    const proto::HeaderList& headers_before, const proto::HeaderList& secret,
    const proto::HeaderList& headers_after) {
  if (auto ok = proto::check_header_list(headers_before); !ok) return std::unexpected(ok.error());
  if (auto ok = proto::check_header_list(headers_after); !ok) return std::unexpected(ok.error());
  // The two public lists share one limit, and a sum of exactly 4096 still passes.
  if (visible_size(headers_before) + visible_size(headers_after) > kMaxVisibleHeaderBytes) {
    return std::unexpected(fmt::format("visible headers exceed {} bytes", kMaxVisibleHeaderBytes));
  }
  if (auto ok = proto::check_header_list(secret); !ok) return std::unexpected(ok.error());

  SecretBytes h1 = http1_secret_block(secret);
  if (h1.size() > kMaxSecretBlockBytes) return std::unexpected("secret block > 2048 bytes");

  // The public lists are encoded only to apply the HTTP/2 rules to them.
  for (const auto* list : {&headers_before, &headers_after}) {
    auto encoded = encode_h2_headers(*list);
    if (!encoded) return std::unexpected(encoded.error().display());
  }
  auto hpack = encode_h2_headers(secret);
  if (!hpack) return std::unexpected(hpack.error().display());
  SecretBytes h2(std::move(*hpack));
  // Checked apart from the HTTP/1.1 form because either can be longer: HPACK adds 3 bytes to a
  // header with short texts, but 5 when name and value each take a two-byte length.
  if (h2.size() > kMaxSecretBlockBytes) {
    return std::unexpected("secret headers exceed 2048 bytes as an HPACK block");
  }

  proto::FetchRecord record;
  record.headers_before = headers_before;
  record.headers_after = headers_after;
  record.secret_h1 = std::move(h1);
  record.secret_h2 = std::move(h2);
  return record;
}

H2Result<SecretBytes> record_b(const proto::FetchRecord& record, std::string_view protocol) {
  // Copies the block, since the record is const. An empty block comes back empty here, while the
  // h2 branch refuses it.
  if (protocol == "h1") return SecretBytes(Bytes(record.secret_h1.bytes()));
  if (protocol == "h2") return h2_record_b(record.secret_h2.bytes());
  return std::unexpected(H2Error::request("protocol must be h1 or h2"));
}

}  // namespace qv::h2wire

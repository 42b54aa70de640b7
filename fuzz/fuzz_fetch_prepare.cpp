// The handler's fetch headers: prepare_fetch over three header lists, record B in both forms,
// and the HPACK encoder on its own. Whatever the encoder produces must decode, with nghttp2's
// HPACK decoder, to the same list with names in lower case; the HTTP/1.1 secret block must be
// exactly one "Name: value" line per secret header.
#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "fuzz_support.hpp"
#include "h2wire/fetch_prepare.hpp"
#include "h2wire/hpack_request.hpp"

namespace {

using qv::proto::HeaderList;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decodes a complete HPACK block; nullopt when nghttp2 refuses it.
std::optional<HeaderList> hpack_decode(std::span<const std::uint8_t> block) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return std::nullopt;
  HeaderList out;
  bool ok = true;
  const std::uint8_t* in = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) {
      ok = false;
      break;
    }
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // Every field must be sent as never indexed.
      if (!(nv.flags & NGHTTP2_NV_FLAG_NO_INDEX)) ok = false;
      out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      break;
    }
    if (used == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  if (!ok) return std::nullopt;
  return out;
}

void check_hpack_round_trip(const HeaderList& list, std::span<const std::uint8_t> block) {
  auto decoded = hpack_decode(block);
  QV_FUZZ_CHECK(decoded.has_value());
  QV_FUZZ_CHECK(decoded->size() == list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    QV_FUZZ_CHECK((*decoded)[i].first == lower(list[i].first));
    QV_FUZZ_CHECK((*decoded)[i].second == list[i].second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return qv::fuzz::quiet_start();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::InputSplitter in(qv::fuzz::as_text(data, size));
  const auto before = qv::fuzz::header_list_from(in.until('\x1d'));
  const auto secret = qv::fuzz::header_list_from(in.until('\x1d'));
  const auto after = qv::fuzz::header_list_from(in.rest());

  if (auto block = qv::h2wire::encode_h2_headers(before)) check_hpack_round_trip(before, *block);

  auto record = qv::h2wire::prepare_fetch(before, secret, after);
  if (!record) {
    QV_FUZZ_CHECK(!record.error().empty());
    return 0;
  }
  QV_FUZZ_CHECK(record->secret_h1.size() <= qv::h2wire::kMaxSecretBlockBytes);
  QV_FUZZ_CHECK(record->secret_h2.size() <= qv::h2wire::kMaxSecretBlockBytes);
  QV_FUZZ_CHECK(record->headers_before == before && record->headers_after == after);

  const auto& h1 = record->secret_h1.bytes();
  std::string expected_h1;
  for (const auto& [name, value] : secret) expected_h1 += name + ": " + value + "\r\n";
  QV_FUZZ_CHECK(std::string(h1.begin(), h1.end()) == expected_h1);
  QV_FUZZ_CHECK(std::count(h1.begin(), h1.end(), '\n') == static_cast<long>(secret.size()));
  check_hpack_round_trip(secret, record->secret_h2.bytes());

  auto b1 = qv::h2wire::record_b(*record, "h1");
  QV_FUZZ_CHECK(b1 && b1->bytes() == h1);
  auto b2 = qv::h2wire::record_b(*record, "h2");
  if (secret.empty()) {
    QV_FUZZ_CHECK(!b2);
  } else {
    QV_FUZZ_CHECK(b2 && b2->size() == record->secret_h2.size() + qv::h2wire::kFrameHeaderBytes);
  }
  QV_FUZZ_CHECK(!qv::h2wire::record_b(*record, "h3"));
  return 0;
}

// Preparing a fetch: checking the handler's three header lists and building the secret block
// in its HTTP/1.1 and HPACK forms (the FetchRecord a session keeps), and record B, the
// plaintext of the TLS record that carries the secret, for the protocol the notary announces.
// These live beside the HTTP/2 encoder because both forms of the secret need it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "h2wire/h2_error.hpp"
#include "proto/fetch_record.hpp"
#include "util/bytes.hpp"

namespace qv::h2wire {

inline constexpr std::size_t kMaxVisibleHeaderBytes = 4096;
inline constexpr std::size_t kMaxSecretBlockBytes = 2048;

// Checks the lists and builds both secret blocks. The refusal text never contains a header
// value; the fetch shows it after "invalid headers: ".
std::expected<proto::FetchRecord, std::string> prepare_fetch(
    const proto::HeaderList& headers_before, const proto::HeaderList& secret,
    const proto::HeaderList& headers_after);

// "Name: value\r\n" per header, nothing else.
SecretBytes http1_secret_block(const proto::HeaderList& secret);

// Record B for "h1" (the HTTP/1.1 secret block) or "h2" (CONTINUATION frame around the HPACK
// block). The h2 framing can refuse (empty block); an unknown protocol is refused too.
H2Result<SecretBytes> record_b(const proto::FetchRecord& record, std::string_view protocol);

}  // namespace qv::h2wire

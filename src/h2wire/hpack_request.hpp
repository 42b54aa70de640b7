// HTTP/2 request header encoding: an HPACK block of never-indexed literals (no Huffman, no
// dynamic table use) for a header list, and the CONTINUATION frame that carries the secret
// block as record B.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "h2wire/h2_error.hpp"
#include "proto/fetch_record.hpp"
#include "util/bytes.hpp"

namespace qv::h2wire {

// Largest HPACK block h2_record_b frames: HTTP/2's default maximum frame size.
inline constexpr std::size_t kMaxRecordBBlock = 16384;
inline constexpr std::size_t kFrameHeaderBytes = 9;

// Appends an HPACK integer with a 7-bit prefix and the Huffman bit clear.
void append_hpack_length(Bytes& out, std::size_t value);

// One "Literal Header Field Never Indexed, new name" per pair, names lower-cased. Refuses
// non-token names, unclean values and connection-specific names (kind Request).
H2Result<Bytes> encode_h2_headers(const proto::HeaderList& list);

// The 9-byte CONTINUATION frame header (stream 1, no flags) followed by `block`; refused when
// the block is empty or longer than kMaxRecordBBlock.
H2Result<SecretBytes> h2_record_b(std::span<const std::uint8_t> block);

}  // namespace qv::h2wire

// HTTP/2 on the notary's side: the frames written around record B (the provider's
// CONTINUATION), and the response reader that decodes the server's frames with nghttp2's
// HPACK inflater and renders the response in the HTTP/2 text form.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "proto/fetch_record.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

using proto::HeaderList;

// Connection preface, our SETTINGS (no push, large stream window) and a connection window
// update, then the request's HEADERS frame on stream 1 with END_STREAM but without
// END_HEADERS: pseudo-headers and headers_before. Record B must follow directly.
Bytes h2_request_before(const std::string& host, const std::string& path,
                        const HeaderList& headers_before);
// The final CONTINUATION on stream 1 with END_HEADERS, carrying headers_after.
Bytes h2_request_after(const HeaderList& headers_after);
// HPACK block with one never-indexed literal per header (names lower-cased, no Huffman).
Bytes hpack_literal_block(const HeaderList& headers);
// A frame header followed by the payload.
Bytes h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
               std::span<const std::uint8_t> payload);

// Reads the server's frames for stream 1. Control replies (SETTINGS and PING acks) are held
// back until release_control_replies(): no frame may travel between the request's HEADERS and
// its final CONTINUATION.
class H2ResponseReader {
 public:
  H2ResponseReader();
  ~H2ResponseReader();
  H2ResponseReader(const H2ResponseReader&) = delete;
  H2ResponseReader& operator=(const H2ResponseReader&) = delete;

  Status feed(std::span<const std::uint8_t> bytes);
  void release_control_replies() { replies_allowed_ = true; }
  // Frames to send to the server now (acks), once released.
  Bytes take_replies();
  bool complete() const { return complete_; }
  std::uint16_t status() const { return status_; }
  // "HTTP/2 <status>" CRLF, "name: value" CRLF per header, CRLF, then the DATA bytes.
  Bytes text_form() const;

 private:
  Status on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::span<const std::uint8_t> payload);
  Status on_header_block_end();

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  Bytes buf_;
  std::size_t pos_ = 0;
  Bytes block_;  // header block being assembled (HEADERS + CONTINUATIONs)
  std::uint32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  bool in_block_ = false;
  bool replies_allowed_ = false;
  Bytes held_replies_;
  std::uint16_t status_ = 0;
  bool have_final_headers_ = false;
  HeaderList headers_;
  Bytes data_;
  bool complete_ = false;
};

}  // namespace qv::notary

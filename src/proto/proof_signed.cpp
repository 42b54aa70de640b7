// Signed form of a proof.
#include "proto/proof_signed.hpp"

#include <fmt/format.h>

#include "util/json_text.hpp"

namespace qv::proto {

// The signed form escapes exactly like the compact JSON writer; both are pinned by tests.
void append_signed_text(std::string& out, std::string_view text) {
  // Any change to the escaping in json::append_string also changes the signed bytes, so signatures
  // made over the earlier form would stop matching.
  json::append_string(out, text);
}

namespace {

// The comma goes before a key, not after a value, so no member needs to know whether another
// follows. The name is copied without escaping, so it must hold no quote, backslash or control
// character; the callers here pass plain literals.
void append_key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void append_text_member(std::string& out, std::string_view name, std::string_view value) {
  append_key(out, name);
  append_signed_text(out, value);
}

void append_number_member(std::string& out, std::string_view name, std::uint64_t value) {
  append_key(out, name);
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Writes each header as a two-element array, keeping list order and repeated names, both of which
// an object could lose: a=1 then a=2 gives [["a","1"],["a","2"]], and an empty list gives [].
void append_headers_member(std::string& out, std::string_view name, const HeaderList& headers) {
  append_key(out, name);
  out += '[';
  bool first = true;
  for (const auto& [header_name, header_value] : headers) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_signed_text(out, header_name);
    out += ',';
    append_signed_text(out, header_value);
    out += ']';
  }
  out += ']';
}

}  // namespace

// Names, order and number format are all part of the result, so renaming, moving or adding a
// member yields different bytes for the same proof.
std::string proof_signed_bytes(const Proof& p) {
  std::string out;
  out.reserve(512);
  out += '{';
  // Written by hand because the member helpers always put a comma first, which would give {,"v":
  // here.
  append_key(out, "v", /*first=*/true);
  fmt::format_to(std::back_inserter(out), "{}", p.v);
  append_text_member(out, "task_id", p.task_id);
  append_text_member(out, "op", p.op);
  append_text_member(out, "provider", p.provider);
  append_text_member(out, "host", p.host);
  append_text_member(out, "method", p.method);
  append_text_member(out, "path", p.path);
  append_headers_member(out, "headers_before", p.headers_before);
  append_number_member(out, "secret_len", p.secret_len);
  append_headers_member(out, "headers_after", p.headers_after);
  append_text_member(out, "tls_version", p.tls_version);
  append_text_member(out, "cipher", p.cipher);
  append_text_member(out, "tls_profile", p.tls_profile);
  append_text_member(out, "alpn", p.alpn);
  append_text_member(out, "cert_sha256", p.cert_sha256);
  append_number_member(out, "time", p.time);
  append_number_member(out, "status", p.status);
  append_text_member(out, "response_sha256", p.response_sha256);
  append_text_member(out, "body_sha256", p.body_sha256);
  append_number_member(out, "epoch", p.epoch);
  append_text_member(out, "pubkey", p.pubkey);
  out += '}';
  return out;
}

}  // namespace qv::proto

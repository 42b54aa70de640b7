// Header list rules shared by the fetch preparation and the HTTP/2 encoder.
#include "proto/header_rules.hpp"
#include "util/http_token.hpp"
#include "util/text.hpp"

#include <array>

#include <fmt/format.h>

namespace qv::proto {
namespace {

// Vets header pairs in list order and turns the first broken rule into a refusal text.
// check_header_list runs the name rule, the value rule and then the denylist on each pair,
// stopping at the first failure. The single checks return an empty optional for a pass, so a value
// in it means refusal.
bool is_token_byte(unsigned char c) {
  return is_http_token_char(static_cast<unsigned char>(c));
}

// The size must match the entries: a larger one would leave an empty string at the end, which
// matches an empty name.
constexpr std::array<std::string_view, 17> kDenylist = {
    "host",
    "content-length",
    "transfer-encoding",
    "connection",
    "te",
    "upgrade",
    "keep-alive",
    "x-original-url",
    "x-rewrite-url",
    "x-http-method-override",
    "x-http-method",
    "x-method-override",
    "x-forwarded-host",
    "x-forwarded-for",
    "x-forwarded-proto",
    "forwarded",
    "x-host",
};

}  // namespace

std::string quoted_literal(std::string_view text) {
  static constexpr text::EscapeTable kLiteralEscapes{{'"', "\\\""}, {'\\', "\\\\"}, {'\t', "\\t"},
                                                     {'\r', "\\r"}, {'\n', "\\n"},  {'\0', "\\0"}};
  std::string out = "\"";
  for (char ch : text) {
    // Plain char may be signed; the cast keeps bytes from 0x80 up from becoming negative table
    // indexes or passing the `< 0x20` test.
    unsigned char c = static_cast<unsigned char>(ch);
    if (auto escape = kLiteralEscapes[c]; !escape.empty()) {
      out += escape;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> check_header_name(std::string_view name) {
  bool ok = !name.empty();
  for (char ch : name) ok = ok && is_token_byte(static_cast<unsigned char>(ch));
  if (ok) return std::nullopt;
  return "header name is not a token: " + quoted_literal(name);
}

std::optional<std::string> check_header_value(std::string_view name, std::string_view value) {
  bool ok = true;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    // CR and LF fall under this test, so a value cannot begin a new header line. Bytes from 0x80
    // up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) ok = false;
  }
  // An empty value is accepted, and front() and back() must not be called on it.
  if (!value.empty()) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(value.front()) || blank(value.back())) ok = false;
  }
  if (ok) return std::nullopt;
  return fmt::format("header value of {} has a control byte or leading/trailing whitespace", name);
}

bool is_denylisted_header(std::string_view name) {
  for (auto denied : kDenylist) {
    if (text::equals_ignore_ascii_case(name, denied)) return true;
  }
  return false;
}

std::expected<void, std::string> check_header_list(const HeaderList& list) {
  for (const auto& [name, value] : list) {
    if (auto refusal = check_header_name(name)) return std::unexpected(std::move(*refusal));
    // The value's refusal shows the name unquoted, which works here because the name has already
    // passed as a token.
    if (auto refusal = check_header_value(name, value)) {
      return std::unexpected(std::move(*refusal));
    }
    if (is_denylisted_header(name)) return std::unexpected("denylisted header: " + name);
  }
  return {};
}

}  // namespace qv::proto

// JSON text writer.
#include "util/json_text.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace qv::json {

namespace {
// Builds compact JSON by appending to one string. Keys and values first call separate, which
// writes a comma only when need_comma_ says an element came before. Opening brackets and keys
// clear that flag, closing brackets set it. Nesting is not tracked, so the caller must pair begin
// and end calls and write a key before each object member's value.
constexpr text::EscapeTable kJsonEscapes{{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"},
                                         {'\r', "\\r"}, {'\t', "\\t"},  {'\b', "\\b"},
                                         {'\f', "\\f"}};
}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (auto escape = kJsonEscapes[c]; !escape.empty()) {
      out += escape;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

void Writer::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}
Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  // The closed container is itself an element of its parent, so a following sibling needs a comma,
  // as after the bracket in {"a":[1],"b":2}.
  need_comma_ = true;
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}
Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  need_comma_ = false;
  return *this;
}
Writer& Writer::string(std::string_view value) {
  separate();
  append_string(out_, value);
  return *this;
}
Writer& Writer::number(std::uint64_t value) {
  separate();
  out_ += fmt::format("{}", value);
  return *this;
}
Writer& Writer::signed_number(std::int64_t value) {
  separate();
  out_ += fmt::format("{}", value);
  return *this;
}
Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace qv::json

// Writing JSON text: string escaping and a small compact object/array writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::json {

// Appends `text` as a JSON string literal (with quotes). Control characters use \uXXXX or the
// short escapes; other bytes are copied unchanged.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Compact writer: members are written in call order, commas handled for you.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view value);
  Writer& number(std::uint64_t value);
  Writer& signed_number(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // A value that is already compact JSON text.
  Writer& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace qv::json

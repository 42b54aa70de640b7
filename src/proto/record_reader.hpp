// The strict JSON record reader that every peer-supplied record goes through (tasks, open and
// tag1 requests, fetch requests, handler replies, results and proofs).
//
// A record is declared once as a table of fields (RecordLayout<T>); the reader then accepts
//   * the object form: members in any order, unknown members read (so they must be valid JSON)
//     and ignored, a repeated field refused, a missing required field refused;
//   * the array form: the field values in table order; optional fields may be left off the end.
//
// Error messages (each followed by " at line L column C", 1-based line, byte column):
//   missing field `NAME`                      at the record's closing brace
//   duplicate field `NAME`                    at the closing quote of the repeated key
//   invalid type: UNEXPECTED, expected WHAT   at the last byte of the offending scalar, or at
//                                             the opening bracket of an offending array/object
//   invalid value: UNEXPECTED, expected WHAT  same position; negative or out-of-range integers
//   invalid length N, expected WHAT           at the array's closing bracket
//   trailing characters                       at the first byte after the root value
//   recursion limit exceeded                  nesting deeper than 128 arrays/objects
//   EOF while parsing a value / syntax error / invalid number / invalid literal / invalid string /
//   invalid unicode / document too large      for malformed JSON
// UNEXPECTED is one of: null, boolean `true`, integer `5`, floating point `5.0` (the number as
// written), string "text" (JSON-escaped, cut to 64 bytes followed by ... when longer),
// sequence, map. WHAT is one of: a string, u16, u32, u64, a sequence, a tuple of size 2,
// struct NAME (type errors of a record) or struct NAME with N elements (array-form lengths;
// N counts all fields, including optional ones).
//
// Integers accept only plain decimal digits: a fraction or exponent is an invalid type
// (floating point), a leading minus sign (also "-0") an invalid value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "proto/fetch_record.hpp"

namespace qv::proto {

// A JSON value kept as its compact text (white space outside strings removed, everything else
// byte for byte as sent), for values the program passes on without interpreting.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// Outcome of reading one value; the error is the complete message with its position.
using ReadStatus = std::expected<void, std::string>;

// One value inside the document being read. Only the reader makes these.
class JsonValue {
 public:
  JsonValue(void* value, void* context) : value_(value), context_(context) {}
  void* value() const { return value_; }
  void* context() const { return context_; }

 private:
  void* value_;    // the parser's value cursor
  void* context_;  // the document's position bookkeeping
};

// Readers for the field types records use.
ReadStatus read_value(JsonValue& v, std::string& out);
ReadStatus read_value(JsonValue& v, std::uint16_t& out);
ReadStatus read_value(JsonValue& v, std::uint32_t& out);
ReadStatus read_value(JsonValue& v, std::uint64_t& out);
ReadStatus read_value(JsonValue& v, HeaderList& out);
ReadStatus read_value(JsonValue& v, RawJson& out);
// True when the value is JSON null (and consumes it); false leaves it for another reader.
bool take_null(JsonValue& v);

enum class Presence : std::uint8_t { Required, Optional };

template <class T>
struct FieldSpec {
  std::string_view name;
  Presence presence;
  ReadStatus (*read)(JsonValue&, T&);
};

// Specialise for each record:
//   template <> struct RecordLayout<Task> {
//     static constexpr std::string_view name = "Task";
//     static constexpr std::array fields = {field<&Task::task_id>("task_id"), ...};
//   };
// In the array form the required fields must come first.
template <class T>
struct RecordLayout;

template <class T>
concept Record = requires {
  RecordLayout<T>::name;
  RecordLayout<T>::fields;
};

// null reads as nullopt; anything else as the inner type.
template <class T>
ReadStatus read_value(JsonValue& v, std::optional<T>& out) {
  if (take_null(v)) {
    out.reset();
    return {};
  }
  T inner{};
  auto st = read_value(v, inner);
  if (st) out = std::move(inner);
  return st;
}

namespace detail {

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};

struct StructShape {
  std::string_view name;
  std::span<const std::string_view> names;
  std::size_t required_prefix;  // array form: this many leading values are required
  std::span<const bool> required;
};

using FieldReader = ReadStatus (*)(void* target, std::size_t index, JsonValue& v);

ReadStatus read_struct(JsonValue& v, const StructShape& shape, void* target, FieldReader reader);

using RootReader = ReadStatus (*)(void* target, JsonValue& v);
// Parses `json` and runs `reader` on its root value; refuses trailing text and scalar roots
// (named against `root_expected`). With `wipe_input` the reader's private copy of the text is
// overwritten before it is freed.
ReadStatus read_document(std::string_view json, std::string_view root_expected, void* target,
                         RootReader reader, bool wipe_input);

template <class T>
struct ShapeOf {
  static constexpr auto& fields = RecordLayout<T>::fields;
  static constexpr std::size_t count = fields.size();
  static constexpr std::array<std::string_view, count> names = [] {
    std::array<std::string_view, count> n{};
    for (std::size_t i = 0; i < count; ++i) n[i] = fields[i].name;
    return n;
  }();
  static constexpr std::array<bool, count> required = [] {
    std::array<bool, count> r{};
    for (std::size_t i = 0; i < count; ++i) r[i] = fields[i].presence == Presence::Required;
    return r;
  }();
  static constexpr std::size_t required_prefix = [] {
    std::size_t n = 0;
    while (n < count && fields[n].presence == Presence::Required) ++n;
    return n;
  }();
  static_assert(
      [] {
        for (std::size_t i = required_prefix; i < count; ++i)
          if (fields[i].presence == Presence::Required) return false;
        return true;
      }(),
      "required fields must precede optional ones");
};

}  // namespace detail

// A field entry bound to a data member; the member's type picks the value reader.
template <auto Member>
constexpr auto field(std::string_view name, Presence presence = Presence::Required) {
  using Info = detail::MemberOf<decltype(Member)>;
  using C = typename Info::Class;
  return FieldSpec<C>{name, presence, +[](JsonValue& v, C& rec) -> ReadStatus {
                        return read_value(v, rec.*Member);
                      }};
}

template <Record T>
ReadStatus read_value(JsonValue& v, T& out) {
  using Shape = detail::ShapeOf<T>;
  static constexpr detail::StructShape shape{RecordLayout<T>::name, Shape::names,
                                             Shape::required_prefix, Shape::required};
  return detail::read_struct(
      v, shape, &out, +[](void* target, std::size_t index, JsonValue& value) {
        return Shape::fields[index].read(value, *static_cast<T*>(target));
      });
}

// Reads a whole document as the record T.
template <Record T>
std::expected<T, std::string> read_record(std::string_view json, bool wipe_input = false) {
  T out{};
  static const std::string expected = "struct " + std::string(RecordLayout<T>::name);
  auto st = detail::read_document(
      json, expected, &out,
      +[](void* target, JsonValue& v) { return read_value(v, *static_cast<T*>(target)); },
      wipe_input);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace qv::proto

// The strict record reader on simdjson's on-demand parser: object and array forms, typed value
// readers, and error messages with line and column.
#include "proto/record_reader.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/json_text.hpp"
#include "util/text.hpp"

namespace qv::proto {
namespace {

namespace od = simdjson::ondemand;

constexpr int kMaxDepth = 128;
constexpr std::size_t kMaxShownText = 64;

// Where the document's bytes live, to turn pointers into line and column.
struct DocContext {
  const char* base = nullptr;
  std::size_t size = 0;
  od::document* doc = nullptr;
  int depth = 0;
  // False for documents that carry secrets: messages then name a value's type, never its text.
  bool quote_values = true;
};

DocContext& ctx_of(JsonValue& v) {
  return *static_cast<DocContext*>(v.context());
}
od::value& od_of(JsonValue& v) {
  return *static_cast<od::value*>(v.value());
}

// " at line L column C" for the byte at `offset` (column counts bytes from 1; an offset at the
// very start of an empty line or of an empty text gives column 0, as strict readers do for EOF).
std::string position_text(const DocContext& c, std::size_t offset) {
  if (offset > c.size) offset = c.size;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (c.base[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = offset - line_start + 1;
  if (offset == c.size) column = offset - line_start;  // past the end: the last byte read
  return fmt::format(" at line {} column {}", line, column);
}

std::size_t offset_of(const DocContext& c, const char* p) {
  if (p < c.base) return 0;
  auto off = static_cast<std::size_t>(p - c.base);
  return off > c.size ? c.size : off;
}

std::string fail_at(const DocContext& c, std::string message, const char* at) {
  return message + position_text(c, offset_of(c, at));
}

bool is_json_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

std::string_view trim_token(std::string_view t) {
  while (!t.empty() && is_json_space(t.back())) t.remove_suffix(1);
  return t;
}

const char* last_byte(std::string_view token) {
  return token.empty() ? token.data() : token.data() + token.size() - 1;
}

// The bracket that closes the array or object opening at `open`, skipping strings.
const char* closing_bracket(const DocContext& c, const char* open) {
  const char* end = c.base + c.size;
  int depth = 0;
  for (const char* p = open; p < end; ++p) {
    char ch = *p;
    if (ch == '"') {
      for (++p; p < end && *p != '"'; ++p) {
        if (*p == '\\') ++p;
      }
    } else if (ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ']' || ch == '}') {
      if (--depth == 0) return p;
    }
  }
  return end;
}

// The closing quote of a string whose content starts at `content`.
const char* closing_quote(const DocContext& c, const char* content) {
  const char* end = c.base + c.size;
  for (const char* p = content; p < end; ++p) {
    if (*p == '\\') {
      ++p;
    } else if (*p == '"') {
      return p;
    }
  }
  return end;
}

// The message for each parser error; any other error is a plain "syntax error".
struct SyntaxText {
  simdjson::error_code code;
  std::string_view text;
};
constexpr SyntaxText kSyntaxTexts[] = {
    {simdjson::EMPTY, "EOF while parsing a value"},
    {simdjson::DEPTH_ERROR, "recursion limit exceeded"},
    {simdjson::STRING_ERROR, "invalid string"},
    {simdjson::UNCLOSED_STRING, "invalid string"},
    {simdjson::UNESCAPED_CHARS, "invalid string"},
    {simdjson::UTF8_ERROR, "invalid unicode"},
    {simdjson::NUMBER_ERROR, "invalid number"},
    {simdjson::NUMBER_OUT_OF_RANGE, "invalid number"},
    {simdjson::T_ATOM_ERROR, "invalid literal"},
    {simdjson::F_ATOM_ERROR, "invalid literal"},
    {simdjson::N_ATOM_ERROR, "invalid literal"},
    {simdjson::CAPACITY, "document too large"},
    {simdjson::MEMALLOC, "document too large"},
    {simdjson::INCOMPLETE_ARRAY_OR_OBJECT, "EOF while parsing a value"},
};

std::string syntax_message(simdjson::error_code e) {
  for (const auto& row : kSyntaxTexts)
    if (row.code == e) return std::string(row.text);
  return "syntax error";
}

// A syntax failure reported by the parser, placed where the parser stopped.
std::string syntax_fail(DocContext& c, simdjson::error_code e, const char* fallback = nullptr) {
  const char* at = fallback;
  if (at == nullptr && c.doc != nullptr) {
    const char* loc = nullptr;
    if (c.doc->current_location().get(loc) == simdjson::SUCCESS) at = loc;
  }
  if (at == nullptr) at = c.base + c.size;
  return fail_at(c, syntax_message(e), at);
}

// JSON number grammar; `fractional` is set when a fraction or exponent is present.
bool valid_number(std::string_view t, bool& fractional) {
  std::size_t i = 0;
  fractional = false;
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    fractional = true;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    fractional = true;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

// Zeros a string's whole block, past its size too (a moved-from string keeps its old short
// text in place).
void wipe_whole(std::string& s) {
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// A value as messages quote it: cut to kMaxShownText bytes (whole characters) and marked.
std::string shown(std::string_view text) {
  if (text.size() <= kMaxShownText) return std::string(text);
  return std::string(text::utf8_prefix(text, kMaxShownText)) + "...";
}

// The value's leading token (a scalar whole, or the opening bracket onwards).
simdjson::error_code token_of(od::value& v, std::string_view& out) {
  out = v.raw_json_token();
  return simdjson::SUCCESS;
}
simdjson::error_code token_of(od::document& d, std::string_view& out) {
  return d.raw_json_token().get(out);
}

// What every reader looks at first: the value's leading token (without the white space after
// it) and its type. A failure to read either is the parser's syntax error, placed at the token.
struct Opening {
  std::string_view token;
  od::json_type type;
};
template <class ValueLike>
std::expected<Opening, std::string> open_value(DocContext& c, ValueLike& val) {
  Opening o{};
  if (auto e = token_of(val, o.token)) return std::unexpected(syntax_fail(c, e));
  o.token = trim_token(o.token);
  if (auto e = val.type().get(o.type)) return std::unexpected(syntax_fail(c, e, o.token.data()));
  return o;
}

// The text of a string value: taken straight from the document when it holds no escape (the
// common case, and the only cheap one for multi-megabyte values: the document's UTF-8 and its
// control characters were already checked when it was indexed), else unescaped by the parser.
template <class ValueLike>
simdjson::error_code string_text(ValueLike& val, std::string_view token, std::string_view& out) {
  token = trim_token(token);
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    std::string_view content = token.substr(1, token.size() - 2);
    if (std::memchr(content.data(), '\\', content.size()) == nullptr) {
      out = content;
      return simdjson::SUCCESS;
    }
  }
  return val.get_string().get(out);
}

struct Described {
  std::string text;  // e.g. "integer `5`"
  const char* at;    // where to report it
};

// Describes (and consumes) the value for an "invalid type" message; a malformed value gives
// its syntax error instead.
template <class ValueLike>
std::expected<Described, std::string> describe_any(DocContext& c, ValueLike& val) {
  auto opening = open_value(c, val);
  if (!opening) return std::unexpected(std::move(opening.error()));
  const std::string_view token = opening->token;
  switch (opening->type) {
    case od::json_type::array:
      return Described{"sequence", token.data()};
    case od::json_type::object:
      return Described{"map", token.data()};
    case od::json_type::null:
      if (token != "null") return std::unexpected(fail_at(c, "invalid literal", token.data()));
      return Described{"null", last_byte(token)};
    case od::json_type::boolean:
      if (token != "true" && token != "false")
        return std::unexpected(fail_at(c, "invalid literal", token.data()));
      return Described{fmt::format("boolean `{}`", token), last_byte(token)};
    case od::json_type::number: {
      bool fractional = false;
      if (!valid_number(token, fractional))
        return std::unexpected(fail_at(c, "invalid number", token.data()));
      const char* kind = fractional ? "floating point" : "integer";
      if (!c.quote_values) return Described{kind, last_byte(token)};
      return Described{fmt::format("{} `{}`", kind, shown(token)), last_byte(token)};
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = string_text(val, token, s))
        return std::unexpected(syntax_fail(c, e, token.data()));
      if (!c.quote_values) return Described{"string", last_byte(token)};
      return Described{"string " + json::quote(shown(s)), last_byte(token)};
    }
  }
  return std::unexpected(fail_at(c, "syntax error", token.data()));
}

std::expected<Described, std::string> describe(JsonValue& v) {
  return describe_any(ctx_of(v), od_of(v));
}

std::string invalid_type(JsonValue& v, std::string_view expected) {
  auto d = describe(v);
  if (!d) return d.error();
  return fail_at(ctx_of(v), fmt::format("invalid type: {}, expected {}", d->text, expected), d->at);
}

// Reads and validates a value without keeping it (unknown members, excess array elements).
ReadStatus skip_value(JsonValue& v);

ReadStatus skip_children(JsonValue& v, od::json_type type, const char* open) {
  auto& c = ctx_of(v);
  if (++c.depth > kMaxDepth) return std::unexpected(fail_at(c, "recursion limit exceeded", open));
  auto& val = od_of(v);
  if (type == od::json_type::array) {
    od::array arr;
    if (auto e = val.get_array().get(arr)) return std::unexpected(syntax_fail(c, e, open));
    for (auto item : arr) {
      od::value child;
      if (auto e = item.get(child)) return std::unexpected(syntax_fail(c, e));
      JsonValue jv(&child, &c);
      if (auto st = skip_value(jv); !st) return st;
    }
  } else {
    od::object obj;
    if (auto e = val.get_object().get(obj)) return std::unexpected(syntax_fail(c, e, open));
    for (auto item : obj) {
      od::field f;
      if (auto e = std::move(item).get(f)) return std::unexpected(syntax_fail(c, e));
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return std::unexpected(syntax_fail(c, e));
      JsonValue jv(&f.value(), &c);
      if (auto st = skip_value(jv); !st) return st;
    }
  }
  --c.depth;
  return {};
}

ReadStatus skip_value(JsonValue& v) {
  auto opening = open_value(ctx_of(v), od_of(v));
  if (!opening) return std::unexpected(std::move(opening.error()));
  if (opening->type == od::json_type::array || opening->type == od::json_type::object)
    return skip_children(v, opening->type, opening->token.data());
  auto d = describe(v);
  if (!d) return std::unexpected(d.error());
  return {};
}

// Parses the leading token of `v` as an unsigned integer of at most `max`.
ReadStatus read_unsigned(JsonValue& v, std::uint64_t max, std::string_view expected,
                         std::uint64_t& out) {
  auto& c = ctx_of(v);
  auto opening = open_value(c, od_of(v));
  if (!opening) return std::unexpected(std::move(opening.error()));
  if (opening->type != od::json_type::number) return std::unexpected(invalid_type(v, expected));
  const std::string_view token = opening->token;
  bool fractional = false;
  if (!valid_number(token, fractional))
    return std::unexpected(fail_at(c, "invalid number", token.data()));
  const std::string quoted = c.quote_values ? fmt::format(" `{}`", shown(token)) : "";
  if (fractional) {
    return std::unexpected(
        fail_at(c, fmt::format("invalid type: floating point{}, expected {}", quoted, expected),
                last_byte(token)));
  }
  auto out_of_range = [&] {
    return std::unexpected(
        fail_at(c, fmt::format("invalid value: integer{}, expected {}", quoted, expected),
                last_byte(token)));
  };
  if (token.front() == '-') return out_of_range();
  std::uint64_t value = 0;
  for (char ch : token) {
    auto d = static_cast<std::uint64_t>(ch - '0');
    if (value > (max - d) / 10) return out_of_range();
    value = value * 10 + d;
  }
  out = value;
  return {};
}

}  // namespace

bool take_null(JsonValue& v) {
  bool is_null = false;
  if (od_of(v).is_null().get(is_null) != simdjson::SUCCESS) return false;
  return is_null;
}

ReadStatus read_value(JsonValue& v, std::string& out) {
  auto& c = ctx_of(v);
  auto& val = od_of(v);
  auto opening = open_value(c, val);
  if (!opening) return std::unexpected(std::move(opening.error()));
  if (opening->type != od::json_type::string) return std::unexpected(invalid_type(v, "a string"));
  const std::string_view token = opening->token;
  std::string_view s;
  if (auto e = string_text(val, token, s)) return std::unexpected(syntax_fail(c, e, token.data()));
  out.assign(s);
  return {};
}

ReadStatus read_value(JsonValue& v, std::uint16_t& out) {
  std::uint64_t x = 0;
  if (auto st = read_unsigned(v, UINT16_MAX, "u16", x); !st) return st;
  out = static_cast<std::uint16_t>(x);
  return {};
}

ReadStatus read_value(JsonValue& v, std::uint32_t& out) {
  std::uint64_t x = 0;
  if (auto st = read_unsigned(v, UINT32_MAX, "u32", x); !st) return st;
  out = static_cast<std::uint32_t>(x);
  return {};
}

ReadStatus read_value(JsonValue& v, std::uint64_t& out) {
  return read_unsigned(v, UINT64_MAX, "u64", out);
}

ReadStatus read_value(JsonValue& v, HeaderList& out) {
  auto& c = ctx_of(v);
  auto& val = od_of(v);
  auto opening = open_value(c, val);
  if (!opening) return std::unexpected(std::move(opening.error()));
  if (opening->type != od::json_type::array) return std::unexpected(invalid_type(v, "a sequence"));
  const char* open = opening->token.data();
  if (++c.depth > kMaxDepth) return std::unexpected(fail_at(c, "recursion limit exceeded", open));
  od::array list;
  if (auto e = val.get_array().get(list)) return std::unexpected(syntax_fail(c, e, open));
  out.clear();
  // A list read from a document that carries secrets leaves no copy behind: the pair being
  // read is wiped when it fails, and the list grows by hand so that short values (kept inside
  // the string objects) are wiped from the old block too.
  const bool secret = !c.quote_values;
  for (auto item : list) {
    od::value pair_value;
    if (auto e = item.get(pair_value)) return std::unexpected(syntax_fail(c, e));
    JsonValue pv(&pair_value, &c);
    auto pair_opening = open_value(c, pair_value);
    if (!pair_opening) return std::unexpected(std::move(pair_opening.error()));
    if (pair_opening->type != od::json_type::array)
      return std::unexpected(invalid_type(pv, "a tuple of size 2"));
    const char* pair_open = pair_opening->token.data();
    od::array pair;
    if (auto e = pair_value.get_array().get(pair))
      return std::unexpected(syntax_fail(c, e, pair_open));
    std::string parts[2];
    struct WipeParts {
      std::string* parts;
      bool active;
      ~WipeParts() {
        if (!active) return;
        for (int i = 0; i < 2; ++i) wipe_whole(parts[i]);
      }
    } wipe_parts{parts, secret};
    std::size_t n = 0;
    for (auto element : pair) {
      od::value ev;
      if (auto e = element.get(ev)) return std::unexpected(syntax_fail(c, e));
      JsonValue jv(&ev, &c);
      if (n < 2) {
        if (auto st = read_value(jv, parts[n]); !st) return st;
      } else if (auto st = skip_value(jv); !st) {
        return st;
      }
      ++n;
    }
    if (n != 2) {
      return std::unexpected(
          fail_at(c, fmt::format("invalid length {}, expected a tuple of size 2", n),
                  closing_bracket(c, pair_open)));
    }
    if (secret && out.size() == out.capacity()) {
      HeaderList grown;
      grown.reserve(std::max<std::size_t>(4, 2 * out.capacity()));
      for (auto& [name, value] : out) grown.emplace_back(std::move(name), std::move(value));
      for (auto& [name, value] : out) {
        wipe_whole(name);
        wipe_whole(value);
      }
      out.swap(grown);
    }
    out.emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  --c.depth;
  return {};
}

ReadStatus read_value(JsonValue& v, RawJson& out) {
  auto& c = ctx_of(v);
  auto opening = open_value(c, od_of(v));
  if (!opening) return std::unexpected(std::move(opening.error()));
  const char* start = opening->token.data();
  if (auto st = skip_value(v); !st) return st;
  std::string_view text = opening->token;
  if (opening->type == od::json_type::array || opening->type == od::json_type::object) {
    const char* end = closing_bracket(c, start);
    text = std::string_view(start, static_cast<std::size_t>(end - start) + 1);
  }
  out.text.resize(text.size());
  std::size_t len = 0;
  if (simdjson::minify(text.data(), text.size(), out.text.data(), len) != simdjson::SUCCESS)
    return std::unexpected(fail_at(c, "syntax error", start));
  out.text.resize(len);
  // Skipping a value does not check its inner structure, so a raw value kept as text is parsed
  // whole once: an array holding "a":1 must not pass as JSON.
  thread_local simdjson::dom::parser validator;
  simdjson::dom::element ignored;
  if (validator.parse(out.text).get(ignored) != simdjson::SUCCESS)
    return std::unexpected(fail_at(c, "syntax error", start));
  return {};
}

namespace detail {

ReadStatus read_struct(JsonValue& v, const StructShape& shape, void* target, FieldReader reader) {
  auto& c = ctx_of(v);
  auto& val = od_of(v);
  auto opening = open_value(c, val);
  if (!opening) return std::unexpected(std::move(opening.error()));
  const od::json_type type = opening->type;
  const char* open = opening->token.data();
  if (type != od::json_type::object && type != od::json_type::array)
    return std::unexpected(invalid_type(v, fmt::format("struct {}", shape.name)));
  if (++c.depth > kMaxDepth) return std::unexpected(fail_at(c, "recursion limit exceeded", open));
  const std::size_t count = shape.names.size();

  if (type == od::json_type::array) {
    od::array arr;
    if (auto e = val.get_array().get(arr)) return std::unexpected(syntax_fail(c, e, open));
    std::size_t n = 0;
    for (auto item : arr) {
      od::value child;
      if (auto e = item.get(child)) return std::unexpected(syntax_fail(c, e));
      JsonValue jv(&child, &c);
      auto st = n < count ? reader(target, n, jv) : skip_value(jv);
      if (!st) return st;
      ++n;
    }
    if (n < shape.required_prefix || n > count) {
      return std::unexpected(
          fail_at(c,
                  fmt::format("invalid length {}, expected struct {} with {} elements", n,
                              shape.name, count),
                  closing_bracket(c, open)));
    }
    --c.depth;
    return {};
  }

  od::object obj;
  if (auto e = val.get_object().get(obj)) return std::unexpected(syntax_fail(c, e, open));
  std::vector<bool> seen(count, false);
  for (auto item : obj) {
    od::field f;
    if (auto e = std::move(item).get(f)) return std::unexpected(syntax_fail(c, e));
    const char* key_end = closing_quote(c, f.key().raw());  // before unescaping consumes it
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return std::unexpected(syntax_fail(c, e));
    JsonValue jv(&f.value(), &c);
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (shape.names[i] == key) {
        index = i;
        break;
      }
    }
    if (index == count) {
      if (auto st = skip_value(jv); !st) return st;
      continue;
    }
    if (seen[index])
      return std::unexpected(fail_at(c, fmt::format("duplicate field `{}`", key), key_end));
    seen[index] = true;
    if (auto st = reader(target, index, jv); !st) return st;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (shape.required[i] && !seen[i]) {
      return std::unexpected(
          fail_at(c, fmt::format("missing field `{}`", shape.names[i]), closing_bracket(c, open)));
    }
  }
  --c.depth;
  return {};
}

ReadStatus read_document(std::string_view json, std::string_view root_expected, void* target,
                         RootReader reader, bool wipe_input) {
  simdjson::padded_string padded(json);
  struct WipeOnExit {
    simdjson::padded_string& text;
    bool active;
    ~WipeOnExit() {
      if (active) sodium_memzero(text.data(), text.size());
    }
  } wipe{padded, wipe_input};

  DocContext c;
  c.base = padded.data();
  c.size = padded.size();
  c.quote_values = !wipe_input;  // a wiped input holds secrets: never echo its values
  od::parser parser;
  // The parser unescapes strings into its own buffer, which it frees without wiping. Before it
  // is freed, the buffer is overwritten by parsing a single string as long as the document:
  // unescaping writes from the buffer's start, and the strings of any document take no more
  // room there than the document itself. (The parser's other buffer holds positions only.)
  struct ScrubParser {
    od::parser& parser;
    std::size_t size;
    bool active;
    ~ScrubParser() {
      if (!active || size < 2) return;
      simdjson::padded_string filler(size);
      std::memset(filler.data(), '0', size);
      filler.data()[0] = '"';
      filler.data()[size - 1] = '"';
      od::document doc;
      std::string_view ignored;
      // Reading the string is what overwrites the buffer; its outcome does not matter.
      if (parser.iterate(filler).get(doc) == simdjson::SUCCESS) {
        [[maybe_unused]] const auto read = doc.get_string().get(ignored);
      }
    }
  } scrub{parser, padded.size(), wipe_input};
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return std::unexpected(syntax_fail(c, e));
  c.doc = &doc;
  od::json_type type;
  if (auto e = doc.type().get(type)) return std::unexpected(syntax_fail(c, e));
  if (type != od::json_type::array && type != od::json_type::object) {
    // Scalar roots are never records; name what was found.
    auto d = describe_any(c, doc);
    if (!d) return std::unexpected(d.error());
    return std::unexpected(
        fail_at(c, fmt::format("invalid type: {}, expected {}", d->text, root_expected), d->at));
  }
  od::value root;
  if (auto e = doc.get_value().get(root)) return std::unexpected(syntax_fail(c, e));
  JsonValue jv(&root, &c);
  if (auto st = reader(target, jv); !st) return st;
  const char* trailing = nullptr;
  if (doc.current_location().get(trailing) == simdjson::SUCCESS)
    return std::unexpected(fail_at(c, "trailing characters", trailing));
  return {};
}

}  // namespace detail
}  // namespace qv::proto

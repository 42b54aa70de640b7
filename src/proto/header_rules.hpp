// The per-header rules for the lists a handler hands over (token names, clean values, the
// denylist), and the quoted form in which refusals show a header name. Refusal texts name the
// header, never its value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/fetch_record.hpp"

namespace qv::proto {

// Refusal text when `name` is empty or has a byte outside the HTTP token characters.
std::optional<std::string> check_header_name(std::string_view name);

// Refusal text (naming the header, not the value) when `value` has a control byte other than
// TAB, a DEL, or starts or ends with SP or TAB.
std::optional<std::string> check_header_value(std::string_view name, std::string_view value);

// True when `name` is on the denylist of headers a handler may never set (ASCII case ignored).
bool is_denylisted_header(std::string_view name);

// Name rule, value rule and denylist for every pair in order; the first failing pair's text.
std::expected<void, std::string> check_header_list(const HeaderList& list);

// `text` between double quotes with backslash escapes for '"', '\\' and control bytes
// (\t \r \n \0, others as \u{hex}); bytes from 0x80 up are copied unchanged.
std::string quoted_literal(std::string_view text);

}  // namespace qv::proto

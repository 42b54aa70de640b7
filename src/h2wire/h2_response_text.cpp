// Reading the HTTP/2 text form of a response.
#include "h2wire/h2_response_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace qv::h2wire {
namespace {

// Every form error gets the same prefix here, while the two refusals after the header loop return
// their own text without it.
std::unexpected<std::string> form_error(std::string_view what) {
  return std::unexpected(fmt::format("h2: bad canonical h2 response: {}", what));
}

}  // namespace

std::expected<H2TextResponse, std::string> parse_h2_text_response(std::string_view text) {
  if (!text.starts_with(kH2StatusPrefix)) return form_error("no HTTP/2 status line");
  std::size_t eol = text.find("\r\n", kH2StatusPrefix.size());
  if (eol == std::string_view::npos) return form_error("unterminated status line");
  std::string_view code = text.substr(kH2StatusPrefix.size(), eol - kH2StatusPrefix.size());
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return form_error("status is not three digits");
  }
  // The digits are known to be ASCII by now, so "204" gives 2 * 100 + 0 * 10 + 4 = 204; "099" and
  // "600" pass the digit check but fail the range.
  int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (status < 100 || status > 599) return form_error("status out of range");

  H2TextResponse out;
  std::size_t pos = eol + 2;
  while (true) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) return form_error("unterminated header block");
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 2;
    // pos has already moved past this line's CRLF, so on leaving the loop it marks the first body
    // byte. An empty line right after the status line means no headers.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return form_error("header line without a colon");
    if (colon == 0) return form_error("empty header name");
    // Exactly one space separates the colon from the value.
    if (colon + 1 >= line.size() || line[colon + 1] != ' ' ||
        (colon + 2 < line.size() && line[colon + 2] == ' '))
      return form_error("header line is not `name: value`");
    // The check above guarantees a space at colon + 1, so colon + 2 is at most the line's length
    // and substr cannot throw; "name: " yields an empty value.
    out.headers.emplace_back(text::utf8_lossy(line.substr(0, colon)),
                             text::utf8_lossy(line.substr(colon + 2)));
  }
  // Tested only after the header block has parsed, so a malformed interim response reports its
  // form error first.
  if (status < 200) return std::unexpected(fmt::format("bad status code {}", status));
  for (const auto& [name, value] : out.headers) {
    if (text::equals_ignore_ascii_case(name, "transfer-encoding"))
      return std::unexpected(std::string("transfer-encoding in an HTTP/2 response"));
  }
  out.status = static_cast<std::uint16_t>(status);
  // The body is not copied: the caller must keep the buffer behind text alive as long as it uses
  // the result.
  out.body = text.substr(pos);
  return out;
}

}  // namespace qv::h2wire

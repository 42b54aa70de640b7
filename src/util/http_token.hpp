// HTTP token characters (RFC 9110 tchar): letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
// Shared by the request head parser and the checks on the handler's header names.
#pragma once

namespace qv {

constexpr bool is_http_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace qv

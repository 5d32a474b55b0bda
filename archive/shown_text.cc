#include "archive/shown_text.h"

#include <cstdio>

namespace ombrel {
namespace text {
namespace {

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// At `at`: the length of the character that is printed as it is (1 to 4 bytes), or 0 when the
// byte there is shown escaped; `*c1` tells a C1 control in UTF-8 form, whose two bytes are.
size_t printableAt(const std::string& s, size_t at, bool* c1) {
  *c1 = false;
  const unsigned char b = static_cast<unsigned char>(s[at]);
  if (b < 0x20 || b == 0x7F) return 0;
  if (b < 0x80) return 1;
  const size_t left = s.size() - at;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  if (b >= 0xC2 && b <= 0xDF) {
    if (left < 2 || !continuation(byte(1))) return 0;
    if (b == 0xC2 && byte(1) <= 0x9F) *c1 = true;
    return *c1 ? 0 : 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3) return 0;
    // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
    const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : 0xBF;
    if (byte(1) < low || byte(1) > high || !continuation(byte(2))) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4) return 0;
    // No overlong forms (F0 80..8F) and nothing past U+10FFFF (F4 90..).
    const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < low || byte(1) > high || !continuation(byte(2)) || !continuation(byte(3)))
      return 0;
    return 4;
  }
  return 0;  // a stray continuation byte, C0, C1 or F5..FF
}

void appendHex(std::string* out, unsigned char b) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", b);
  *out += hex;
}

// Whether any byte of `s` is shown escaped.
bool holdsEscaped(const std::string& s) {
  bool c1 = false;
  for (size_t at = 0; at < s.size();) {
    const size_t n = printableAt(s, at, &c1);
    if (n == 0) return true;
    at += n;
  }
  return false;
}

bool blank(char c) { return c == ' '; }

}  // namespace

bool needsQuoting(const std::string& text) {
  if (text.empty()) return false;
  if (blank(text.front()) || blank(text.back())) return true;  // "   " too
  if (text.compare(0, 2, "$'") == 0) return true;
  return holdsEscaped(text);
}

std::string shown(const std::string& text) {
  if (!needsQuoting(text)) return text;
  std::string out = "$'";
  bool c1 = false;
  for (size_t at = 0; at < text.size();) {
    const size_t n = printableAt(text, at, &c1);
    if (n > 0) {
      const char c = text[at];
      if (c == '\\' || c == '\'') out += '\\';
      out.append(text, at, n);
      at += n;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(text[at]);
    if (b == '\n')
      out += "\\n";
    else if (b == '\t')
      out += "\\t";
    else if (b == '\r')
      out += "\\r";
    else if (b == 0x1B)
      out += "\\e";
    else
      appendHex(&out, b);
    ++at;
    if (c1) {
      appendHex(&out, static_cast<unsigned char>(text[at]));
      ++at;
    }
  }
  return out + "'";
}

std::string quoted(const std::string& text, char quote) {
  if (needsQuoting(text)) return shown(text);
  return quote + text + quote;
}

std::string withoutControls(const std::string& text) {
  if (!holdsEscaped(text)) return text;
  std::string out;
  bool c1 = false;
  for (size_t at = 0; at < text.size();) {
    const size_t n = printableAt(text, at, &c1);
    if (n > 0) {
      out.append(text, at, n);
      at += n;
      continue;
    }
    appendHex(&out, static_cast<unsigned char>(text[at++]));
    if (c1) appendHex(&out, static_cast<unsigned char>(text[at++]));
  }
  return out;
}

}  // namespace text
}  // namespace ombrel

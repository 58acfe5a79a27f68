#include "host/directory/names.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

namespace vesk::directory {
namespace {

// The C.UTF-8 character classes, whatever the process's own locale is.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Simple case folding: the lower case of a character, except where folding
// and lower case differ for letters a name may hold.
char32_t Fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c == 0x3C2) return 0x3C3;  // final sigma folds to sigma
  if (c == 0x1E9E) return 0xDF;  // capital sharp s
  const locale_t locale = Utf8Locale();
  if (locale == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

// The character at name[*at] (advancing *at); nullopt for a byte that starts
// no well-formed UTF-8 sequence (then *at moves by one).
std::optional<char32_t> Next(std::string_view name, std::size_t* at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(name[i]); };
  const std::uint8_t lead = byte(*at);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++*at;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  }
  if (length == 0 || *at + length > name.size()) {
    ++*at;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) {
      ++*at;
      return std::nullopt;
    }
    c = (c << 6) | (byte(*at + i) & 0x3F);
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*at;
    return std::nullopt;
  }
  *at += length;
  return c;
}

void Append(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string NameKey(std::string_view name) {
  std::string key;
  bool pendingSpace = false;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t start = at;
    const std::optional<char32_t> c = Next(name, &at);
    if (c == U' ') {
      pendingSpace = !key.empty();
      continue;
    }
    if (pendingSpace) key += ' ';
    pendingSpace = false;
    if (c) {
      Append(&key, Fold(*c));
    } else {
      key += name[start];
    }
  }
  return key;
}

}  // namespace vesk::directory

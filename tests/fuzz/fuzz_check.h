// tests/fuzz/fuzz_check.h
// What the fuzz targets share: a check that aborts with a message, so that libFuzzer and the
// corpus replay both count a broken property as a crash, and a UTF-8 reference written apart
// from the product's own, so that a target never checks the product against itself.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "detail (%zu bytes): ", detail.size());
    for (const char c : detail) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7F && u != '\\')
        std::fputc(u, stderr);
      else
        std::fprintf(stderr, "\\x%02x", u);
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The code point of the well-formed UTF-8 sequence at the start of `text`, and its length; a
// length of 0 when the first byte begins none (bad lead, missing continuation, overlong form,
// surrogate, or beyond U+10FFFF). Decodes first and judges the value afterwards.
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
};

inline Decoded decodeUtf8(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    need = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() < need + 1) return {};
  for (std::size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, need + 1};
}

inline bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decodeUtf8(text);
    if (d.length == 0) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

// `text` with every byte that is not part of a well-formed sequence replaced by U+FFFD, one
// replacement per byte.
inline std::string repairUtf8(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const Decoded d = decodeUtf8(text);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, d.length));
      text.remove_prefix(d.length);
    }
  }
  return out;
}

}  // namespace fuzz

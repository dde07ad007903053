// src/store/postgres/secrets.cc
#include "store/postgres/secrets.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace store::postgres {
namespace {

constexpr std::string_view kMask = "***";

struct Span {
  std::size_t begin;
  std::size_t end;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The password spans of a URI: the user part's password and every password parameter.
std::vector<Span> uriPasswords(std::string_view uri, std::size_t prefix) {
  std::vector<Span> spans;
  std::size_t rest = prefix;
  // libpq ends the user part at the first "@"; a password holding another "@" or a "/"
  // would leave its tail elsewhere, so everything up to the last "@" is taken as user part.
  const std::size_t at = uri.rfind('@');
  if (at != std::string_view::npos && at >= prefix) {
    const std::size_t colon = uri.find(':', prefix);
    if (colon < at) spans.push_back({colon + 1, at});
    rest = at + 1;
  }
  std::size_t query = uri.find('?', rest);
  while (query != std::string_view::npos) {
    const std::size_t begin = query + 1;
    const std::size_t end = std::min(uri.find('&', begin), uri.size());
    const std::string_view pair = uri.substr(begin, end - begin);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && percentDecoded(pair.substr(0, equals)) == "password") {
      spans.push_back({begin + equals + 1, end});
    }
    query = end < uri.size() ? end : std::string_view::npos;
  }
  return spans;
}

// The value spans of every password keyword of the key/value form, read by libpq's rules:
// keyword, "=", then a value in single quotes or up to the next blank, "\" escaping the next
// character in both. Where the text stops parsing, the rest is one span if a password could
// be in it.
std::vector<Span> keywordPasswords(std::string_view text) {
  std::vector<Span> spans;
  std::size_t i = 0;
  const auto skipSpaces = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  while (true) {
    skipSpaces();
    if (i == text.size()) break;
    const std::size_t keyBegin = i;
    while (i < text.size() && !isSpace(text[i]) && text[i] != '=') ++i;
    const std::string_view keyword = text.substr(keyBegin, i - keyBegin);
    skipSpaces();
    if (i == text.size() || text[i] != '=') {
      if (text.find("password", keyBegin) != std::string_view::npos) {
        spans.push_back({keyBegin, text.size()});
      }
      break;
    }
    ++i;
    skipSpaces();
    const std::size_t valueBegin = i;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, text.size());
    } else {
      while (i < text.size() && !isSpace(text[i])) i += text[i] == '\\' ? 2 : 1;
      i = std::min(i, text.size());
    }
    if (keyword == "password") spans.push_back({valueBegin, i});
  }
  return spans;
}

std::vector<Span> passwordSpans(std::string_view conninfo) {
  for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (startsWith(conninfo, scheme)) return uriPasswords(conninfo, scheme.size());
  }
  return keywordPasswords(conninfo);
}

void replaceAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMask.size())) {
    text.replace(at, secret.size(), kMask);
  }
}

}  // namespace

std::string maskPassword(std::string_view conninfo) {
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : passwordSpans(conninfo)) {
    out.append(conninfo.substr(copied, span.begin - copied));
    out.append(kMask);
    copied = span.end;
  }
  out.append(conninfo.substr(copied));
  return out;
}

std::string redactPasswords(std::string_view message, std::string_view conninfo) {
  std::vector<std::string> secrets;
  for (const Span& span : passwordSpans(conninfo)) {
    const std::string_view written = conninfo.substr(span.begin, span.end - span.begin);
    secrets.emplace_back(written);
    secrets.push_back(percentDecoded(written));
  }
  const std::string text(conninfo);
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(text.c_str(), &error), &PQconninfoFree);
  PQfreemem(error);
  for (const PQconninfoOption* option = options.get(); option != nullptr && option->keyword;
       ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) {
      secrets.emplace_back(option->val);
    }
  }
  if (const char* env = std::getenv("PGPASSWORD")) secrets.emplace_back(env);
  // The longest first, so that a secret inside another leaves no piece of the longer behind.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(message);
  for (const std::string& secret : secrets) replaceAll(out, secret);
  return out;
}

}  // namespace store::postgres

// src/http/request.h
// What the HTTP layer hands the engine for one request: the parsed head, a body stream and
// the peer's address. Views point into the connection's buffers and live for the request.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_reader.h"

namespace http {

struct HeaderField {
  std::string_view name;   // As received.
  std::string_view value;  // Surrounding blanks removed.
};

// The header fields of a request in the order received. They are decoded from the head's
// field lines each time they are visited rather than kept apart, so that a head of many
// small fields costs its own bytes and nothing per field. Copies view the same lines.
class HeaderFields {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    using pointer = const HeaderField*;
    using reference = const HeaderField&;

    Iterator() = default;
    explicit Iterator(std::string_view lines) : rest_(lines) { decode(); }
    const HeaderField& operator*() const { return field_; }
    const HeaderField* operator->() const { return &field_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // Iterators of the same fields, which end where their lines do.
    bool operator==(const Iterator& other) const { return rest_.size() == other.rest_.size(); }

   private:
    void decode();

    std::string_view rest_;  // From the current field's line on.
    HeaderField field_;
  };

  HeaderFields() = default;
  // Views `lines`: field lines "name:value", each ended by CRLF or LF, which must outlive
  // every visit. Requires: no line is empty and every line holds a colon.
  explicit HeaderFields(std::string_view lines) : lines_(lines) {}
  // Fields made in-process, for tests: their lines are written and owned here.
  HeaderFields(std::initializer_list<HeaderField> fields);
  explicit HeaderFields(const std::vector<HeaderField>& fields);

  Iterator begin() const { return Iterator(lines_); }
  Iterator end() const { return Iterator(lines_.substr(lines_.size())); }
  bool empty() const { return lines_.empty(); }

 private:
  template <typename Fields>
  void own(const Fields& fields);

  std::shared_ptr<const std::string> owned_;  // What lines_ views, when made in-process.
  std::string_view lines_;
};

struct Request {
  std::string_view method;    // As received, letter case kept.
  std::string_view target;    // The request target exactly as received.
  std::string path;           // Percent-decoded path of the target, without the query.
  std::string_view rawQuery;  // After the first "?", not decoded; empty when there is none.
  int versionMajor = 1;
  int versionMinor = 1;
  bool absoluteFormTarget = false;   // The target named scheme and host.
  HeaderFields headers;              // In the order received.
  std::string_view remoteAddress;    // "ip:port", or "[ipv6]:port".
  base::BodyReader* body = nullptr;  // Never null while the request is served.

  // The first field named `name` (compared without letter case), or nullopt.
  std::optional<HeaderField> findHeader(std::string_view name) const;
};

}  // namespace http

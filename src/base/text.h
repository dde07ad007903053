// src/base/text.h
// Small text helpers shared by every layer: ASCII blank trimming and letter case, joining
// views into one string and splitting one into a list.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// `text` without leading and trailing blanks: space, tab, CR, LF, VT and FF.
std::string_view trimBlanks(std::string_view text);

// `text` without leading and trailing spaces and tabs, the only blanks HTTP allows around a
// field value or a list element.
std::string_view trimSpaceTab(std::string_view text);

// Compares two ASCII texts without letter case; other bytes must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// `text` with ASCII capitals folded to lower case.
std::string lowercase(std::string text);

// The parts joined, in one allocation.
std::string concat(std::initializer_list<std::string_view> parts);

// The parts of `text` between `separator`s, empty ones included: "a,,b" gives a, "" and b, and
// "" gives one empty part. They view `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace base

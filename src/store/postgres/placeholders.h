// src/store/postgres/placeholders.h
// The handlers' SQL, written once with "?" placeholders, in PostgreSQL's numbered form.
#pragma once

#include <string>
#include <string_view>

namespace store::postgres {

// `sql` with each "?" placeholder numbered "$1", "$2", ... in order; a "?" inside a quoted
// string, a quoted name or a comment is left alone. `count`, when given, gets how many.
std::string numberPlaceholders(std::string_view sql, int* count = nullptr);

}  // namespace store::postgres

// src/handlers/records.h
// The JSON records of the three routes. Fields are declared in the order of their JSON keys;
// each record's field table lists them for the decoder and the writer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/record.h"

namespace server {
class JsonWriter;
}

namespace handlers {

// Body of POST /login, and of every failure answer of it but 500.
struct loginInput {
  std::string Name;
  std::string Password;
  static constexpr std::array<server::FieldDef, 2> kFields = {
      server::textField<loginInput, &loginInput::Name>("name"),
      server::textField<loginInput, &loginInput::Password>("password"),
  };
};

// Body of a successful login: the user's row, in this key order (not the column order).
struct loginOutput {
  std::string UID;
  std::string Name;
  std::string Password;
  std::string Role;
  static constexpr std::array<server::FieldDef, 4> kFields = {
      server::textField<loginOutput, &loginOutput::UID>("uid"),
      server::textField<loginOutput, &loginOutput::Name>("name"),
      server::textField<loginOutput, &loginOutput::Password>("password"),
      server::textField<loginOutput, &loginOutput::Role>("role"),
  };
};

// One row of `activities`.
struct task {
  std::string TID;
  std::string Name;
  std::int64_t Points = 0;
  static constexpr std::array<server::FieldDef, 3> kFields = {
      server::textField<task, &task::TID>("tid"),
      server::textField<task, &task::Name>("name"),
      server::integerField<task, &task::Points>("points"),
  };
};

// Body of GET /getTasks. The list is absent (JSON null) until its first element arrives.
struct taskArray {
  std::optional<std::vector<task>> Tasks;
};
void writeJson(server::JsonWriter& writer, const taskArray& value);  // {"tasks": ...}

// Body of POST /completeTask, and its echo.
struct historyData {
  std::string UID;
  std::string TID;
  std::string Time;
  std::int64_t PointsGained = 0;
  static constexpr std::array<server::FieldDef, 4> kFields = {
      server::textField<historyData, &historyData::UID>("uid"),
      server::textField<historyData, &historyData::TID>("tid"),
      server::textField<historyData, &historyData::Time>("time"),
      server::integerField<historyData, &historyData::PointsGained>("pointsGained"),
  };
};

}  // namespace handlers

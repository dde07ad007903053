// src/handlers/records.h
// The JSON records of the three routes. Fields are declared in the order of their JSON keys;
// each record's field table lists them for the decoder and the writer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace json {
class JsonWriter;
}

namespace handlers {

// Body of POST /login, and of every failure answer of it but 500.
struct loginInput {
  std::string Name;
  std::string Password;
  static constexpr std::array<json::FieldDef, 2> kFields = {
      json::textField<loginInput, &loginInput::Name>("name"),
      json::textField<loginInput, &loginInput::Password>("password"),
  };
};

// Body of a successful login: the user's row, in this key order (not the column order).
struct loginOutput {
  std::string UID;
  std::string Name;
  std::string Password;
  std::string Role;
  static constexpr std::array<json::FieldDef, 4> kFields = {
      json::textField<loginOutput, &loginOutput::UID>("uid"),
      json::textField<loginOutput, &loginOutput::Name>("name"),
      json::textField<loginOutput, &loginOutput::Password>("password"),
      json::textField<loginOutput, &loginOutput::Role>("role"),
  };
};

// One row of `activities`.
struct task {
  std::string TID;
  std::string Name;
  std::int64_t Points = 0;
  static constexpr std::array<json::FieldDef, 3> kFields = {
      json::textField<task, &task::TID>("tid"),
      json::textField<task, &task::Name>("name"),
      json::integerField<task, &task::Points>("points"),
  };
};

// Body of GET /getTasks. The list is absent (JSON null) until its first element arrives.
struct taskArray {
  std::optional<std::vector<task>> Tasks;
};
void writeJson(json::JsonWriter& writer, const taskArray& value);  // {"tasks": ...}

// Body of POST /completeTask, and its echo.
struct historyData {
  std::string UID;
  std::string TID;
  std::string Time;
  std::int64_t PointsGained = 0;
  static constexpr std::array<json::FieldDef, 4> kFields = {
      json::textField<historyData, &historyData::UID>("uid"),
      json::textField<historyData, &historyData::TID>("tid"),
      json::textField<historyData, &historyData::Time>("time"),
      json::integerField<historyData, &historyData::PointsGained>("pointsGained"),
  };
};

}  // namespace handlers

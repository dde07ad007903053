// src/handlers/records.cc
#include "handlers/records.h"

#include "json/json_writer.h"

namespace handlers {

// taskArray has no kFields table, unlike the other records, so its key is written by hand.
void writeJson(json::JsonWriter& writer, const taskArray& value) {
  writer.beginObject();
  writer.key("tasks");
  json::writeJson(writer, value.Tasks);
  writer.endObject();
}

}  // namespace handlers

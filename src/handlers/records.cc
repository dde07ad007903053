// src/handlers/records.cc
#include "handlers/records.h"

#include "server/json_writer.h"

namespace handlers {

void writeJson(server::JsonWriter& writer, const taskArray& value) {
  writer.beginObject();
  writer.key("tasks");
  server::writeJson(writer, value.Tasks);
  writer.endObject();
}

}  // namespace handlers

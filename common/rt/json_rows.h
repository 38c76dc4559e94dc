#pragma once
// A JSON array of rows with the one writer: each element written as one object by row(writer, element).
#include <string>

#include "common/rt/json_writer.h"

namespace common::rt {

template <class Rows, class Row>
std::string JsonRows(const Rows& rows, Row row) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    row(w, r);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

}  // namespace common::rt

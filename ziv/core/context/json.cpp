/*
 * Turns a parsed Boost.JSON tree into text by walking it recursively and handing each node to the
 * caller's JsonWriter, with doubles formatted separately because they can fail.
 */
#include "ziv/core/context/json.h"

#include <boost/json.hpp>

namespace ziv::core::context {

bool WriteJsonDouble(common::rt::JsonWriter& w, double d) {
  // NaN and infinities have no JSON form, and to_chars would spell them "nan" or "inf"; nothing
  // has been written when this returns false.
  if (!std::isfinite(d)) return false;
  // The shortest round-trip form of a double takes at most 24 characters, so to_chars cannot run
  // out of room; 3.0 comes out as "3".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  w.Raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return true;
}

// err is set on failure but never cleared, and the walk continues past a bad number with no value
// written for it, so the output is usable only if err is still empty.
void WriteJsonValue(common::rt::JsonWriter& w, const boost::json::value& v, common::rt::Error& err) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_:
      if (!WriteJsonDouble(w, v.get_double())) err = common::rt::Error("json: unsupported value");
      break;
    case boost::json::kind::string: w.String(v.get_string()); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteJsonValue(w, e, err);
      w.EndArray();
      break;
    case boost::json::kind::object: {
      // Object members in sorted key order, as maps are written.
      const auto& o = v.get_object();
      // Sorting pointers leaves the const object untouched and copies no values.
      std::vector<const boost::json::key_value_pair*> kv;
      kv.reserve(o.size());
      for (const auto& e : o) kv.push_back(&e);
      std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (auto* e : kv) {
        w.Key(e->key());
        WriteJsonValue(w, e->value(), err);
      }
      w.EndObject();
      break;
    }
  }
}

}  // namespace ziv::core::context

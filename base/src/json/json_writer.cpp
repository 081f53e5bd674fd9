/*
 * Both forms pass dump the replace handler, because its default, strict, throws on invalid UTF-8.
 */
#include "json/json_writer.hpp"

namespace base {

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace base

// Equality of TOML values carried whole in a configuration record (a harness's own `hooks` or
// `settings`): the data counts, not the spans or the written form.
#include "driver/domain/config/file_config.hpp"

namespace bridlewick {

bool toml_values_equal(const base::TomlValue& a, const base::TomlValue& b) {
  if (a.data.index() != b.data.index()) return false;
  if (a.is_datetime() != b.is_datetime()) return false;
  if (const auto* ta = a.as_table()) {
    const auto* tb = b.as_table();
    if (ta->size() != tb->size()) return false;
    for (const base::TomlEntry& entry : ta->entries) {
      const base::TomlValue* other = tb->find(entry.key);
      if (other == nullptr || !toml_values_equal(entry.value, *other)) return false;
    }
    return true;
  }
  if (const auto* xa = a.as_array()) {
    const auto* xb = b.as_array();
    if (xa->size() != xb->size()) return false;
    for (std::size_t i = 0; i < xa->size(); ++i) {
      if (!toml_values_equal((*xa)[i], (*xb)[i])) return false;
    }
    return true;
  }
  if (const auto* s = a.as_string()) return *s == *b.as_string();
  if (const auto* i = a.as_integer()) return *i == *b.as_integer();
  if (const auto* f = a.as_float()) return *f == *b.as_float();
  if (const auto* v = a.as_boolean()) return *v == *b.as_boolean();
  if (const auto* d = a.as_datetime()) return *d == *b.as_datetime();
  return false;
}

bool operator==(const TomlAny& a, const TomlAny& b) {
  return toml_values_equal(a.value, b.value);
}

}  // namespace bridlewick

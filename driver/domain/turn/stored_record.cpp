// The value readers that the driver's stored records need beyond base's record vocabulary: the
// 128-bit counts of a turn's timings and the enumeration reader its tests and callers name.
#include "driver/domain/turn/stored_record.hpp"
#include "base/error/try.hpp"

namespace bridlewick {

base::RecordResult<unsigned __int128> read_u128(const base::ValueRef& v) {
  auto n = BASE_TRY(base::read_u64(v));
  return static_cast<unsigned __int128>(n);
}

ReadResult<std::optional<std::size_t>> deserialize_json_enum(
    const base::Json& value, std::span<const std::string_view> words, bool optional) {
  if (value.is_null() && optional) return std::optional<std::size_t>{};
  auto index = base::read_enum_index(base::ValueRef(value), words);
  if (!index) return std::unexpected(std::move(index.error().message));
  return std::optional<std::size_t>(*index);
}

}  // namespace bridlewick

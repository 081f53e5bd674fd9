// The generic walk over a record table: a mapping key by key in document order, or a sequence
// in table order, with the unknown, repeated and missing keys refused.
#include "base/record/record_reader.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "base/crypto/keyed_hash.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/record_messages.hpp"

namespace base::record_detail {
namespace {

std::optional<std::size_t> field_index(const Shape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    if (shape.names[i] == key) return i;
  }
  return std::nullopt;
}

// Whether the source tree's keys are exactly the value's keys (repeats aside), so that they can
// stand for the value's entries in document order.
bool source_mirrors(const SourceNode* source, const Json::object_t& object) {
  if (source == nullptr || source->keys.size() < object.size() ||
      source->children.size() != object.size()) {
    return false;
  }
  // A document's keys are its writer's to choose: hashed with this process's key.
  std::unordered_set<std::string_view, KeyedTextHash> keys;
  for (const auto& entry : object) keys.insert(entry.first);
  std::unordered_set<std::string_view, KeyedTextHash> found;
  for (const auto& key : source->keys) {
    if (!keys.contains(key.text)) return false;
    found.insert(key.text);
  }
  return found.size() == keys.size();
}

RecordStatus read_mapping(const ValueRef& v, const Shape& shape, const RecordOptions& options,
                          ReadField read, void* context) {
  const auto& object = v.json().get_ref<const Json::object_t&>();
  // A text read with its repeats kept lists every key occurrence; otherwise the value's own keys
  // are the occurrences. Either way they come in document order.
  struct Occurrence {
    std::string_view key;
    std::optional<SourcePos> pos;
  };
  std::vector<Occurrence> occurrences;
  const SourceNode* source = v.source();
  const bool mirrors = source_mirrors(source, object);
  const ValueRef view = mirrors ? v : ValueRef(v.json(), nullptr, v.dialect());
  if (mirrors) {
    for (const auto& key : source->keys) occurrences.push_back({key.text, key.pos});
  } else {
    // Without a matching source tree (none, or the value was changed after it was read) the
    // value's own keys are the occurrences, placed at the mapping itself.
    for (const auto& entry : object) occurrences.push_back({entry.first, v.pos()});
  }

  std::vector<bool> seen(shape.names.size(), false);
  for (const auto& occurrence : occurrences) {
    if (!options.skip_key.empty() && occurrence.key == options.skip_key) continue;
    const auto index = field_index(shape, occurrence.key);
    if (!index) {
      if (shape.ignore_unknown) continue;
      std::string message = v.dialect() == Dialect::yaml_text
                                ? fmt::format("unknown field `{}`, expected {}", occurrence.key,
                                              list_names_plain(shape.names))
                                : unknown_field_message(occurrence.key, shape.names);
      return std::unexpected(RecordError{std::move(message), occurrence.pos});
    }
    if (seen[*index]) {
      return std::unexpected(RecordError{duplicate_field_message(occurrence.key), occurrence.pos});
    }
    seen[*index] = true;
    const auto value = view.member(occurrence.key);
    if (!value) continue;  // cannot happen: every occurrence names a key of the value
    if (auto status = read(context, *index, *value); !status) return status;
  }
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    if (shape.required[i] && !seen[i]) {
      return std::unexpected(v.error(missing_field_message(shape.names[i])));
    }
  }
  return {};
}

RecordStatus read_sequence(const ValueRef& v, const Shape& shape, const RecordOptions& options,
                           ReadField read, void* context) {
  const std::size_t total = v.json().size();
  const std::size_t given = total > options.sequence_offset ? total - options.sequence_offset : 0;
  const std::size_t fields = shape.names.size();
  if (given < shape.sequence_minimum) {
    const std::string expected = shape.sequence_minimum == fields
                                     ? fmt::format("{} with {} elements", shape.expecting, fields)
                                     : fmt::format("{} with {} to {} elements", shape.expecting,
                                                   shape.sequence_minimum, fields);
    return std::unexpected(v.error(invalid_length_message(given, expected)));
  }
  for (std::size_t i = 0; i < given && i < fields; ++i) {
    if (auto status = read(context, i, v.child(options.sequence_offset + i)); !status) {
      return status;
    }
  }
  for (std::size_t i = given; i < fields; ++i) {
    if (shape.required[i]) {
      return std::unexpected(v.error(
          invalid_length_message(i, fmt::format("{} with {} elements", shape.expecting, fields))));
    }
  }
  if (given > fields) {
    if (shape.surplus == SurplusForm::fewer_elements_in_array) {
      return std::unexpected(v.error(invalid_length_message(given, "fewer elements in array")));
    }
    return std::unexpected(
        v.error(invalid_length_message(given, fmt::format("{} elements in sequence", fields))));
  }
  return {};
}

}  // namespace

RecordStatus read_fields(const ValueRef& v, const Shape& shape, const RecordOptions& options,
                         ReadField read, void* context) {
  if (v.json().is_object()) return read_mapping(v, shape, options, read, context);
  if (v.dialect() == Dialect::yaml_text) return std::unexpected(v.error("expected mapping start"));
  if (v.json().is_array() && shape.sequence_form) {
    return read_sequence(v, shape, options, read, context);
  }
  return std::unexpected(v.type_error(shape.expecting));
}

}  // namespace base::record_detail

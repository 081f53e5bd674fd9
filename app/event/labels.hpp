#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_box.hpp"
#include "base/json/json_fwd.hpp"
#include "base/json/json_writer.hpp"

namespace tessaloom {

// Where in the graph an event happened: six named labels, each optional, then extra entries in
// the order they were added (keys unique; giving a key a new value keeps its place).
struct Labels {
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> round;
  std::optional<std::string> node;
  std::optional<std::string> step;
  std::optional<std::string> member;
  std::optional<std::string> persona;
  std::vector<std::pair<std::string, base::JsonBox>> extra;

  // Sets an extra entry: in its place when the key is there, else at the end.
  void set_extra(std::string key, base::Json value);
  // Removes an extra entry; the entries after it move up.
  void remove_extra(std::string_view key);
  const base::Json* find_extra(std::string_view key) const;

  bool operator==(const Labels&) const = default;
};

// Whether `key` names one of the six named labels.
bool is_named_label(std::string_view key);

// The JSON form: the named labels that are present, in their order, then the extra entries; an
// extra entry named like a present named label replaces its value in place.
base::Json labels_to_value(const Labels& labels);

// Reads labels back: the six named keys into their fields (null is absent), every other key an
// extra entry. Fails on a value that is not an object and on a named key of the wrong type.
std::expected<Labels, std::string> labels_from_value(const base::Json& value);

// Appends the labels as a compact JSON object, in the order `labels_to_value` gives.
void write_labels_json(std::string& out, const Labels& labels);

}  // namespace tessaloom

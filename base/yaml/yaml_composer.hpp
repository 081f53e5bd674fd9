#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/source_tree.hpp"
#include "base/yaml/yaml_reader.hpp"

namespace base::yaml_detail {

// A node as the YAML text wrote it, before typing. An alias shares the anchored node instead of
// copying it, so an alias bomb costs no memory until it is expanded; `weight` says how many nodes
// the expansion would make, and `height` how deep its collections nest.
struct RawNode {
  enum class Kind { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  std::string text;      // a scalar's value
  bool plain = false;    // written without quotes or block indicator
  bool str_tag = false;  // tagged !!str: a string whatever it holds
  SourcePos pos;
  std::vector<std::shared_ptr<const RawNode>> items;  // a mapping's keys and values alternate
  std::size_t weight = 1;
  std::size_t height = 0;
};

struct Composed {
  std::shared_ptr<const RawNode> root;  // null when the text holds no document
  SourcePos end;                        // where the stream ended
};

// Runs the YAML event parser over the text and composes its single document.
std::expected<Composed, YamlError> compose_yaml(std::string_view text, const YamlOptions& options);

}  // namespace base::yaml_detail

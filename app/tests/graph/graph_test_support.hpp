#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/graph/graph_typing.hpp"
#include "base/json/json.hpp"
#include "base/yaml/yaml_reader.hpp"

namespace graph_test {

// The generic value of a YAML snippet; a snippet that does not read fails the test.
inline base::Json yaml(std::string_view text) {
  auto value = base::read_yaml_value(text);
  EXPECT_TRUE(value.has_value()) << text << "\n" << (value ? "" : value.error().text());
  return value ? *value : base::Json();
}

// A two-party member that types and validates, written inline.
inline constexpr std::string_view kJudged =
    "{kind: vantorel, base_config: base.yaml, agent: {bridlewick_config: a.toml}, "
    "judge: {bridlewick_config: j.toml}, mode: auto";
// A single-agent member, written inline.
inline constexpr std::string_view kSingle = "{kind: bridlewick, bridlewick_config: w.toml";

// "version: {v}\nname: demo\nmembers:\n  {name}: {member}{extra}}".
inline std::string graph_text(int version, std::string_view name, std::string_view member,
                              std::string_view extra = "", std::string_view root_extra = "") {
  return "version: " + std::to_string(version) + "\nname: demo\n" + std::string(root_extra) +
         "members:\n  " + std::string(name) + ": " + std::string(member) + std::string(extra) +
         "}\n";
}

inline tessaloom::GraphConfig typed(std::string_view text) {
  auto graph = tessaloom::parse_graph_config(yaml(text));
  EXPECT_TRUE(graph.has_value()) << text << "\n" << (graph ? "" : graph.error());
  return graph ? *graph : tessaloom::GraphConfig{};
}

}  // namespace graph_test

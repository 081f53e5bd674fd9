// Reading YAML documents into generic values, with errors placed at line and column.
#include "base/yaml/yaml_reader.hpp"

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/utf8.hpp"
#include "base/yaml/yaml_composer.hpp"
#include "base/yaml/yaml_scalar.hpp"

namespace base {
namespace {

using yaml_detail::RawNode;

// Turns the composed node tree into a generic value and, in step with it, a source tree of
// positions and written forms. Reading a document strips the byte-order mark, composes the nodes,
// then converts them recursively from the root; the first error ends the work and is returned with
// its position. Shared nodes are converted anew at each place they appear, so this is where
// aliases really expand, and the copies carry the position of the anchored node, not of the alias.
class Converter {
 public:
  explicit Converter(const YamlOptions& options) : options_(options) {}

  std::expected<void, YamlError> convert(const RawNode& raw, Json& value, SourceNode& source) {
    source.pos = raw.pos;
    switch (raw.kind) {
      case RawNode::Kind::scalar: {
        source.raw = raw.text;
        source.plain = raw.plain;
        // Quoting or a !!str tag switches typing off: 12 becomes a number, while "12" and !!str 12
        // stay strings.
        if (!raw.plain || raw.str_tag) {
          value = raw.text;
          return {};
        }
        auto typed = type_plain_scalar(raw.text);
        if (!typed) {
          // The typing error is dropped here and the scalar keeps its written text, so .inf
          // becomes the string ".inf".
          if (!options_.refuse_non_finite) {
            value = raw.text;
            return {};
          }
          return std::unexpected(YamlError{std::move(typed.error()), raw.pos});
        }
        value = std::move(*typed);
        return {};
      }
      case RawNode::Kind::sequence: {
        value = Json::array();
        auto& array = value.get_ref<Json::array_t&>();
        // Both containers get their full size before the loop, so the references handed to the
        // recursive calls stay valid and child i describes element i.
        array.resize(raw.items.size());
        source.children.resize(raw.items.size());
        for (std::size_t i = 0; i < raw.items.size(); ++i) {
          if (auto status = convert(*raw.items[i], array[i], source.children[i]); !status) {
            return status;
          }
        }
        return {};
      }
      case RawNode::Kind::mapping:
        return convert_mapping(raw, value, source);
    }
    return {};
  }

 private:
  std::expected<void, YamlError> convert_mapping(const RawNode& raw, Json& value,
                                                 SourceNode& source) {
    value = Json::object();
    auto& object = value.get_ref<Json::object_t&>();
    // Items alternate between key and value, so the loop steps by two. Keys are compared by text
    // alone, whatever their quoting: `1` and `"1"` in one mapping are duplicates.
    for (std::size_t i = 0; i + 1 < raw.items.size(); i += 2) {
      const RawNode& key = *raw.items[i];
      if (key.kind != RawNode::Kind::scalar) {
        return std::unexpected(
            YamlError{fmt::format("a {} cannot be a mapping key; keys must be scalars",
                                  key.kind == RawNode::Kind::sequence ? "sequence" : "mapping"),
                      key.pos});
      }
      Json item;
      SourceNode item_source;
      BASE_TRY_VOID(convert(*raw.items[i + 1], item, item_source));

      // Each occurrence of a key is recorded, but children stay parallel to the object's members.
      // With last_wins, `a: 1, b: 2, a: 3` gives the keys a, b, a, the members a = 3 and b = 2,
      // and two children.
      source.keys.push_back(SourceKey{key.text, key.pos});
      auto found = object.find(key.text);
      if (found == object.end()) {
        object.emplace(key.text, std::move(item));
        source.children.push_back(std::move(item_source));
        continue;
      }
      if (options_.duplicate_keys == DuplicateKeys::refuse) {
        return std::unexpected(YamlError{
            fmt::format("duplicate key {} in a mapping", quote_debug_text(key.text)), key.pos});
      }
      // The later value takes the earlier key's place.
      const auto index = static_cast<std::size_t>(found - object.begin());
      // Value and source child are replaced at the same index; changing just one would pair the
      // new value with the old position.
      found->second = std::move(item);
      source.children[index] = std::move(item_source);
    }
    return {};
  }

  const YamlOptions& options_;
};

}  // namespace

std::string YamlError::text() const {
  return fmt::format("{} at line {}, column {}", message, pos.line, pos.column);
}

std::expected<YamlDocument, YamlError> read_yaml_document(std::string_view text,
                                                          const YamlOptions& options) {
  // The mark is removed before composing, so positions count from the first character after it.
  text = without_byte_order_mark(text);
  auto composed = yaml_detail::compose_yaml(text, options);
  if (!composed) return std::unexpected(std::move(composed.error()));

  YamlDocument document;
  // This covers only a text without any document. A document that is present but blank goes on to
  // the converter and reads as null, with `empty` left false.
  if (composed->root == nullptr) {
    if (options.require_document) {
      return std::unexpected(YamlError{"the text holds no YAML document", composed->end});
    }
    document.empty = true;
    document.source.pos = composed->end;
    return document;
  }
  Converter converter(options);
  if (auto status = converter.convert(*composed->root, document.value, document.source); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return document;
}

std::expected<Json, YamlError> read_yaml_value(std::string_view text, const YamlOptions& options) {
  auto document = read_yaml_document(text, options);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::move(document->value);
}

}  // namespace base

// The frontmatter of a skill file: three optional texts read with the judge configuration's YAML
// settings, every other key skipped with its value.
#include "judge/skill/skill_frontmatter.hpp"

#include <array>
#include <optional>

#include "base/record/record_messages.hpp"
#include "base/record/record_vocabulary.hpp"
#include "base/yaml/yaml_reader.hpp"

namespace vantorel {
namespace {

using namespace base::record_vocabulary;

constexpr std::array<FieldSpec<SkillFrontmatter>, 3> kFields{{
    {"name", Presence::optional, into<&SkillFrontmatter::name, read_opt_text>},
    {"description", Presence::optional, into<&SkillFrontmatter::description, read_opt_text>},
    {"license", Presence::optional, into<&SkillFrontmatter::license, read_opt_text>},
}};
constexpr RecordSpec<SkillFrontmatter> kSpec{"struct SkillFrontmatter", kFields,
                                             SurplusForm::fewer_elements_in_array,
                                             /*sequence_form=*/false, /*ignore_unknown=*/true};

// A key repeated anywhere in the block, skipped keys and nested mappings included. The reader
// keeps repeats in the source tree so that this one check words them all alike.
std::optional<RecordError> find_repeated_key(const base::SourceNode& node) {
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (node.keys[j].text == node.keys[i].text) {
        return RecordError{base::duplicate_field_message(node.keys[i].text), node.keys[i].pos};
      }
    }
  }
  for (const auto& child : node.children) {
    if (auto repeated = find_repeated_key(child)) return repeated;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SkillFrontmatter, std::string> read_skill_frontmatter(std::string_view text) {
  base::YamlOptions options;
  options.duplicate_keys = base::DuplicateKeys::last_wins;
  options.refuse_non_finite = false;  // every scalar may be text here
  auto document = base::read_yaml_document(text, options);
  if (!document) return std::unexpected(document.error().text());
  if (auto repeated = find_repeated_key(document->source)) {
    return std::unexpected(repeated->text());
  }
  if (document->value.is_null()) return SkillFrontmatter{};
  auto record = base::read_record(document->root(base::Dialect::yaml_text), kSpec);
  if (!record) return std::unexpected(record.error().text());
  return std::move(*record);
}

}  // namespace vantorel

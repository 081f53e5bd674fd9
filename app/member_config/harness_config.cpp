// Composing a harness configuration for a member directory through the format-preserving TOML
// editor: relative paths rebased onto the referenced document's directory, the overrides set,
// and every untouched byte kept.
#include "app/member_config/harness_config.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/member_config/join_normalized.hpp"
#include "app/member_config/persona_resolution.hpp"
#include "app/scratch/scratch_process.hpp"
#include "base/error/try.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/quote.hpp"
#include "base/toml/toml_editor.hpp"
#include "driver/domain/config/bin_path.hpp"

namespace tessaloom {
namespace {

// `reference` only names the document in the error, which is rendered against `text` as well.
AppResult<base::TomlEditor> parse_config(const std::string& text, const std::string& reference) {
  auto editor = base::TomlEditor::parse(text);
  if (!editor) {
    return std::unexpected(config_error(fmt::format(
        "{} is not valid TOML: {}", reference, base::render_toml_error(editor.error(), text))));
  }
  return std::move(*editor);
}

// Turns a refused edit into a configuration error that starts with `reference`. An edit may change
// the tree behind the editor, so the callers here use no pointer from an earlier `find` once this
// returns.
AppResult<void> set_value(base::TomlEditor& editor, const base::TomlKeyPath& path,
                          base::TomlValue value, const std::string& reference) {
  if (auto set = editor.set(path, value); !set) {
    return std::unexpected(config_error(fmt::format("{}: {}", reference, set.error())));
  }
  return {};
}

// Rebases one path key onto the document directory; absent, empty and absolute paths stay. An
// executable (`program`) is read as the driver reads a `bin`: only a relative path is the
// document's, while a name is looked up on PATH and "~/" is the home folder, so they stay too.
AppResult<void> rebase_key(base::TomlEditor& editor, const base::TomlKeyPath& path,
                           const std::string& shown, const std::string& dir,
                           const std::string& reference, bool program = false) {
  // The key is optional, so a missing one is fine, but when present it has to be a string.
  const base::TomlValue* value = editor.find(path);
  if (value == nullptr) return {};
  const std::string* text = value->as_string();
  if (text == nullptr) {
    return std::unexpected(config_error(fmt::format("{}: `{}` must be a path", reference, shown)));
  }
  if (text->empty() || text->starts_with('/')) return {};
  if (program && bridlewick::bin_reading(*text) != bridlewick::BinReading::relative) return {};
  // `text` points into the editor's document; the joined path is built as a separate string before
  // the edit runs. With `dir` "/cfg", "../s.json" becomes "/cfg/../s.json".
  return set_value(editor, path, base::make_toml_string(join_normalized(dir, *text)), reference);
}

// Goes over the `harness` tree in two passes: the first lists the keys that hold files, the second
// rebases them. It stops at the first error, when earlier keys may already be changed, so the
// caller must drop the editor on failure.
AppResult<void> rebase_paths(base::TomlEditor& editor, const std::string& dir,
                             const std::string& reference) {
  for (const char* key : {"schema_file", "history_dir", "extends"}) {
    BASE_TRY_VOID(rebase_key(editor, {key}, key, dir, reference));
  }
  // The tree is read from a copy of the entries: each edit reads the document again.
  const base::TomlValue* harness = editor.find({"harness"});
  // A `harness` of the wrong kind is not reported here, just left as it is.
  if (harness == nullptr || !harness->is_table()) return {};
  struct VariantFile {
    base::TomlKeyPath path;
    std::string shown;
    bool program;
  };
  std::vector<VariantFile> files;
  // A harness's executable is started from the member's folder, so a relative one is the
  // document's too, in the harness table and in each of its variants.
  for (const auto& entry : harness->as_table()->entries) {
    if (!entry.value.is_table()) continue;
    if (entry.value.find("bin") != nullptr) {
      files.push_back(
          {{"harness", entry.key, "bin"}, fmt::format("harness.{}.bin", entry.key_text), true});
    }
    const base::TomlValue* variants = entry.value.find("variant");
    if (variants == nullptr || !variants->is_table()) continue;
    const auto* variant_key = &variants->as_table()->entries;
    for (const auto& variant : *variant_key) {
      if (!variant.value.is_table()) continue;
      // For harness `h` and variant `v` this can list `harness.h.variant.v.env_file` and
      // `harness.h.variant.v.bin`. Only the second is marked as a program, so a plain name there
      // is left for the PATH lookup while a plain `env_file` name is rebased.
      for (const char* key : {"env_file", "bin"}) {
        if (variant.value.find(key) == nullptr) continue;
        files.push_back(
            {{"harness", entry.key, "variant", variant.key, key},
             fmt::format("harness.{}.variant.{}.{}", entry.key_text, variant.key_text, key),
             std::string_view(key) == "bin"});
      }
    }
  }
  // The walk is over by now, so the edits cannot disturb entries that are still being read.
  for (const auto& file : files) {
    BASE_TRY_VOID(rebase_key(editor, file.path, file.shown, dir, reference, file.program));
  }
  return {};
}

}  // namespace

// Besides checking the chain, this writes `harness.<family>.model` and returns the whole edited
// text. It goes from text to text, so the caller can run it before opening an editor of its own.
AppResult<std::string> check_harness_chain(const std::string& text, const std::string& reference,
                                           const std::string& model) {
  auto editor = BASE_TRY(parse_config(text, reference));
  const base::TomlValue* chain = editor.find({"harnesses"});
  if (chain == nullptr || chain->kind != base::TomlKind::array) {
    return std::unexpected(config_error(fmt::format(
        "{} declares no `harnesses` chain, so there is nothing a model could be paired with",
        reference)));
  }
  // A set, so repeated families count once and the error below lists them in sorted order.
  std::set<std::string> families;
  for (const auto& entry : *chain->as_array()) {
    const std::string* identity = entry.as_string();
    if (identity == nullptr) {
      return std::unexpected(
          config_error(fmt::format("{}: every entry in `harnesses` must be a string", reference)));
    }
    // The family is the part before the first colon. Without a colon `find` gives npos and
    // `substr` keeps the whole string, so "a:x", "a:y" and "a" all yield the one family "a".
    families.insert(identity->substr(0, identity->find(':')));
  }
  if (families.empty()) {
    return std::unexpected(config_error(fmt::format(
        "{} declares an empty `harnesses` chain, so there is nothing a model could be paired with",
        reference)));
  }
  if (families.size() > 1) {
    return std::unexpected(config_error(fmt::format(
        "model {}: {} declares a chain spanning {}, and one model cannot name a model of each. A "
        "model override must be paired with a config whose chain is one harness family.",
        base::quote_text(model), reference, fmt::join(families, ", "))));
  }
  const std::string& family = *families.begin();
  // Either table may be missing. One that exists in another form is refused by name before the
  // edit below has to go through it.
  if (const base::TomlValue* harness = editor.find({"harness"})) {
    if (!harness->is_standard_table()) {
      return std::unexpected(config_error(
          fmt::format("{}: `harness` must be a table of per-harness settings", reference)));
    }
    const base::TomlValue* table = harness->find(family);
    if (table != nullptr && !table->is_standard_table()) {
      return std::unexpected(
          config_error(fmt::format("{}: `harness.{}` must be a table", reference, family)));
    }
  }
  BASE_TRY_VOID(
      set_value(editor, {"harness", family, "model"}, base::make_toml_string(model), reference));
  return editor.text();
}

// The model is laid on the plain text first, then that result is parsed again for the paths and
// the remaining overrides. Any error ends the composition and no partial text is returned.
AppResult<ComposedHarnessConfig> compose_harness_config(const std::string& reference,
                                                        const std::optional<std::string>& persona,
                                                        const ComposeOverrides& overrides,
                                                        const MemberConfigRequest& request,
                                                        RefCache& cache) {
  auto doc = resolve_named_ref(cache, reference, request.base_dir);
  if (!doc) return std::unexpected(config_error(std::move(doc.error())));
  std::string text = (*doc)->content;
  const std::optional<std::string> doc_dir = (*doc)->dir;

  ComposedHarnessConfig composed;
  // Only the label is kept, but a persona that cannot be resolved still fails the composition.
  if (persona) {
    auto resolved = BASE_TRY(resolve_persona(persona, request, cache));
    composed.persona_label = std::move(resolved.persona_label);
  }
  if (overrides.model) text = BASE_TRY(check_harness_chain(text, reference, *overrides.model));
  // Nothing is left to edit: without a directory, relative paths have no base. The text is
  // returned without another parse, with the model in it if one was set above.
  if (!doc_dir && !overrides.mode && !overrides.scratch_dir) {
    composed.text = std::move(text);
    return composed;
  }
  auto editor = BASE_TRY(parse_config(text, reference));
  if (doc_dir) BASE_TRY_VOID(rebase_paths(editor, *doc_dir, reference));
  if (overrides.mode) {
    BASE_TRY_VOID(set_value(editor, {"mode"}, base::make_toml_string(*overrides.mode), reference));
  }
  if (overrides.scratch_dir) {
    const base::TomlValue* env = editor.find({"env"});
    // A missing `env` passes; an existing one must be a standard table, since the variable is set
    // as a key inside it.
    if (env != nullptr && !env->is_standard_table()) {
      return std::unexpected(
          config_error(fmt::format("{}: `env` must be a table of environment values", reference)));
    }
    BASE_TRY_VOID(set_value(editor, {"env", std::string(kScratchDirVar)},
                            base::make_toml_string(scratch_dir_text(*overrides.scratch_dir)),
                            reference));
  }
  composed.text = editor.text();
  return composed;
}

// A member without a task takes the run's task verbatim, with no placeholder handling.
AppResult<std::string> compose_member_task(const std::optional<std::string>& task,
                                           const MemberConfigRequest& request) {
  if (!task) {
    if (request.task) return *request.task;
    return std::unexpected(config_error(
        "no task: supply one with --task/--task-file, or give the member its own `task`"));
  }
  // Before version 4 `{task}` is ordinary text and is returned as written.
  if (!request.version_4_or_later) return *task;
  std::string out;
  const std::string_view text = *task;
  for (std::size_t i = 0; i < text.size();) {
    // The doubled form is an escape for a literal `{task}` and has to be matched whole: otherwise
    // its first brace would be copied and the inner `{task}` filled in. With run task "A", "do
    // {task} not {{task}}" becomes "do A not {task}".
    if (text.substr(i).starts_with("{{task}}")) {
      out += "{task}";
      i += 8;
    } else if (text.substr(i).starts_with("{task}")) {
      // Without a run task the placeholder disappears. The inserted text is not scanned again, so
      // a `{task}` inside it stays literal.
      if (request.task) out += *request.task;
      i += 6;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// The result is the inverse of streaming: true means the run does not stream.
AppResult<bool> harness_no_stream(const std::string& text, const std::string& reference) {
  auto editor = BASE_TRY(parse_config(text, reference));
  const base::TomlValue* schema = editor.find({"schema_file"});
  const base::TomlValue* stream = editor.find({"stream"});
  if (schema != nullptr && (schema->as_string() == nullptr || schema->as_string()->empty())) {
    return std::unexpected(config_error(
        fmt::format("{}: `schema_file` must be a path — the JSON Schema this member's answer is "
                    "validated against",
                    reference)));
  }
  if (stream != nullptr && stream->as_boolean() == nullptr) {
    return std::unexpected(config_error(fmt::format(
        "{}: `stream` must be true or false — it is whether this member's run streams its events",
        reference)));
  }
  // The kind check above makes dereferencing `as_boolean` valid here and below.
  if (stream != nullptr && *stream->as_boolean() && schema != nullptr) {
    return std::unexpected(config_error(fmt::format(
        "{}: `stream = true` and `schema_file` cannot both hold — bridlewick validates a "
        "structured answer against the complete response, so a schema run does not stream. Drop "
        "one of them.",
        reference)));
  }
  // An explicit `stream` decides, negated. When it is absent, the run does not stream exactly if a
  // schema is set.
  if (stream != nullptr) return !*stream->as_boolean();
  return schema != nullptr;
}

}  // namespace tessaloom

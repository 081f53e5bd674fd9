// Installing a pre-tool hook into each harness's own files: shapes, merging, statuses, the
// plug-in shim and the user-global locations.
#include "driver/io/hooks/hook_install.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/harness/harness_registry.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::read_file_text;
using base::testing::write_file_text;
using ::testing::HasSubstr;

// Dereferences the lookup result directly, so the id has to be one that the registry knows.
const HarnessDescriptor& harness(std::string_view id) {
  return *find_harness_descriptor(id);
}

Json read_json(const fs::path& path) {
  return base::parse_json(read_file_text(path)).value();
}

// Leaves the other fields at their defaults, which matters to the exact-text checks: a matcher or
// timeout that was not set must not show up in the written JSON.
HookSpec spec_with(std::string command) {
  HookSpec spec;
  spec.command = std::move(command);
  return spec;
}

class HookInstall : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so each one starts with an empty
  // project directory and can compare whole files.
  base::testing::TempDir dir_{"hook-install"};
  ProjectScope project() const { return ProjectScope{dir_.path()}; }
};

// Installing twice with the same spec must give Created and then Unchanged, and the second pass
// must not write to the disk at all.
TEST_F(HookInstall, ClaudeSettingsAreCreatedThenLeftUnchanged) {
  auto files = install_harness_hooks(project(), harness("claude-code"), spec_with("gate"), false);
  ASSERT_TRUE(files.has_value()) << fmt_driver_error(files.error());
  const fs::path path = dir_.path() / ".claude/settings.json";
  EXPECT_EQ(*files, (std::vector<InstalledFile>{{path, WriteStatus::Created}}));
  // Compares the text and not the parsed value, because indentation, member order and the final
  // newline are part of what users see in their settings file.
  EXPECT_EQ(read_file_text(path),
            "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n"
            "          {\n            \"type\": \"command\",\n            \"command\": \"gate\"\n"
            "          }\n        ]\n      }\n    ]\n  }\n}\n");
  // Takes the inode and modification time before the second install. Replacing the file through a
  // rename would change the inode, and writing it in place would change the time, so the two
  // together reveal a needless rewrite.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto again = install_harness_hooks(project(), harness("claude-code"), spec_with("gate"), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].status, WriteStatus::Unchanged);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Starts from a settings file with a hook group of its own and members on both sides of it. The
// new group has to land after the old one, and everything else must survive.
TEST_F(HookInstall, MergingKeepsUnrelatedSettingsAndAppendsTheNewGroup) {
  const fs::path path = dir_.path() / ".claude/settings.json";
  write_file_text(path, R"({"permissions": {"allow": ["Read"]}, "hooks": {"PreToolUse": [
    {"hooks": [{"type": "command", "command": "old"}]}]}, "model": "x"})");
  ::chmod(path.c_str(), 0600);
  auto files = install_harness_hooks(project(), harness("claude-code"), spec_with("new"), false);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ((*files)[0].status, WriteStatus::Updated);
  const Json merged = read_json(path);
  // The first key is still the one the user wrote first, so merging keeps the member order instead
  // of sorting it.
  EXPECT_EQ(merged.begin().key(), "permissions");
  EXPECT_EQ(merged["model"], "x");
  ASSERT_EQ(merged["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(merged["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "old");
  EXPECT_EQ(merged["hooks"]["PreToolUse"][1]["hooks"][0]["command"], "new");
  // The mask leaves just the permission bits, since st_mode also encodes the file type.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private settings file stays private";
}

// One spec with every optional field set goes to six harnesses, and each file shows which of those
// fields its format takes up. The expected strings are whole dumps, so a field that leaks into the
// wrong format fails the test.
TEST_F(HookInstall, EntryFormsFollowEachHarnessShape) {
  HookSpec spec = spec_with("C");
  spec.matcher = "M";
  spec.timeout = 30;
  spec.name = "bridlewick-mock";
  // All six install into one project directory, which also shows that their files do not get in
  // each other's way.
  for (std::string_view id : {"claude-code", "qwen", "codex", "crush", "cursor", "copilot"}) {
    ASSERT_TRUE(install_harness_hooks(project(), harness(id), spec, false).has_value()) << id;
  }
  const Json claude = read_json(dir_.path() / ".claude/settings.json")["hooks"]["PreToolUse"][0];
  EXPECT_EQ(claude.dump(),
            R"({"matcher":"M","hooks":[{"type":"command","command":"C","timeout":30}]})");
  // Same nesting as the first harness, but the timeout of 30 is left out.
  const Json qwen = read_json(dir_.path() / ".qwen/settings.json")["hooks"]["PreToolUse"][0];
  EXPECT_EQ(qwen.dump(), R"({"matcher":"M","hooks":[{"type":"command","command":"C"}]})");
  const Json codex = read_json(dir_.path() / ".codex/hooks.json");
  EXPECT_EQ(
      codex.dump(),
      R"({"hooks":{"PreToolUse":[{"matcher":"M","hooks":[{"type":"command","command":"C"}]}]}})");
  // This shape is flat: the command sits beside the matcher, with no inner hooks array.
  const Json crush = read_json(dir_.path() / "crush.json")["hooks"]["PreToolUse"][0];
  EXPECT_EQ(crush.dump(), R"({"matcher":"M","command":"C","timeout":30})");
  // The command is registered under four separate events, and neither the matcher nor the timeout
  // appears in any entry.
  const Json cursor = read_json(dir_.path() / ".cursor/hooks.json");
  EXPECT_EQ(cursor["version"], 1);
  EXPECT_EQ(cursor["hooks"].size(), 4u);
  for (const char* event :
       {"beforeShellExecution", "beforeReadFile", "beforeMCPExecution", "preToolUse"}) {
    EXPECT_EQ(cursor["hooks"][event].dump(), R"([{"command":"C"}])") << event;
  }
  // The file name comes from the spec's name, and the command is written twice, once for each
  // shell.
  const Json copilot = read_json(dir_.path() / ".github/hooks/bridlewick-mock.json");
  EXPECT_EQ(
      copilot.dump(),
      R"({"version":1,"hooks":{"preToolUse":[{"type":"command","bash":"C","powershell":"C"}]}})");
}

// With both names present the dotted file gets the hook. The other one must keep its exact text,
// or the hook would be set up twice.
TEST_F(HookInstall, CrushPrefersAnExistingDotFile) {
  write_file_text(dir_.path() / ".crush.json", "{}");
  write_file_text(dir_.path() / "crush.json", "{}");
  auto files = install_harness_hooks(project(), harness("crush"), spec_with("C"), false);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ((*files)[0].path, dir_.path() / ".crush.json");
  EXPECT_EQ(read_file_text(dir_.path() / "crush.json"), "{}");
}

// This harness needs two files, and they are reported in a fixed order, manifest first. The spec's
// name serves both as the directory and as the manifest's name.
TEST_F(HookInstall, GoosePluginListsManifestThenHooks) {
  HookSpec spec = spec_with("C");
  spec.name = "N";
  spec.description = "mine";
  auto files = install_harness_hooks(project(), harness("goose"), spec, false);
  ASSERT_TRUE(files.has_value());
  const fs::path plugin = dir_.path() / ".agents/plugins/N";
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, plugin / "plugin.json");
  EXPECT_EQ((*files)[1].path, plugin / "hooks/hooks.json");
  EXPECT_EQ(read_json(plugin / "plugin.json").dump(),
            R"({"name":"N","version":"0.1.0","description":"mine"})");
  EXPECT_EQ(read_json(plugin / "hooks/hooks.json").dump(),
            R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"C"}]}]}})");
}

// Separates two kinds of bad content. Text that is not JSON is refused and left as it was, while
// valid JSON whose hooks member has the wrong type gets that member replaced.
TEST_F(HookInstall, UnparseableFilesAreNeverTouchedAndMistypedMembersReplaced) {
  const fs::path path = dir_.path() / ".codex/hooks.json";
  write_file_text(path, "{");
  auto refused = install_harness_hooks(project(), harness("codex"), spec_with("C"), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(fmt_driver_error(refused.error()),
              HasSubstr("cannot sync into `" + path.string() + "`: not valid JSON ("));
  // The file is a single brace, so the parser runs out of input just past it, at column 2.
  EXPECT_THAT(fmt_driver_error(refused.error()),
              HasSubstr(" at line 1 column 2); fix or remove it and re-run (bridlewick only"));
  EXPECT_EQ(read_file_text(path), "{");

  write_file_text(path, R"({"hooks": "text"})");
  ASSERT_TRUE(
      install_harness_hooks(project(), harness("codex"), spec_with("C"), false).has_value());
  // The string under hooks cannot be merged with an object, so the incoming object takes its
  // place.
  EXPECT_TRUE(read_json(path)["hooks"].is_object());
}

// This harness gets a generated script instead of a JSON entry. The command has leading, doubled
// and trailing blanks and a tab, and must still split into exactly three arguments.
TEST_F(HookInstall, OpencodeShimIsRenderedWholeAndFailsClosed) {
  HookSpec spec = spec_with("  /opt/gate  mock\topencode ");
  spec.name = "bridlewick-mock";
  auto files = install_harness_hooks(project(), harness("opencode"), spec, false);
  ASSERT_TRUE(files.has_value());
  const fs::path path = dir_.path() / ".opencode/plugin/bridlewick-mock.js";
  EXPECT_EQ((*files)[0], (InstalledFile{path, WriteStatus::Created}));
  const std::string text = read_file_text(path);
  // The hyphen in the name is not allowed in a JavaScript identifier, so the export uses an
  // underscore, while the message shown to the user keeps the original name.
  EXPECT_THAT(text, HasSubstr("export const bridlewick_mock = async"));
  EXPECT_THAT(text, HasSubstr(R"(const argv = ["/opt/gate","mock","opencode"];)"));
  EXPECT_THAT(text, HasSubstr("Blocked by bridlewick-mock"));
  // A leftover placeholder would mean that the template was filled in just partly.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("{name}")));
  EXPECT_THAT(text, HasSubstr("the tool call is blocked"));

  auto same = install_harness_hooks(project(), harness("opencode"), spec, false);
  EXPECT_EQ((*same)[0].status, WriteStatus::Unchanged);
  // A script cannot be merged the way JSON can, so a new command replaces the whole text and the
  // status becomes Updated.
  spec.command = "other";
  auto changed = install_harness_hooks(project(), harness("opencode"), spec, false);
  EXPECT_EQ((*changed)[0].status, WriteStatus::Updated);
  EXPECT_THAT(read_file_text(path), HasSubstr(R"(const argv = ["other"];)"));
}

// Covers the edges of both text helpers: a leading digit gets an underscore in front, an empty
// name becomes a lone underscore, and the accented letter becomes one underscore although it takes
// two bytes in UTF-8.
TEST(HookEntries, ExportIdentifiersAndArgvText) {
  EXPECT_EQ(export_identifier("bridlewick-mock"), "bridlewick_mock");
  EXPECT_EQ(export_identifier("9lives"), "_9lives");
  EXPECT_EQ(export_identifier(""), "_");
  EXPECT_EQ(export_identifier("caf\u00e9"), "caf_");
  EXPECT_EQ(argv_array_text(""), "[]");
  // The ideographic space here and the no-break space in the next case both count as separators,
  // so splitting is not limited to ASCII blanks.
  EXPECT_EQ(argv_array_text(" \u3000 "), "[]");
  // Quotes do not group words as they would in a shell; they stay in the argument and are escaped
  // for the output.
  EXPECT_EQ(argv_array_text("a \"b\"\u00a0c"), R"(["a","\"b\"","c"])");
}

// Arrays are joined without duplicates: [1,{"x":1}] with [{"x":1},2,2] gives [1,{"x":1},2].
// Objects merge member by member, a differing scalar takes the incoming value, and null is stored
// as a value rather than removing the key.
TEST(HookEntries, MergeIsAUnionThatKeepsOrder) {
  const Json merged = merge_json_values(
      Json::parse(R"({"a": [1, {"x": 1}], "b": {"c": 1}, "d": 1})"),
      Json::parse(R"({"a": [{"x": 1}, 2, 2], "b": {"e": 2}, "d": "s", "f": null})"));
  EXPECT_EQ(merged.dump(), R"({"a":[1,{"x":1},2],"b":{"c":1,"e":2},"d":"s","f":null})");
  const std::string_view path[] = {"a", "b"};
  EXPECT_EQ(nest_under_key_path(path, 1).dump(), R"({"a":{"b":1}})");
  // With no path there is nothing to wrap, so the value comes back as it is.
  EXPECT_EQ(nest_under_key_path({}, 1).dump(), "1");
}

// Runs the planning mode for every registered harness. The statuses tell what a real install would
// do, which in an empty project is Created throughout, and not even a directory may be left
// behind.
TEST_F(HookInstall, PlanOnlyTouchesNothing) {
  for (const HarnessDescriptor& descriptor : harness_registry()) {
    auto files = install_harness_hooks(project(), descriptor, spec_with("C"), true);
    ASSERT_TRUE(files.has_value()) << descriptor.id;
    for (const InstalledFile& file : *files) EXPECT_EQ(file.status, WriteStatus::Created);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Every call here only plans, so paths such as /h and /x can be named without being created.
TEST(HookInstallGlobal, UserLocationsFollowHomeAndConfigHome) {
  const HookSpec spec = spec_with("C");
  auto crush =
      install_harness_hooks(UserGlobalScope{"/h", std::nullopt}, harness("crush"), spec, true);
  ASSERT_TRUE(crush.has_value());
  EXPECT_EQ((*crush)[0].path, fs::path("/h/.config/crush/crush.json"));
  // A config home that is set wins over the home directory. The spec has no name of its own, so
  // the default one gives the script its file name.
  auto xdg = install_harness_hooks(UserGlobalScope{"/h", "/x"}, harness("opencode"), spec, true);
  EXPECT_EQ((*xdg)[0].path, fs::path("/x/opencode/plugin/bridlewick.js"));
  // An empty config home counts as unset; otherwise the path would lose its /h/.config prefix.
  auto empty_xdg = install_harness_hooks(UserGlobalScope{"/h", ""}, harness("crush"), spec, true);
  EXPECT_EQ((*empty_xdg)[0].path, fs::path("/h/.config/crush/crush.json"));
  auto copilot =
      install_harness_hooks(UserGlobalScope{"/h", std::nullopt}, harness("copilot"), spec, true);
  EXPECT_EQ((*copilot)[0].path, fs::path("/h/.copilot/hooks/bridlewick.json"));

  // With neither variable known there is no place to install to, and the message has to name both
  // so that the user knows what to set.
  auto none = install_harness_hooks(UserGlobalScope{}, harness("crush"), spec, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(fmt_driver_error(none.error()), HasSubstr("XDG_CONFIG_HOME or HOME"));
  // A config home alone does not help this harness: its location depends on the home directory, so
  // the lookup fails with the typed error.
  auto no_home =
      install_harness_hooks(UserGlobalScope{std::nullopt, "/x"}, harness("codex"), spec, true);
  ASSERT_FALSE(no_home.has_value());
  EXPECT_TRUE(std::holds_alternative<driver_errors::GlobalHookDirUnresolved>(no_home.error()));
}

}  // namespace
}  // namespace bridlewick

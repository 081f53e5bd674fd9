// Composing each member's configuration files in its member directory: the harness configuration
// or the judge configuration with its persona laid over it.
#include "app/member_config/member_configs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "app/member_config/persona_resolution.hpp"
#include "base/toml/toml_error.hpp"
#include "base/toml/toml_parser.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"

namespace tessaloom {
namespace {

AppError config_error(std::string text) {
  return AppError::config(std::move(text));
}

// One file of the member directory, written in place before any member starts.
AppResult<std::filesystem::path> write_member_file(const std::filesystem::path& dir,
                                                   std::string_view name, std::string_view text) {
  // The name is joined straight onto the member directory, so a planned name has to be a plain
  // file name relative to it.
  const std::filesystem::path path = dir / name;
  const auto fail = [&](const std::string& reason) {
    return std::unexpected(
        config_error(fmt::format("cannot write {}: {}", base::path_text(path), reason)));
  };
  // O_TRUNC drops what an earlier write left, so a shorter text does not keep the tail of a longer
  // one. The mode 0666 is narrowed by the process's umask, and O_CLOEXEC keeps the descriptor out
  // of programs started while it is open.
  const int raw = base::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (raw < 0) return fail(base::os_error_text(errno));
  base::UniqueFd fd(raw);
  if (auto written = base::write_all(fd.get(), text); !written) return fail(written.error().text);
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not pass that error on.
  if (const int err = fd.close(); err != 0) return fail(base::os_error_text(err));
  return path;
}

// A harness configuration named in the graph, read through the load's cache and checked to be
// TOML. The full composition of its contents belongs to the harness engine.
AppResult<std::string> read_harness_config(const std::string& reference,
                                           const MemberConfigRequest& request, RefCache& cache) {
  // Going through the cache matters beyond speed: write_member_configs takes configs.refs from
  // this same cache.
  auto doc = resolve_named_ref(cache, reference, request.base_dir);
  if (!doc) return std::unexpected(config_error(std::move(doc.error())));
  const std::string& text = (*doc)->content;
  // The parsed tree is dropped, as parsing serves only as a check. The member gets the original
  // text, so its comments and layout survive.
  if (auto parsed = base::parse_toml(text); !parsed) {
    return std::unexpected(config_error(fmt::format(
        "{} is not valid TOML: {}", reference, base::render_toml_error(parsed.error(), text))));
  }
  return text;
}

// A file composed in memory and not yet on disk: its name inside the member directory and its
// complete contents.
struct PlannedFile {
  std::string name;
  std::string text;
};

// Takes no persona: the one file is the harness configuration unchanged. A persona named by such a
// member is still resolved in write_member_configs, so a failure there refuses the member, and its
// label still reaches the result.
AppResult<std::vector<PlannedFile>> plan_single_agent(const BridlewickMember& member,
                                                      const MemberConfigRequest& request,
                                                      RefCache& cache) {
  auto text = BASE_TRY(read_harness_config(member.bridlewick_config, request, cache));
  return std::vector<PlannedFile>{{"bridlewick.toml", std::move(text)}};
}

// Plans the worker's configuration, then one file for each harness judge in declared order, then
// the merged judge configuration. The first failure returns at once, so the caller gets a whole
// plan or none.
AppResult<std::vector<PlannedFile>> plan_two_party(const VantorelMember& member,
                                                   const CheckedPersona& persona,
                                                   const MemberConfigRequest& request,
                                                   RefCache& cache) {
  std::vector<PlannedFile> files;
  auto worker = BASE_TRY(read_harness_config(member.agent.bridlewick_config, request, cache));
  files.push_back({"bridlewick.toml", std::move(worker)});

  std::size_t harness_judges = 0;
  for (const auto& judge : member.judge) {
    if (std::holds_alternative<JudgeHarness>(judge)) ++harness_judges;
  }
  // Counts harness judges only, labelled ones included, so numbers can skip. Unlabelled, another
  // kind, labelled `strict`, unlabelled gives judge-bridlewick.toml, nothing, judge-strict.toml
  // and judge-bridlewick-3.toml.
  std::size_t seen = 0;
  for (const auto& judge : member.judge) {
    const auto* harness = std::get_if<JudgeHarness>(&judge);
    if (harness == nullptr) continue;
    auto text = BASE_TRY(read_harness_config(harness->bridlewick_config, request, cache));
    ++seen;
    std::string name;
    // The short name needs a sole judge of any kind, not just a sole harness judge: one harness
    // judge beside one of another kind becomes judge-bridlewick.toml when it has no label.
    if (member.judge.size() == 1 && harness_judges == 1) {
      name = "bridlewick.judge.toml";
    } else if (harness->label) {
      name = fmt::format("judge-{}.toml", *harness->label);
    } else {
      name = seen == 1 ? "judge-bridlewick.toml" : fmt::format("judge-bridlewick-{}.toml", seen);
    }
    files.push_back({std::move(name), std::move(text)});
  }

  // Resolved directly rather than through read_harness_config, whose TOML check does not fit this
  // document; merge_persona gets its raw text.
  auto base_doc = resolve_named_ref(cache, member.base_config, request.base_dir);
  if (!base_doc) return std::unexpected(config_error(std::move(base_doc.error())));
  auto merged = BASE_TRY(merge_persona((*base_doc)->content, member.base_config, persona));
  // JSON is YAML, so the merged mapping is written in the form every reader agrees on.
  files.push_back({"vantorel.yaml", base::to_pretty_json(merged) + "\n"});
  return files;
}

}  // namespace

AppResult<MemberConfigs> write_member_configs(const Member& member,
                                              const MemberConfigRequest& request, RefCache& cache) {
  // The spelled-out return type makes the visitor yield a reference into member, where plain auto
  // would copy the optional.
  const std::optional<std::string>& persona_ref = std::visit(
      [](const auto& m) -> const std::optional<std::string>& { return m.persona; }, member);
  auto persona = BASE_TRY(resolve_persona(persona_ref, request, cache));

  // Everything is read and composed before the directory is touched, so a failure leaves
  // nothing half-written behind.
  auto planned = std::visit(
      [&](const auto& m) -> AppResult<std::vector<PlannedFile>> {
        using M = std::decay_t<decltype(m)>;
        // Has to be `if constexpr`: each branch compiles only for its own member type, and a plain
        // `if` would instantiate both planners for both.
        if constexpr (std::is_same_v<M, BridlewickMember>) {
          return plan_single_agent(m, request, cache);
        } else {
          return plan_two_party(m, persona.persona, request, cache);
        }
      },
      member);
  BASE_TRY_VOID(planned);

  // With an error_code this reports instead of throwing. Missing parents are created too, and a
  // directory that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(request.member_dir, ec);
  if (ec) {
    return std::unexpected(
        config_error(fmt::format("cannot create {}: {}", base::path_text(request.member_dir),
                                 base::os_error_text(ec.value()))));
  }
  MemberConfigs configs;
  // Written in plan order, so configs.files keeps that order. A failed write ends the loop, and
  // files written before it stay on disk.
  for (const auto& file : *planned) {
    auto path = BASE_TRY(write_member_file(request.member_dir, file.name, file.text));
    configs.files.push_back(std::move(path));
  }
  // Collected last, once the persona and the planned documents have gone through the cache.
  configs.refs = collect_resolved_refs(cache);
  configs.persona_label = std::move(persona.persona_label);
  return configs;
}

}  // namespace tessaloom

// The run-settings validation in the run's order, with the one check that reads the file
// system: binding a named session to a harness identity through its stored record.
#include "driver/io/runner/run_settings_validation.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/error/try.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/history/session_store.hpp"

namespace bridlewick {
namespace {

namespace de = driver_errors;

std::unexpected<DriverError> fail(DriverError error) {
  return std::unexpected(std::move(error));
}

// A bound identity may carry a named session when its harness exposes a session id, or, in a
// controlled run, when it has a control mechanism.
bool session_capable(const Candidate& candidate, bool controlled) {
  return !candidate.descriptor->session_formats.empty() ||
         (controlled && candidate.descriptor->control.has_value());
}

// The mechanism a run without --control takes its turn under when its session was opened on the
// tool's own server: that server alone can continue it, so the turn runs there as a controlled
// one would, and the user is told. None for every other run; a run that cannot be a controlled
// one is refused before anything runs.
DriverResult<std::optional<ControlMechanism>> continue_on_server(
    const RunShape& shape, const std::optional<SessionBinding>& binding, const WarningSink& warn) {
  if (!binding || !binding->record || binding->record->origin != SessionOrigin::server)
    return std::optional<ControlMechanism>{};
  RunShape controlled = shape;
  controlled.control = true;
  auto checked = validate_control(controlled);
  if (!checked) {
    return fail(de::SessionOpenedOnServer{
        binding->name, binding->identity,
        "and this run cannot take its turn there: " + fmt_driver_error(checked.error())});
  }
  warn(fmt::format(
      "bridlewick: warning: session `{0}` was opened on `{1}`'s own server, which keeps its "
      "conversations apart from the tool's headless run: this turn continues it on that server, "
      "as `--control --session {0}` would",
      binding->name, binding->identity));
  return checked;
}

}  // namespace

DriverResult<std::optional<SessionBinding>> validate_session(
    const SessionRequest& request, const RunShape& shape, std::optional<ControlMechanism> control,
    const WarningSink& warn, HeldSession* held) {
  if (!request.session) return std::optional<SessionBinding>{};
  if (shape.batch()) return fail(de::SessionWithBatch{});
  std::filesystem::path store;
  if (request.session_dir) {
    const std::string& raw = request.session_dir->native();
    if (!base::is_valid_utf8(raw)) return fail(de::SessionDirNotUtf8{base::utf8_lossy(raw)});
    store = *request.session_dir;
  } else if (auto found = sessions_dir(std::nullopt)) {
    store = *found;
  } else {
    return fail(de::SessionStoreUnresolved{});
  }
  const std::string& name = *request.session;
  // A session is its project's: the same folder however it is spelt (relative, through a link),
  // and never another folder spelt the same from elsewhere.
  std::error_code ec;
  const std::filesystem::path project = std::filesystem::canonical(request.cwd, ec);
  if (ec) {
    return fail(de::SessionProjectUnresolved{name, base::path_text(request.cwd),
                                             base::FsError::from_errno(ec.value())});
  }
  // Named by digests, any of which can fail: the turn is refused then, before anything of it.
  const auto digest_failed = [&name](std::string why) {
    return fail(de::SessionDigestFailed{name, std::move(why)});
  };
  auto own = session_files(store, project, name);
  if (!own) return digest_failed(std::move(own.error()));
  const std::filesystem::path& file = own->record;
  const bool holds = held != nullptr && request.hold;
  // Held before the record is read: a turn that waited reads what the turn before it wrote.
  if (holds) {
    held->own = BASE_TRY(hold_session(session_lock_path(file), name, request.wait, request.stop));
  }
  // The conversation is also the earlier slug's record's: the turns of that slug's own name
  // drive it too, so its lock is held as well, and the record read again once it is.
  const auto hold_earlier_slug = [&](const EarlierSlugRecord& earlier) -> DriverResult<void> {
    if (!holds) return {};
    auto lock = earlier_slug_lock_path(store, project, earlier.slug);
    if (!lock) return digest_failed(std::move(lock.error()));
    held->earlier_slug = BASE_TRY(hold_session(*lock, name, request.wait, request.stop));
    return {};
  };
  std::optional<SessionRecord> record;
  auto found = find_session_record(store, project, request.cwd, *own);
  if (!found) {
    return fail(
        de::SessionRecordUnusable{name, base::path_text(found.error().file), found.error().why});
  }
  auto looked = find_earlier_slug_record(store, project, request.cwd, name);
  if (!looked) return digest_failed(std::move(looked.error()));
  std::optional<EarlierSlugRecord> earlier = std::move(*looked);
  if (*found) {
    record = std::move((*found)->record);
    if (earlier && earlier->record.token == record->token &&
        earlier->record.harness == record->harness) {
      BASE_TRY_VOID(hold_earlier_slug(*earlier));
    }
  } else if (earlier && earlier->may_be_for(name)) {
    BASE_TRY_VOID(hold_earlier_slug(*earlier));
    // The turn that held it may have kept it meanwhile, and named its session then.
    if (holds) {
      looked = find_earlier_slug_record(store, project, request.cwd, name);
      if (!looked) return digest_failed(std::move(looked.error()));
      earlier = std::move(*looked);
    }
  }
  if (!*found && earlier && earlier->may_be_for(name)) {
    // An earlier bridlewick filed this name under the slug it then had, which names differing
    // only beyond ASCII shared: that record is the conversation this name continued then, so it
    // goes on, and the user hears once where it came from, since the same file may hold another
    // such name's. The turn keeps the name's own record, which alone counts from then on.
    warn(fmt::format(
        "bridlewick: warning: session `{}` continues the record `{}` an earlier bridlewick kept "
        "for it under the name `{}`, which names that differ from it only beyond ASCII share; "
        "from this turn on it keeps its own record `{}` (remove that file to start the session "
        "over)",
        name, base::path_text(earlier->file), earlier->slug, base::path_text(file)));
    record = std::move(earlier->record);
  } else if (!*found && earlier) {
    // The record under the earlier slug is another session's own: continuing it would let two
    // names drive one conversation.
    if (holds) held->earlier_slug.reset();
    warn(fmt::format(
        "bridlewick: warning: session `{0}` starts a conversation of its own: the record `{1}` "
        "under its earlier name `{2}` is session `{3}`'s, so it is not continued (to continue "
        "that conversation on purpose, run with `--session {3}`)",
        name, base::path_text(earlier->file), earlier->slug, *earlier->record.session_name));
  }

  for (const Candidate& candidate : shape.candidates) {
    if (!parse_harness_identity(candidate.identity)) {
      std::fputs("harness selection validated every composed id\n", stderr);
      std::abort();
    }
  }
  const bool controlled = control.has_value();
  const Candidate* bound = nullptr;
  if (!shape.chain()) {
    if (shape.candidates.size() > 1) {
      return fail(de::SessionNeedsSingleHarness{shape.candidates.size(),
                                                join_identities(shape.candidates)});
    }
    const Candidate& only = shape.candidates.front();
    if (!session_capable(only, controlled)) {
      std::string why(only.descriptor->no_session_why.value_or(std::string_view()));
      return fail(de::SessionUnsupported{only.identity, list_session_capable(), std::move(why)});
    }
    bound = &only;
  } else {
    // The chain's anchor: the recorded identity when it is in the chain, else the first
    // capable one.
    for (const Candidate& candidate : shape.candidates) {
      if (record && candidate.identity == record->harness &&
          session_capable(candidate, controlled)) {
        bound = &candidate;
        break;
      }
    }
    for (const Candidate& candidate : shape.candidates) {
      if (bound) break;
      if (session_capable(candidate, controlled)) bound = &candidate;
    }
    if (!bound) {
      // A chain of one says why its harness cannot keep the session.
      std::string why;
      if (shape.candidates.size() == 1) {
        why = shape.candidates.front().descriptor->no_session_why.value_or(std::string_view());
      }
      return fail(de::SessionUnsupported{join_identities(shape.candidates), list_session_capable(),
                                         std::move(why)});
    }
  }

  SessionBinding binding;
  binding.name = name;
  binding.slug = own->slug;
  binding.identity = bound->identity;
  binding.project = base::path_text(project);
  binding.store_dir = store;
  binding.session_file = file;
  if (record) {
    if (record->harness != bound->identity) {
      return fail(de::SessionHarnessMismatch{name, record->harness, bound->identity});
    }
    binding.continuing = true;
    if (!record->token.empty()) binding.token = record->token;
    binding.record = std::move(record);
  }

  const std::optional<ControlMechanism> mechanism = bound->descriptor->control;
  const bool opened_on_server = binding.record && binding.record->origin == SessionOrigin::server;
  // opencode's server continues the sessions it opened, and only those: its headless run keeps
  // its conversations apart.
  if (mechanism == ControlMechanism::OpencodeHttp) {
    if (controlled && binding.continuing && !opened_on_server)
      return fail(de::SessionOpenedHeadless{name, binding.identity});
    return std::optional<SessionBinding>(std::move(binding));
  }
  if (opened_on_server && !controlled) {
    return fail(de::SessionOpenedOnServer{
        name, binding.identity,
        fmt::format("and bridlewick continues no `{}` conversation on that server",
                    binding.identity)});
  }
  const bool cannot_resume =
      mechanism == ControlMechanism::AcpCancel || mechanism == ControlMechanism::CrushHttp;
  if (controlled && cannot_resume) {
    const std::string word(control_mechanism_name(*mechanism));
    if (binding.continuing) {
      return fail(
          de::SessionUnderControl{name, binding.identity, word, list_session_continuing_control()});
    }
    warn(fmt::format(
        "bridlewick: warning: session `{0}` starts a NEW conversation on `{1}`, and its control "
        "mechanism `{2}` implements no resume request — so the next `--control --session {0}` "
        "turn will be refused rather than silently starting over. Mechanisms that continue a "
        "session under --control: {3}",
        name, binding.identity, word, list_session_continuing_control()));
  }
  return std::optional<SessionBinding>(std::move(binding));
}

DriverResult<ValidatedSettings> validate_run_settings(const RunShape& shape,
                                                      const SessionRequest& session,
                                                      const FileConfig& config,
                                                      const WarningSink& warn) {
  ValidatedSettings out;
  if (auto ok = validate_chain_conflicts(shape); !ok) return fail(ok.error());
  auto control = validate_control(shape);
  if (!control) return fail(control.error());
  out.control = *control;
  if (auto ok = validate_multi_model(shape); !ok) return fail(ok.error());
  if (auto ok = validate_batch(shape); !ok) return fail(ok.error());
  if (auto ok = validate_resume(shape); !ok) return fail(ok.error());
  if (auto ok = validate_fork(shape); !ok) return fail(ok.error());
  auto binding = validate_session(session, shape, out.control, warn, &out.session_lock);
  if (!binding) return fail(binding.error());
  out.binding = std::move(*binding);
  if (!out.control) {
    auto on_server = continue_on_server(shape, out.binding, warn);
    if (!on_server) return fail(on_server.error());
    out.control = *on_server;
  }
  const std::optional<std::string> bound =
      out.binding ? std::optional(out.binding->identity) : std::nullopt;
  const auto bound_mechanism = control_mechanism_of(bound, shape.candidates);
  const bool skip_format =
      out.control && bound_mechanism && *bound_mechanism != ControlMechanism::ClaudeControlRequest;
  if (!skip_format) {
    if (auto ok = validate_session_format(out.binding, shape.explicit_format); !ok) {
      return fail(ok.error());
    }
  }
  if (auto ok = validate_stream(shape); !ok) return fail(ok.error());
  if (auto ok = validate_mode(shape); !ok) return fail(ok.error());
  if (auto ok = validate_timeout(shape); !ok) return fail(ok.error());
  if (auto ok = validate_reasoning(shape, config); !ok) return fail(ok.error());
  return out;
}

}  // namespace bridlewick

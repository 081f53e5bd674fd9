// The texts and files around a run's turns: the prompts and system text read before them,
// large inputs kept off the command line, and after them the named-session record and the
// captured output files.
#include "driver/io/runner/run_inputs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <map>

#include "base/fs/atomic_write.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/history/warning_sink.hpp"
#include "driver/domain/names/session_name.hpp"
#include "driver/io/history/session_store.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
namespace de = driver_errors;

// A prompt or system file as UTF-8 text: standard input for "-", else a regular file, opened
// without waiting so that a FIFO with no writer or a device is refused rather than blocking the
// run before its deadline exists. Either is read up to kMaxInputFileBytes.
base::FsResult<std::string> read_input(const fs::path& path) {
  auto bytes = path == "-" ? base::read_to_end(STDIN_FILENO, kMaxInputFileBytes)
                           : base::read_named_regular_file_limited(path, kMaxInputFileBytes);
  if (!bytes) return bytes;
  // One invalid byte anywhere refuses the whole text, and the refusal has the same error type as a
  // failed read, so callers handle both alike.
  if (!base::is_valid_utf8(*bytes)) return std::unexpected(base::FsError::own(base::kNotUtf8Text));
  return bytes;
}

std::string input_name(const fs::path& path) {
  return path == "-" ? std::string("<stdin>") : base::path_text(path);
}

}  // namespace

DriverResult<std::vector<std::string>> read_prompt_list(const RunRequest& request) {
  // Counted before anything is read, because standard input can be consumed only once and a second
  // "-" would find it already at its end. For "-", "a.txt", "-" the count is 2, and that number
  // goes into the error.
  const auto stdin_uses =
      std::count(request.prompt_files.begin(), request.prompt_files.end(), fs::path("-"));
  if (stdin_uses > 1) {
    return std::unexpected(de::StdinPromptRepeated{static_cast<std::size_t>(stdin_uses)});
  }
  // Inline prompts come first, then the files in the order given: prompt "p" with files a and b
  // gives "p", the text of a, the text of b. The first unreadable file ends the call and the texts
  // read so far are dropped.
  std::vector<std::string> prompts = request.prompts;
  for (const fs::path& file : request.prompt_files) {
    auto text = read_input(file);
    if (!text) return std::unexpected(de::PromptFileRead{input_name(file), text.error()});
    prompts.push_back(std::move(*text));
  }
  // The number of prompts is tested, not their length, so an empty string in the request still
  // counts as a prompt.
  if (prompts.empty()) return std::unexpected(de::NoPrompt{});
  return prompts;
}

DriverResult<std::optional<std::string>> read_system_text(const RunRequest& request,
                                                          const FileConfig& config) {
  // Text in the request wins over its file, and the file over the configuration. Presence decides,
  // so an empty text given here still overrides the other two, and the file is then not opened at
  // all.
  if (request.system) return request.system;
  if (request.system_file) {
    auto text = read_input(*request.system_file);
    if (!text) {
      return std::unexpected(de::SystemFileRead{input_name(*request.system_file), text.error()});
    }
    return std::optional<std::string>(std::move(*text));
  }
  return config.system;
}

// The object must outlive every turn that reads these files. Removal errors are swallowed because
// a destructor must not throw, and a file that is already gone is no error.
TemporaryInputs::~TemporaryInputs() {
  for (const fs::path& path : paths_) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

// Returns a path only; creating the file is left to the caller. The folder is made on the first
// call and shared by later ones. The counter runs across all stems and jobs, so two calls with
// stem "x" and job 2 give x-2-0.json and x-2-1.json.
base::FsResult<fs::path> TemporaryInputs::harness_file(std::string_view stem,
                                                       std::size_t job_index) {
  if (!folder_) {
    auto made = base::PrivateTempDir::create("bridlewick-turn");
    if (!made) return std::unexpected(made.error());
    folder_.emplace(std::move(*made));
  }
  return folder_->path() / fmt::format("{}-{}-{}.json", stem, job_index, files_++);
}

DriverResult<void> route_large_prompts(TurnSpec& spec, const HarnessDescriptor& descriptor,
                                       const std::optional<std::string>& system,
                                       std::size_t job_index, TemporaryInputs& temporary) {
  // The limit itself still counts as small; only a text longer than kLargeInputBytes is rerouted.
  const bool prompt_large = spec.prompt.size() > kLargeInputBytes;
  const bool system_large = system && system->size() > kLargeInputBytes;
  if (!prompt_large && !system_large) return {};
  // Set once some route has taken the system text off the command line; if it is still false at
  // the end, the warning below is due.
  bool system_off_argv = false;
  if (system_large && descriptor.system_prompt_file_flag) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    // The process id and job index keep concurrent runs and the jobs of one run from overwriting
    // each other's file.
    const fs::path file =
        dir / fmt::format("bridlewick-input-{}-{}-{}.txt", descriptor.id, ::getpid(), job_index);
    base::AtomicWriteOptions options;
    // Only the owner may read the file, since the temporary folder is usually shared with other
    // users.
    options.mode = 0600;
    if (auto written = base::write_file_atomic(file, *system, options); !written) {
      return std::unexpected(de::PromptFileRead{base::path_text(file), written.error()});
    }
    temporary.add(file);
    spec.system_file = base::path_text(file);
    system_off_argv = true;
  }
  if (descriptor.stdin_prompt) {
    // A short prompt also moves to standard input when a large system text travels with it, as the
    // two are delivered together.
    if (prompt_large || (system_large && descriptor.system_rides_prompt)) {
      // Protocol mode is kept as it is; any other mode becomes Stdin.
      if (spec.input_mode != InputMode::Protocol) spec.input_mode = InputMode::Stdin;
      if (system_large && descriptor.system_rides_prompt) system_off_argv = true;
    }
  } else if (prompt_large) {
    // Only a warning, since the spawn may still succeed. The size is rounded down: 200000 bytes
    // are shown as 195 KiB.
    warn_to_stderr(fmt::format(
        "bridlewick: warning: the prompt for harness `{}` is {} KiB and cannot be delivered off "
        "the argv (no stdin/file route wired) — it stays inline and may exceed the OS argument "
        "limit (E2BIG) at spawn.",
        descriptor.id, spec.prompt.size() / 1024));
  }
  if (system_large && !system_off_argv) {
    warn_to_stderr(fmt::format(
        "bridlewick: warning: the --system prompt for harness `{}` is {} KiB and cannot be "
        "delivered off the argv (no system file flag; its system does not ride the prompt) — it "
        "stays inline and may exceed the OS argument limit (E2BIG) at spawn.",
        descriptor.id, system->size() / 1024));
  }
  return {};
}

namespace {

// The running totals the session record keeps for the token a turn leaves: those the turn last
// reported. A turn that ran and reported none may have spent anything, so what its session has
// reached is not known: every member null, which the next turn reads as unknown rather than as
// nothing spent.
std::optional<Usage> session_totals_after(const RunResult& ran) {
  return ran.session_usage.value_or(Usage{});
}

}  // namespace

// A null `ran` means there is no turn result, and the binding's own identity is then reported.
// With a binding there is always a report, even on a dry run or after a failed write; those two
// leave `kept` false.
SessionStoreWrite write_session_store(const std::optional<SessionBinding>& binding,
                                      const RunResult* ran, bool dry_run, SessionOrigin ran_on) {
  SessionStoreWrite out;
  if (!binding) return out;
  const std::string identity = ran ? ran->harness_id : binding->identity;
  const bool has_token = ran && ran->session_id;
  bool kept = false;
  if (!dry_run) {
    if (has_token) {
      if (identity != binding->identity) {
        warn_to_stderr(fmt::format(
            "bridlewick: warning: session `{0}` was bound to `{1}`, but `{2}` ran this turn, so "
            "the handle now continues on `{2}` (a native session token is not portable between "
            "identities)",
            binding->name, binding->identity, identity));
      }
      // A record belonging to another identity is passed as none, so one harness's stored state is
      // not handed over as another's.
      const std::optional<SessionRecord> stored =
          binding->record && binding->record->harness == identity ? binding->record : std::nullopt;
      // The turn ran, but the next one would not continue it: that is the run's failure.
      if (auto written =
              write_session_record(SessionFiles{binding->slug, binding->session_file},
                                   binding->project, identity, binding->name, *ran->session_id,
                                   stored, session_totals_after(*ran), ran_on);
          !written) {
        out.not_kept =
            "bridlewick: " +
            fmt_driver_error(DriverError{de::SessionNotKept{
                binding->name, base::path_text(binding->session_file), written.error()}});
      } else {
        kept = true;
      }
    } else if (ran == nullptr || ran->attempts != 0) {
      // A turn stopped before its tool started had no tool to expose one.
      warn_to_stderr(fmt::format(
          "bridlewick: warning: harness `{}` exposed no session id, so `--session {}` cannot be "
          "continued (nothing was stored)",
          identity, binding->name));
    }
  }
  SessionReport report;
  report.name = binding->slug;
  // Without a new token the report shows the one the binding already held, if any.
  report.token = has_token ? ran->session_id : binding->token;
  std::error_code ec;
  // Resolved after the write, because canonical() fails on a file that does not exist. A dry run
  // of a new session therefore reports the path as bound.
  const fs::path canonical = fs::canonical(binding->session_file, ec);
  report.store_file = base::path_text(ec ? binding->session_file : canonical);
  // Continued needs both an earlier session and the same identity: a session bound to `a` but run
  // by `b` is reported as created.
  report.phase =
      identity == binding->identity && binding->continuing ? kSessionContinued : kSessionCreated;
  report.kept = kept;
  out.report = std::move(report);
  return out;
}

// Stops at the first failed write; files written before it stay in place.
DriverResult<void> write_output_files(const fs::path& output_dir,
                                      std::span<const RunResult> results) {
  if (auto made = base::create_dirs(output_dir); !made) {
    return std::unexpected(de::OutputWrite{base::path_text(output_dir), made.error()});
  }
  // Counted in a full pass first, so that the first of several equal names gets a numbered file
  // too.
  std::map<std::string, std::size_t> counts;
  for (const RunResult& r : results) ++counts[r.harness];
  for (std::size_t i = 0; i < results.size(); ++i) {
    const RunResult& r = results[i];
    // The number is the position in `results`, not a count per harness: a, b, a gives the stems
    // a-0, b and a-2.
    const std::string stem = counts[r.harness] > 1 ? fmt::format("{}-{}", r.harness, i) : r.harness;
    // Pointers keep the captured output, which may be large, from being copied into the list.
    for (const auto& [suffix, bytes] :
         {std::pair<const char*, const std::string*>{"stdout", &r.stdout_text},
          std::pair<const char*, const std::string*>{"stderr", &r.stderr_text}}) {
      const fs::path file = output_dir / (stem + "." + suffix);
      if (auto written = base::write_file_atomic(file, *bytes); !written) {
        return std::unexpected(de::OutputWrite{base::path_text(file), written.error()});
      }
    }
  }
  return {};
}

}  // namespace bridlewick

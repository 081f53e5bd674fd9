// The `persona` verb: scaffolds a new persona file from the commented template, or checks
// persona files as a run would read them.
#include "app/verbs/persona.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/persona/persona.hpp"
#include "app/resolve/ref_cache.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {

using base::cmdline::command;
using base::cmdline::CommandSpec;
using base::cmdline::Matches;
using base::cmdline::positional;

CommandSpec define_persona(CommandSpec spec) {
  // The subcommand names and the argument names `name` and `path` are the keys read_persona_args
  // looks up, so a change here must be made there too.
  return std::move(spec)
      .requires_subcommand()
      .subcommand(command("new", "Scaffold a new persona")
                      .arg(positional("name", "NAME", "The persona's name").is_required()))
      .subcommand(command("validate", "Check a persona file, or every *.yaml file of a folder")
                      .arg(positional("path", "PATH", "The persona file's or folder's path")
                               .is_required()
                               .path()));
}

ReadResult<PersonaArgs> read_persona_args(const Matches& matches) {
  const Matches* form = matches.subcommand.get();
  // The reader tests for a subcommand itself, although define_persona already requires one, so
  // matches without one end in an error and not in a null dereference.
  if (form == nullptr) return std::unexpected("a subcommand is required but one was not provided");
  if (form->name == "new") {
    auto name = BASE_TRY(read_required_text(*form, "name"));
    return PersonaArgs{PersonaNew{std::move(name)}};
  }
  if (form->name == "validate") {
    auto path = BASE_TRY(read_required_path(*form, "path"));
    return PersonaArgs{PersonaValidate{std::move(path)}};
  }
  return std::unexpected(unrecognized_subcommand(form->name));
}

// A const at namespace scope would be local to its source file; the extern declaration in the
// header is what lets others link to it. persona_new writes these bytes unchanged, so `role-name`
// stays in the new file whatever name was given, and the indentation is part of the YAML.
const std::string_view PERSONA_TEMPLATE =
    "# Persona template. `tessaloom persona new <name>` copies this to <name>.yaml.\n"
    "#\n"
    "# Fill in what makes this role different and delete the rest: everything a\n"
    "# persona may say, which keys are refused, and how each one merges over the\n"
    "# member's `base_config` is in `docs/persona-format.md`.\n"
    "\n"
    "name: role-name\n"
    "system_prompt: |\n"
    "  What this worker specializes in and how it should approach its task. Be\n"
    "  specific about the role; the shared quality bar belongs in the base config.\n"
    "\n"
    "user:\n"
    "  persona: |\n"
    "    The supervisor's stance for reviewing this role's work — what to push on, and\n"
    "    what \"not done yet\" looks like for this kind of task.\n"
    "  # done_when: \"a bar this role adds to the base's; both are enforced\"\n"
    "  # done_when_replaces_base: true   # only when the base's bar must NOT apply here\n"
    "  # max_turns: 12\n";

namespace {

std::string shown(const std::filesystem::path& path) {
  return base::path_text(path);
}

// An inode number is unique only within its file system, so the device is needed beside it. The
// ordering is what std::set requires.
struct FileId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// The match is on the text after the last dot and respects case: `a.b.yaml` passes, `a.yml` and
// `a.YAML` do not, and `.yaml` is refused because its only dot is at position 0.
bool has_yaml_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "yaml";
}

// Every persona file under `root`, unordered. Each directory is read once, however many
// symbolic links lead to it, so a link back up the tree ends the walk instead of looping.
AppResult<std::vector<std::filesystem::path>> collect_persona_files(
    const std::filesystem::path& root, const struct stat& root_status) {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> pending{root};
  // The root is entered from the status the caller already took, so a link inside the tree that
  // leads back to it is not read a second time.
  std::set<FileId> visited{{root_status.st_dev, root_status.st_ino}};
  while (!pending.empty()) {
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    base::UniqueDir listing(::opendir(dir.c_str()));
    // One directory that cannot be opened fails the whole walk; no partial list is returned.
    if (!listing) return std::unexpected(persona_read_error(dir, base::os_error_text(errno)));
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared before each call because the stat below may have left a value in it.
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) {
          return std::unexpected(config_error(fmt::format("cannot read an entry of {}: {}",
                                                          shown(dir), base::os_error_text(errno))));
        }
        break;
      }
      // The view points into the entry, which the next readdir may overwrite, so the name is
      // copied when the path is built.
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // A leading underscore leaves out files and whole directories alike, so nothing under
      // `_drafts` is collected. A name that is not valid UTF-8 is not skipped by this rule.
      if (base::is_valid_utf8(name) && name.starts_with('_')) continue;
      std::filesystem::path path = dir / std::string(name);
      struct stat st {};
      // stat follows symbolic links, so a linked directory is walked too. When it fails, as for a
      // dangling link, the entry still goes on to the extension test: a dangling `x.yaml` is
      // listed and then reported by persona_validate as unreadable, not passed over in silence.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // insert reports true only for a directory not seen before. The continue keeps a directory
        // named `x.yaml` out of the file list.
        if (visited.insert({st.st_dev, st.st_ino}).second) pending.push_back(std::move(path));
        continue;
      }
      if (has_yaml_extension(name)) files.push_back(std::move(path));
    }
  }
  return files;
}

}  // namespace

AppResult<std::uint32_t> persona_new(const PersonaNew& args, std::ostream& out) {
  if (!is_valid_persona_name(args.name)) {
    return std::unexpected(config_error(invalid_persona_name_message(args.name)));
  }
  const std::filesystem::path path(args.name + ".yaml");
  struct stat st {};
  // This stat follows links, so a dangling link looks absent here; the O_EXCL open below is what
  // refuses it.
  if (::stat(path.c_str(), &st) == 0) {
    return std::unexpected(config_error(fmt::format("{} already exists", shown(path))));
  }
  // The parent is empty for a plain name, and there is then nothing to create. The error_code form
  // reports failure without throwing and accepts a directory that already exists.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(config_error(
          fmt::format("cannot create {}: {}", shown(parent), base::os_error_text(ec.value()))));
    }
  }
  // Never over a file or a dangling link that appeared since the check above.
  const int raw = base::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (raw < 0) {
    // errno is saved before any other call can change it. EEXIST gets the same words as the
    // earlier check, so the user sees one message whichever of the two catches the file.
    const int err = errno;
    if (err == EEXIST) {
      return std::unexpected(config_error(fmt::format("{} already exists", shown(path))));
    }
    return std::unexpected(
        config_error(fmt::format("cannot write {}: {}", shown(path), base::os_error_text(err))));
  }
  base::UniqueFd fd(raw);
  auto written = base::write_all(fd.get(), PERSONA_TEMPLATE);
  if (written) {
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write. It is checked only after a successful write, which keeps the first error as the one
    // reported.
    if (const int err = fd.close(); err != 0)
      written = std::unexpected(base::FsError::from_errno(err));
  }
  if (!written) {
    return std::unexpected(
        config_error(fmt::format("cannot write {}: {}", shown(path), written.error().text)));
  }
  out << fmt::format(
      "Created {} — fill in system_prompt and user.persona, then run `tessaloom persona validate "
      "{}`.\n",
      shown(path), shown(path));
  out.flush();
  return 0;
}

AppResult<std::uint32_t> persona_validate(const PersonaValidate& args, std::ostream& out,
                                          std::ostream& err) {
  const std::filesystem::path& root = args.path;
  std::vector<std::filesystem::path> files;
  struct stat st {};
  // The NUL check must come first: c_str() would end at an embedded NUL, and stat would then look
  // at a different, shorter path.
  const bool found =
      base::check_path_has_no_nul(root).has_value() && ::stat(root.c_str(), &st) == 0;
  // A file named directly is checked whatever its extension or leading underscore; those filters
  // belong to the directory walk. Anything that is neither a regular file nor a directory falls to
  // the last branch, like a missing path.
  if (found && S_ISREG(st.st_mode)) {
    files.push_back(root);
  } else if (found && S_ISDIR(st.st_mode)) {
    auto collected = BASE_TRY(collect_persona_files(root, st));
    files = std::move(collected);
  } else {
    return std::unexpected(config_error(fmt::format("no persona at {}", shown(root))));
  }
  if (files.empty()) {
    return std::unexpected(config_error(fmt::format("no personas under {}", shown(root))));
  }
  // The walk's order depends on readdir and on its stack, so sorting makes the reports come out in
  // the same order each time.
  std::sort(files.begin(), files.end());

  std::size_t invalid = 0;
  for (const auto& file : files) {
    // Bounded like every other document the program reads, so a link to a device ends cleanly.
    auto text = base::read_file_limited(file, kRefCeilingBytes);
    if (text && !base::is_valid_utf8(*text))
      text = std::unexpected(base::FsError::own(base::kNotUtf8Text));
    // A file that cannot be read, or is not UTF-8, ends the command at once and leaves later files
    // unchecked. A persona that fails its check is only counted, and the loop goes on.
    if (!text) return std::unexpected(persona_read_error(file, text.error().text));
    if (auto checked = check_persona(*text, shown(file)); !checked) {
      // The newline is added after visible_controls has run, so it stays a real line end.
      err << base::visible_controls(fmt_app_error(checked.error())) << '\n';
      err.flush();
      ++invalid;
    }
  }
  // With three files of which one is invalid, `err` has one report, the result is the error `1
  // persona(s) invalid`, and no OK line is written.
  if (invalid > 0) {
    return std::unexpected(config_error(fmt::format("{} persona(s) invalid", invalid)));
  }
  // One line answers for the whole path as given, not one for each file.
  out << fmt::format("{}: OK\n", shown(root));
  out.flush();
  return 0;
}

AppResult<std::uint32_t> run_persona(const PersonaArgs& args, std::ostream& out,
                                     std::ostream& err) {
  // The else branch takes every alternative other than PersonaNew, so a form added to
  // PersonaCommand needs its own branch here.
  return std::visit(
      [&](const auto& command) -> AppResult<std::uint32_t> {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, PersonaNew>) {
          return persona_new(command, out);
        } else {
          return persona_validate(command, out, err);
        }
      },
      args.command);
}

VerbResult persona_verb(const PersonaArgs& args, const VerbContext& context) {
  return run_persona(args, context.out, context.err);
}

}  // namespace tessaloom

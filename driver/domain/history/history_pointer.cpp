// Pointer-file lines: where the history of a started job will go, built and checked.
#include "driver/domain/history/history_pointer.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/names/history_labels.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {
namespace {

// Empty parts, such as the one a trailing slash leaves, and "." are dropped, so "/a/./b/" and
// "/a/b" both give "/", "a", "b". A ".." is kept as it stands: the comparison is by text and never
// asks the file system.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

bool is_absolute_text(const std::string& text) {
  return !text.empty() && text.front() == '/';
}

}  // namespace

// The text is escaped as a JSON string, so quotes and line breaks inside it cannot blur where the
// message ends.
std::string HistoryPointerError::debug() const {
  std::string quoted;
  base::append_json_string(quoted, text);
  return "HistoryPointerError(" + quoted + ")";
}

// Nothing is opened or created here; the project directory and session names are derived from the
// path text alone. The first rule broken decides the message. On success the store and file paths
// are returned as given, not in normalized form.
std::expected<LocatedSession, std::string> locate_history_session(
    const std::filesystem::path& store, const std::filesystem::path& session_file,
    const std::string& name, const std::string& project, const HistoryLabels& labels) {
  const std::string store_text = store.native();
  const std::string file_text = session_file.native();
  if (!is_absolute_text(store_text) || !is_absolute_text(file_text)) {
    return std::unexpected("the store and the session file must be absolute");
  }
  if (!is_absolute_text(project)) return std::unexpected("the project directory must be absolute");
  if (name.empty()) return std::unexpected("the session name is empty");

  const std::string file_name = session_file.filename().native();
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return std::unexpected("the session file has no stem");
  }
  const auto dot = file_name.rfind('.');
  // A leading dot starts a name, not an extension: ".jsonl" is all stem and is refused below as no
  // session log. Only the last dot counts, so "a.b.jsonl" has the stem "a.b".
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? file_name.substr(0, dot) : file_name;
  if (stem.empty() || !base::is_valid_utf8(stem)) {
    return std::unexpected("the session file has no stem");
  }
  if (!has_extension || file_name.substr(dot + 1) != "jsonl") {
    return std::unexpected("the session file is not a session log");
  }
  const auto file_parts = components(session_file);
  if (file_parts.size() < 2) return std::unexpected("the session file has no project directory");
  // For the store "/s" and the file "/s/p/x.jsonl" the parts are "/", "s", "p", "x.jsonl": the
  // project directory is "p" and what precedes it must equal the store's parts. A file directly
  // under the root gives "/" here and is refused next.
  const std::string& project_dir = file_parts[file_parts.size() - 2];
  if (project_dir == "/" || project_dir == ".." || !base::is_valid_utf8(project_dir)) {
    return std::unexpected("the session file's project directory has no name");
  }
  const std::vector<std::string> parent_parts(file_parts.begin(), file_parts.end() - 2);
  if (parent_parts != components(store)) {
    return std::unexpected("the session file is not one project directory below the store");
  }
  // The members are filled by position and are nearly all strings, so a changed order would still
  // compile and put values under the wrong names.
  return LocatedSession{store_text, project_dir, stem, file_text, name, project, labels};
}

std::expected<HistoryPointer, HistoryPointerError> build_history_pointer(
    const LocatedSession& located, const std::string& history_id, const std::string& identity,
    const std::string& started) {
  HistoryPointer pointer;
  pointer.schema_version = "1.0";
  pointer.history_id = history_id;
  pointer.history_dir = located.history_dir;
  pointer.history_project = located.history_project;
  pointer.history_session = located.history_session;
  pointer.history_file = located.history_file;
  pointer.name = located.name;
  pointer.project = located.project;
  // Harness and variant are both split from the one identity, so the three fields agree from the
  // start.
  pointer.harness = identity_base(identity);
  pointer.variant = split_identity_variant(identity);
  pointer.harness_id = identity;
  pointer.started = started;
  pointer.labels = located.labels;
  // A new pointer goes through the same check as one built elsewhere, so both meet the same rules.
  return check_history_pointer(std::move(pointer));
}

std::expected<HistoryPointer, HistoryPointerError> check_history_pointer(HistoryPointer pointer) {
  const auto fail = [](std::string text) {
    return std::unexpected(HistoryPointerError{std::move(text)});
  };
  const std::string& version = pointer.schema_version;
  // The minor part may have several digits, unlike that of a history line: "1.12" passes. "1"
  // fails here for its missing dot; "1." and "2.0" fail below.
  const auto dot = version.find('.');
  if (dot == std::string::npos) return fail(fmt::format("schema_version `{}`", version));
  const std::string minor = version.substr(dot + 1);
  const bool digits_only =
      !minor.empty() && minor.find_first_not_of("0123456789") == std::string::npos;
  if (version.substr(0, dot) != "1" || !digits_only) {
    return fail(fmt::format("schema_version `{}` is not a 1.x pointer", version));
  }

  // The identity is split again and compared with the stored parts, because the three fields could
  // otherwise contradict each other.
  if (identity_base(pointer.harness_id) != pointer.harness ||
      split_identity_variant(pointer.harness_id) != pointer.variant) {
    return fail(fmt::format("harness `{}` / variant `{}` do not spell harness_id `{}`",
                            pointer.harness, pointer.variant.value_or(""), pointer.harness_id));
  }

  // The location is worked out afresh from the stored paths, which applies all the path rules
  // again. The stored project and session names must then equal the derived ones, so a pointer
  // cannot name one session and point at the file of another.
  auto located = locate_history_session(pointer.history_dir, pointer.history_file, pointer.name,
                                        pointer.project, pointer.labels);
  if (!located) return fail(located.error());
  if (located->history_project != pointer.history_project ||
      located->history_session != pointer.history_session) {
    return fail(fmt::format("history_project `{}` / history_session `{}` do not name `{}`",
                            pointer.history_project, pointer.history_session,
                            pointer.history_file));
  }
  return pointer;
}

std::string serialize_history_pointer(const HistoryPointer& p) {
  std::string out;
  base::CompactObject o(out);
  o.text("schema_version", p.schema_version);
  o.text("history_id", p.history_id);
  o.text("history_dir", p.history_dir);
  o.text("history_project", p.history_project);
  o.text("history_session", p.history_session);
  o.text("history_file", p.history_file);
  o.text("name", p.name);
  o.text("project", p.project);
  o.text("harness", p.harness);
  // An absent variant and empty labels leave no key at all; the other keys are always written,
  // even when their text is empty.
  o.text_if("variant", p.variant);
  o.text("harness_id", p.harness_id);
  o.text("started", p.started);
  if (!p.labels.empty()) write_history_labels(o, "labels", p.labels);
  o.close();
  return out;
}

}  // namespace bridlewick

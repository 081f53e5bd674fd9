/*
 * Gives each job a history id and tries to record a pointer line for it. The write locates the
 * session, builds a pointer stamped with the current time and appends it, passing any failure back
 * as an error. The first error becomes a warning and sets the shared pointer_warned flag, which
 * makes later calls skip the write.
 */
#include "driver/io/history/history_pointer_append.hpp"

#include <fmt/format.h>

#include "driver/domain/history/history_pointer.hpp"
#include "driver/domain/names/wall_clock.hpp"
#include "base/ids/uuid.hpp"
#include "driver/io/history/history_files.hpp"
#include "base/time/rfc3339.hpp"

namespace bridlewick {
namespace {

// The caller must have checked that pointer_file is set, as it is dereferenced here.
base::FsResult<void> write_pointer(const RunHistory& history, const std::string& history_id,
                                   const std::string& identity) {
  auto located = locate_history_session(history.store_dir, history.session_file, history.name,
                                        history.project, history.labels);
  if (!located) return std::unexpected(base::FsError::own(located.error()));
  auto pointer = build_history_pointer(*located, history_id, identity,
                                       base::format_rfc3339_secs(wall_clock_seconds()));
  if (!pointer) return std::unexpected(base::FsError::own(pointer.error().display()));
  return append_private_line(*history.pointer_file, serialize_history_pointer(*pointer));
}

}  // namespace

std::string append_history_pointer(const RunHistory& history, const std::string& identity) {
  std::string history_id = base::uuid_v7();
  if (!history.pointer_file || history.pointer_warned.load()) return history_id;
  auto written = write_pointer(history, history_id, identity);
  // Jobs failing together may all pass the check above, but exchange returns false to just one of
  // them, which warns.
  if (!written && !history.pointer_warned.exchange(true)) {
    history.warn(fmt::format(
        "bridlewick: warning: could not append to history pointer file `{}`: {}; skipping "
        "pointer lines for this run",
        base::path_text(*history.pointer_file), written.error().text));
  }
  return history_id;
}

}  // namespace bridlewick

#include "app/verbs/interrupt_member.hpp"

#include <variant>

#include "app/run/control_record.hpp"
#include "app/run/record_store.hpp"
#include "app/verbs/interrupt_request.hpp"

namespace tessaloom {

AppResult<InterruptOutcome> interrupt_member(const std::filesystem::path& runs_dir,
                                             const RunId& run_id, std::string_view member,
                                             const std::optional<std::string>& input,
                                             std::string_view program) {
  auto record = load_run_record(runs_dir, run_id.str());
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto known = check_record_member(*record, member); !known) {
    return std::unexpected(std::move(known.error()));
  }
  // The directory the record was read from: the store refuses a record whose run id differs
  // from its directory's name, so the record's id names that same directory.
  const std::filesystem::path member_dir =
      runs_dir / record->run_id.str() / "members" / std::string(member);
  auto control = read_turn_control(member_dir);
  if (!control) return interrupt_outcome::NotDelivered{std::move(control.error())};
  if (const auto* unavailable = std::get_if<turn::Unavailable>(&control->turn)) {
    return interrupt_outcome::NotDelivered{unavailable->reason};
  }
  if (record->exit_code || record->members.contains(std::string(member))) {
    return interrupt_outcome::NotDelivered{"the member has already settled, so its turn is over"};
  }
  return request_interrupt(program, std::get<turn::Open>(control->turn).address, input);
}

}  // namespace tessaloom

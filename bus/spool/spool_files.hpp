#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "bus/spool/offer.hpp"
#include "bus/spool/spool_error.hpp"

namespace quillmere {

// The files of a spool directory, and the operations on them that any thread may run: listing
// offers, answering one, closing. Every file the receiver writes is written whole to its name
// with ".staging" appended and renamed into place, so a reader never sees a part of it.

inline constexpr std::string_view kOfferSuffix = ".offer.json";
inline constexpr std::string_view kTakenSuffix = ".taken.json";
inline constexpr std::string_view kAnswerSuffix = ".answer.json";
inline constexpr std::string_view kSpoolFile = "spool.json";
inline constexpr std::string_view kReceiverLockFile = "receiver.lock";
inline constexpr std::string_view kClosedFile = "closed.json";
inline constexpr std::string_view kStagingSuffix = ".staging";

// `<id><suffix>` inside the spool directory.
std::filesystem::path spool_file(const std::filesystem::path& dir, std::string_view id,
                                 std::string_view suffix);

// Writes a compact JSON document by staging and rename. Failures: Io "write" with the staging
// path, Io "rename onto" with the final path.
SpoolResult<void> write_spool_document(const std::filesystem::path& path,
                                       const base::Json& document);

// Claims an offer by renaming it onto its taken name; whether this call claimed it. An offer
// withdrawn or claimed by another first is not claimed, and neither is one whose answer's name
// the file system could not hold: taken, it could never be answered and its offerer would wait
// for ever, while left as offered its offerer's own wait ends it (nothing took the message).
bool claim_offer(const std::filesystem::path& dir, std::string_view id);

// The ids of the pending offers (entries whose UTF-8 names end in ".offer.json"), in ascending
// byte order. A directory that cannot be read has none; names that are not UTF-8 are passed over.
std::vector<std::string> list_pending_offers(const std::filesystem::path& dir);

// Writes `<id>.answer.json` ({"schema_version":1,"answer":...}), then removes what was taken
// (a directory offered in place of a file with everything in it). When there is no taken entry,
// nothing is written and nothing fails. An answer that could not be written leaves the taken
// entry where it is, so its offerer learns the message was abandoned once the receiver is gone
// instead of waiting for ever; that failure, or one to remove what was taken, is returned.
SpoolResult<void> answer_offer(const std::filesystem::path& dir, std::string_view id,
                               const Answer& answer);

// Leaves `closed.json` ({"schema_version":1,"reason":...}, then "detail" when `detail` is not
// null: whatever structured account of the close the host keeps beside its sentence), then claims
// every pending offer and answers it closed with the reason. An offer it cannot claim (see
// claim_offer) is left as it is. Returns the failures met on the way, in order; empty when
// everything was written.
std::vector<SpoolError> close_spool(const std::filesystem::path& dir, std::string_view reason,
                                    const base::Json& detail = nullptr);

// Removes a file; a file that is not there is no error. Other failures: Io "remove".
SpoolResult<void> remove_file_if_present(const std::filesystem::path& path);

}  // namespace quillmere

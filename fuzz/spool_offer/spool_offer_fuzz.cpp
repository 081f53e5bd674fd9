// libFuzzer target for the spool's readers of what an offerer writes: the offered document and
// a document kind's text. An offer that reads, written again, reads to the same kind and message,
// and its message can go into an answer unchanged; a kind that reads prints as a text that reads
// to it again. Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "bus/spool/document_kind.hpp"
#include "bus/spool/offer.hpp"

namespace {

using namespace quillmere;
using base::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_kind(std::string_view text) {
  auto kind = parse_document_kind(text);
  if (!kind) {
    check(!kind.error().empty());
    return;
  }
  check(kind->version != 0 && !kind->namespace_.empty() && !kind->name.empty());
  check(parse_document_kind(document_kind_text(*kind)) == kind);
}

void check_offer(std::string_view text) {
  auto offer = read_offer(text);
  if (!offer) {
    check(!offer.error().empty());
    return;
  }
  check(offer->schema_version == kSpoolSchemaVersion);
  const Json written = Json::object({{"schema_version", kSpoolSchemaVersion},
                                     {"schema", document_kind_text(offer->schema)},
                                     {"message", offer->message}});
  auto again = read_offer(base::to_compact_json(written));
  check(again.has_value() && again->schema == offer->schema && again->message == offer->message);

  check(unserializable_reason(offer->message).empty());
  auto answer =
      base::parse_json(base::to_compact_json(answer_to_json(Answer::disposition(offer->message))));
  check(answer.has_value() && *answer == Json::object({{"disposition", offer->message}}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_offer(text);
  check_kind(text);
  return 0;
}

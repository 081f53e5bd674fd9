// copilot's notices about its calls to the model, read in the forms it sends them under ACP.
#include "driver/domain/control/acp_notice.hpp"

#include <re2/re2.h>

#include "base/text/unicode_words.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/failure_classification.hpp"

namespace bridlewick {
namespace {

// Each form matches a whole chunk; a chunk that only begins like one is the agent's.
const RE2& retry_form() {
  static const RE2 form(R"(Info: [^\n]*[Rr]etrying\.\.\.)");
  return form;
}

// The service's refusal of a request: its words, the status in brackets, then only lines of
// advice, each indented as copilot indents them. A chunk that goes on in lines of its own is the
// agent's answer that happens to open with such a line, and reading it as a refusal would throw
// the answer away.
const RE2& status_form() {
  static const RE2 form(R"(Error: ([^\n]*?) *\(HTTP ([0-9]{3})\)\.?(?:\n[ \t]+[^\n]*)*)");
  return form;
}

// Retries spent: the status and the words of the last error.
const RE2& retries_form() {
  static const RE2 form(
      R"(Error: Failed to get response from the AI model; retried [0-9]+ times?[^\n]* Last error: ([0-9]{3})(?: ([^\n]*))?)");
  return form;
}

std::string sentence_after(std::string_view chunk, std::string_view prefix) {
  return std::string(base::trim_white_space(chunk.substr(prefix.size())));
}

// The words of a refusal without the address copilot names ("... with provider at
// http://127.0.0.1:40401"), whose port is no status.
std::string without_addresses(std::string words) {
  static const RE2 address(R"(https?://\S+)");
  RE2::GlobalReplace(&words, address, "");
  return std::string(base::trim_white_space(words));
}

}  // namespace

std::optional<AcpNotice> read_acp_notice(std::string_view chunk) {
  const std::string_view text = base::trim_white_space(chunk);
  const re2::StringPiece piece(text.data(), text.size());
  if (RE2::FullMatch(piece, retry_form())) {
    return AcpNotice{AcpNotice::Kind::Retry, sentence_after(text, "Info: "), std::nullopt, {}};
  }
  int status = 0;
  std::string said;
  if (RE2::FullMatch(piece, status_form(), &said, &status) ||
      RE2::FullMatch(piece, retries_form(), &status, &said)) {
    return AcpNotice{AcpNotice::Kind::Failure, sentence_after(text, "Error: "), status,
                     without_addresses(std::move(said))};
  }
  return std::nullopt;
}

std::optional<FailureKind> acp_notice_failure_kind(const AcpNotice& notice) {
  if (notice.kind != AcpNotice::Kind::Failure) return std::nullopt;
  // Only the service's words are read for a cause: the figures of copilot's retries ("retried 5
  // times (total retry wait time: 4.29 seconds) (Request-ID req_401)") name no status.
  const std::optional<FailureKind> named = classify_failure_keywords(notice.service_words);
  switch (notice.http_status.value_or(0)) {
    case 401:
    case 403:
      return FailureKind::Auth;
    case 429:
      return named == FailureKind::Quota ? FailureKind::Quota : FailureKind::RateLimit;
    case 529:
      return FailureKind::ServerOverloaded;
    default:
      break;
  }
  if (base::lower_case_for_matching(notice.service_words).find("overloaded") != std::string::npos) {
    return FailureKind::ServerOverloaded;
  }
  return named;
}

}  // namespace bridlewick

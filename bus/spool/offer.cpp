// Strict reading of offered documents and the JSON form of answers. An offer comes from another
// process, so it is read in two passes: the whole text first (so a broken text gets the JSON
// reader's own message with line and column), then its top-level members in the order they
// stand, repeats included, so that the first offending key is the one named.
#include "bus/spool/offer.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/json/json_reader.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/utf8.hpp"
#include "base/json/json.hpp"

namespace quillmere {

namespace {

constexpr std::array<std::string_view, 3> kOfferKeys = {"schema_version", "schema", "message"};

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && base::is_json_white_space(text[pos])) ++pos;
  return pos;
}

// The members of the object that `text` holds, in document order, repeats kept. The text has
// already been read as an object, so every step here succeeds.
std::vector<std::pair<std::string, base::Json>> object_members(std::string_view text) {
  std::vector<std::pair<std::string, base::Json>> members;
  std::size_t pos = skip_white_space(text, 0) + 1;  // past '{'
  pos = skip_white_space(text, pos);
  if (pos < text.size() && text[pos] == '}') return members;
  while (pos < text.size()) {
    auto key = base::parse_json_value_at(text, pos);
    if (!key || !key->value.is_string()) break;
    pos = skip_white_space(text, key->end) + 1;  // past ':'
    auto value = base::parse_json_value_at(text, pos);
    if (!value) break;
    members.emplace_back(key->value.get<std::string>(), std::move(value->value));
    pos = skip_white_space(text, value->end);
    if (pos >= text.size() || text[pos] != ',') break;
    ++pos;
  }
  return members;
}

std::string version_gate_reason(const base::Json& document) {
  std::string declared = "none";
  if (document.is_object()) {
    const auto it = document.find("schema_version");
    if (it != document.end() && it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() == kSpoolSchemaVersion) return {};
      declared = std::to_string(it->get<std::uint64_t>());
    }
  }
  return fmt::format("it declares schema_version {}, and this build reads {}", declared,
                     kSpoolSchemaVersion);
}

std::string schema_id_reason(std::string_view text, std::string_view reason) {
  return fmt::format(
      "{} is not a schema id: {}; a schema id is <namespace>.<name>@<version>, e.g. "
      "billing.invoice@1",
      text, reason);
}

}  // namespace

std::expected<Offer, std::string> read_offer(std::string_view bytes) {
  auto document = base::parse_json(bytes);
  if (!document) return std::unexpected(document.error().render());
  if (auto reason = version_gate_reason(*document); !reason.empty()) {
    return std::unexpected(std::move(reason));
  }

  Offer offer;
  std::array<bool, kOfferKeys.size()> seen{};
  for (auto& [key, value] : object_members(bytes)) {
    std::size_t index = 0;
    while (index < kOfferKeys.size() && kOfferKeys[index] != key) ++index;
    if (index == kOfferKeys.size()) {
      return std::unexpected(base::unknown_field_message(key, kOfferKeys));
    }
    if (seen[index]) return std::unexpected(base::duplicate_field_message(key));
    seen[index] = true;
    // `schema_version` passed the gate; a repeat of it is refused as a repeat.
    if (key == "schema") {
      if (!value.is_string()) return std::unexpected(base::invalid_type_message(value, "a string"));
      const auto& text = value.get_ref<const std::string&>();
      auto kind = parse_document_kind(text);
      if (!kind) return std::unexpected(schema_id_reason(text, kind.error()));
      offer.schema = std::move(*kind);
    } else if (key == "message") {
      offer.message = std::move(value);
    }
  }
  for (std::size_t index = 1; index < kOfferKeys.size(); ++index) {
    if (!seen[index]) return std::unexpected(base::missing_field_message(kOfferKeys[index]));
  }
  return offer;
}

base::Json answer_to_json(const Answer& answer) {
  base::Json out = base::Json::object();
  if (const auto* d = std::get_if<Answer::Disposition>(&answer.outcome)) {
    out["disposition"] = d->value;
  } else if (const auto* c = std::get_if<Answer::Closed>(&answer.outcome)) {
    out["closed"] = base::Json::object({{"reason", c->reason}});
  } else {
    out["refused"] =
        base::Json::object({{"reason", std::get<Answer::Refused>(answer.outcome).reason}});
  }
  return out;
}

std::string unserializable_reason(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::string:
      if (!base::is_valid_utf8(value.get_ref<const std::string&>())) {
        return "a string is not valid UTF-8";
      }
      return {};
    case base::Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) return "a number is not finite";
      return {};
    case base::Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!base::is_valid_utf8(it.key())) return "a key is not valid UTF-8";
        if (auto reason = unserializable_reason(it.value()); !reason.empty()) return reason;
      }
      return {};
    case base::Json::value_t::array:
      for (const auto& element : value) {
        if (auto reason = unserializable_reason(element); !reason.empty()) return reason;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace quillmere

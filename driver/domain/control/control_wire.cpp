// The control protocol's request reader and reply writer. The request reader walks the JSON
// object member by member so that a refused field is placed where it stands in the line.
#include "driver/domain/control/control_wire.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/ascii.hpp"
#include "base/text/text_position.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {

namespace {

using base::Json;

// A field's fault and the byte at which the reader noticed it.
struct FieldError {
  std::string message;
  // A byte offset into the trimmed request text, which malformed() turns into a line and column.
  std::size_t at = 0;
};

// Takes an unsigned integer that fits in 32 bits. A negative number or one such as 4294967296 has
// the right type but a bad value; a string or a fraction has the wrong type. Whether the version
// is one this program speaks is left to the callers.
std::expected<std::uint32_t, std::string> read_version(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::unexpected(base::invalid_value_message(value, "u32"));
  }
  if (value.is_number_integer()) {
    return std::unexpected(base::invalid_value_message(value, "u32"));
  }
  return std::unexpected(base::invalid_type_message(value, "u32"));
}

// The verb is the word "interrupt", or an object whose one key is "interrupt" with null.
std::expected<void, std::string> deserialize_control_verb(const Json& value) {
  auto unknown = [](const std::string& word) {
    return std::unexpected(base::unknown_variant_message(word, kControlVerbWords));
  };
  if (value.is_string()) {
    if (value.get<std::string>() == kInterruptVerb) return {};
    return unknown(value.get<std::string>());
  }
  // The object form is {"interrupt":null}. An object with no key or with several falls through to
  // the type error at the end, since no single word in it could be named as the unknown verb.
  if (value.is_object() && value.size() == 1) {
    const auto entry = value.begin();
    const std::string& key = entry.key();
    const Json& inner = entry.value();
    if (key != kInterruptVerb) return unknown(key);
    if (inner.is_null()) return {};
    return std::unexpected(base::invalid_type_message(inner, "unit variant"));
  }
  return std::unexpected(base::invalid_type_message(value, "enum ControlVerb"));
}

// Null is no input; a string must carry text a harness can take as a message.
std::expected<std::optional<std::string>, std::string> check_interrupt_input(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) {
    return std::unexpected(base::invalid_type_message(value, "a string"));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (base::is_blank(text)) {
    return std::unexpected(std::string(
        "the interrupt's `input` is blank, so it redirects the turn at nothing (send the "
        "interrupt without `--input` to just stop it)"));
  }
  // The limit counts characters, not bytes, so text in a script that takes several bytes per
  // character gets the same allowance as ASCII.
  const std::size_t chars = base::utf8_char_count(text);
  if (chars > kMaxInterruptInputChars) {
    return std::unexpected(
        fmt::format("the interrupt's `input` is {} characters, past the {} a redirection may carry",
                    chars, kMaxInterruptInputChars));
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = base::decode_utf8_at(text, pos);
    const char32_t c = step.code_point;
    // Tab, line feed and carriage return pass because they occur in ordinary text. DEL and the
    // range up to U+009F are refused along with the rest below U+0020.
    const bool control =
        (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7f && c <= 0x9f);
    if (control) {
      return std::unexpected(fmt::format(
          "the interrupt's `input` carries the control character U+{:04X}, which is not message "
          "text",
          static_cast<std::uint32_t>(c)));
    }
    // A decoding step of length zero still moves on by one byte, or the loop would not end.
    pos += step.length == 0 ? 1 : step.length;
  }
  return std::optional<std::string>(text);
}

// Returns the text's size when nothing but white space is left, so a caller that indexes the
// result must know that more text follows.
std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && base::is_json_white_space(text[pos])) ++pos;
  return pos;
}

// The whole text is valid JSON already; this walk only places the field faults.
std::expected<RequestWire, FieldError> read_request_object(std::string_view text, std::size_t pos) {
  // Expects pos at the opening brace of text that base::parse_json has accepted. That is why the
  // walk indexes without bounds checks and uses parsed keys and values without testing them; on
  // unchecked text it could run past the end.
  RequestWire request;
  bool seen_v = false, seen_verb = false, seen_input = false;
  pos = skip_space(text, pos + 1);
  while (text[pos] != '}') {
    auto key = base::parse_json_value_at(text, pos);
    const std::string name = key->value.get<std::string>();
    const std::size_t key_end = key->end;
    // After a key, valid JSON has a colon with optional white space before it, so skip_space lands
    // on the colon and one more step passes it.
    pos = skip_space(text, key_end) + 1;  // past ':'
    auto value = base::parse_json_value_at(text, pos);
    const std::size_t value_end = value->end;
    auto fail = [&](std::string message, std::size_t at) {
      return std::unexpected(FieldError{std::move(message), at});
    };
    // A name that is none of the three gets a null pointer. Its value has still been parsed,
    // because the end of that value is where the walk goes on, and the member is then ignored.
    bool* seen = name == "v"       ? &seen_v
                 : name == "verb"  ? &seen_verb
                 : name == "input" ? &seen_input
                                   : nullptr;
    if (seen != nullptr) {
      // A repeated field is placed at the last byte of its second key, and this comes before the
      // check of its value. In {"v":2,"v":"x"} the duplicate is reported, not the string.
      if (*seen) return fail(base::duplicate_field_message(name), key_end - 1);
      *seen = true;
    }
    if (name == "v") {
      auto v = read_version(value->value);
      // value_end is one past the value, so the fault is placed on the value's last byte.
      if (!v) return fail(v.error(), value_end - 1);
      request.v = *v;
    } else if (name == "verb") {
      if (auto verb = deserialize_control_verb(value->value); !verb)
        return fail(verb.error(), value_end - 1);
    } else if (name == "input") {
      auto input = check_interrupt_input(value->value);
      if (!input) return fail(input.error(), value_end - 1);
      request.input = std::move(*input);
    }
    pos = skip_space(text, value_end);
    // In valid JSON a comma is followed by another key, so the loop resumes at a key or stops at
    // the closing brace.
    if (text[pos] == ',') pos = skip_space(text, pos + 1);
  }
  // pos now stands on the closing brace, the first place where a field is known to be missing.
  // When both are absent, v is the one named.
  if (!seen_v) return std::unexpected(FieldError{base::missing_field_message("v"), pos});
  if (!seen_verb) return std::unexpected(FieldError{base::missing_field_message("verb"), pos});
  return request;
}

// The same request written by position: version, verb, then an optional input, as in
// [2,"interrupt","try again"]. It relies on validated text just as the object walk does, and needs
// no duplicate check because a position cannot repeat.
std::expected<RequestWire, FieldError> read_request_array(std::string_view text, std::size_t pos) {
  RequestWire request;
  std::size_t count = 0;
  pos = skip_space(text, pos + 1);
  while (text[pos] != ']') {
    auto value = base::parse_json_value_at(text, pos);
    // Any fault in an element is placed on its last byte.
    const std::size_t at = value->end - 1;
    // Starts out as success; the branches below put an error in it when their element is refused.
    std::expected<void, std::string> ok;
    if (count == 0) {
      auto v = read_version(value->value);
      if (v)
        request.v = *v;
      else
        ok = std::unexpected(v.error());
    } else if (count == 1) {
      ok = deserialize_control_verb(value->value);
    } else if (count == 2) {
      auto input = check_interrupt_input(value->value);
      if (input)
        request.input = std::move(*input);
      else
        ok = std::unexpected(input.error());
    } else {
      // A fourth element is refused without a look at its content, and the message gives the
      // length reached so far, 4, even if more elements follow.
      return std::unexpected(
          FieldError{base::invalid_length_message(count + 1, "fewer elements in array"), at});
    }
    if (!ok) return std::unexpected(FieldError{ok.error(), at});
    ++count;
    pos = skip_space(text, value->end);
    if (text[pos] == ',') pos = skip_space(text, pos + 1);
  }
  // Only the input may be left out. [2] is refused with length 1, placed at the closing bracket.
  if (count < 2) {
    return std::unexpected(
        FieldError{base::invalid_length_message(count, "struct RequestWire with 3 elements"), pos});
  }
  return request;
}

// The offset is resolved against the same trimmed text the walk used, so white space dropped from
// the front of the line does not count towards the column.
std::string malformed(std::string_view text, const FieldError& error) {
  return "malformed control request: " +
         base::message_at(error.message, base::source_pos_at(text, error.at));
}

}  // namespace

std::string_view refusal_reason_word(RefusalReason reason) {
  // The enumerator's value is the index of its word, so RefusalReason and kRefusalReasonWords must
  // keep the same order and length.
  return kRefusalReasonWords[static_cast<std::size_t>(reason)];
}

std::optional<RefusalReason> parse_refusal_reason(std::string_view word) {
  for (std::size_t i = 0; i < kRefusalReasonWords.size(); ++i) {
    // The inverse lookup rests on the same order: "not_running" is found at index 2 and becomes
    // NotRunning. The match is exact, including case.
    if (kRefusalReasonWords[i] == word) return static_cast<RefusalReason>(i);
  }
  return std::nullopt;
}

std::expected<RequestWire, std::string> parse_control_request(std::string_view line) {
  const std::string_view text = base::trim_white_space(line);
  if (text.empty()) return std::unexpected(std::string("empty control request"));
  // The first pass proves the whole text is JSON and tells its outer type; the walk below then
  // reads the same text again for the fields and their places. Leaving this pass out would break
  // what both walks assume.
  auto whole = base::parse_json(text);
  if (!whole) return std::unexpected("malformed control request: " + whole.error().render());
  const std::size_t start = skip_space(text, 0);
  std::expected<RequestWire, FieldError> request;
  if (whole->is_object()) {
    request = read_request_object(text, start);
  } else if (whole->is_array()) {
    request = read_request_array(text, start);
  } else {
    // A bare string, number, boolean or null is valid JSON but no request; the fault is placed on
    // the text's last byte.
    request = std::unexpected(
        FieldError{base::invalid_type_message(*whole, "struct RequestWire"), text.size() - 1});
  }
  if (!request) return std::unexpected(malformed(text, request.error()));
  // The version is compared after the fields have been read, so a request that has both another
  // version and a bad input is answered with the fault in its input.
  if (request->v != kControlProtocolVersion) {
    return std::unexpected(
        fmt::format("unsupported control protocol version {} (this bridlewick speaks v{})",
                    request->v, kControlProtocolVersion));
  }
  return *request;
}

std::expected<void, std::string> check_interrupt_text(std::string_view text) {
  // Wraps the text as a JSON string so that a client applies the very check the request reader
  // applies; the two cannot drift apart. The checked value is dropped and just the error is passed
  // on.
  BASE_TRY_VOID(check_interrupt_input(Json(std::string(text))));
  return {};
}

std::string write_control_request(const RequestWire& request) {
  // Writes the version held in the request, not the constant, and does not check the input. A
  // blank input would be written here and refused by parse_control_request.
  std::string out = fmt::format("{{\"v\":{},\"verb\":\"interrupt\"", request.v);
  // An absent input is left out instead of being written as null; the reader takes both as no
  // input.
  if (request.input) {
    out += ",\"input\":";
    base::append_json_string(out, *request.input);
  }
  out += "}\n";
  return out;
}

std::string write_control_reply(const ControlReply& reply) {
  // A reply carries this program's own version, whatever version the request named.
  std::string out = fmt::format("{{\"v\":{}", kControlProtocolVersion);
  if (const auto* served = std::get_if<InterruptServed>(&reply)) {
    out += ",\"ok\":true,\"mechanism\":";
    base::append_json_string(out, control_mechanism_name(served->mechanism));
    // Written only when true; parse_control_reply reads a missing member as false, so the value
    // survives the round trip.
    if (served->redirected) out += ",\"redirected\":true";
  } else {
    const auto& refused = std::get<InterruptRefused>(reply);
    out += ",\"ok\":false,\"error\":";
    base::append_json_string(out, refused.error);
    out += ",\"reason\":";
    base::append_json_string(out, refusal_reason_word(refused.reason));
  }
  out += "}\n";
  return out;
}

std::expected<ControlReply, std::string> parse_control_reply(std::string_view text) {
  // A repeated key is refused here, since the lookups below would see one value per key and could
  // not tell that there had been two.
  auto parsed = base::parse_json(base::trim_white_space(text),
                                 base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error().render());
  if (!parsed->is_object()) {
    return std::unexpected(base::invalid_type_message(*parsed, "struct ResponseWire"));
  }
  const Json& frame = *parsed;
  auto member = [&](const char* key) -> const Json* {
    auto it = frame.find(key);
    // A null member counts as absent, so a served reply with "error":null is still accepted.
    return it == frame.end() || it->is_null() ? nullptr : &*it;
  };
  const Json* v = member("v");
  const Json* ok = member("ok");
  if (v == nullptr) return std::unexpected(std::string("missing field `v`"));
  if (ok == nullptr || !ok->is_boolean()) return std::unexpected(std::string("missing field `ok`"));
  auto version = BASE_TRY(read_version(*v));
  const Json* mechanism = member("mechanism");
  const Json* error = member("error");
  const Json* reason = member("reason");
  const Json* redirected = member("redirected");
  // The types of the optional members are settled before any is read, so the string and boolean
  // reads below cannot meet another type. This holds for members the frame's outcome would not
  // allow as well.
  if ((mechanism && !mechanism->is_string()) || (error && !error->is_string()) ||
      (reason && !reason->is_string()) || (redirected && !redirected->is_boolean())) {
    return std::unexpected(std::string("a control frame member has the wrong type"));
  }
  const bool was_redirected = redirected && redirected->get<bool>();
  // Checked before the rules on which members go together, because those rules belong to this
  // version of the frame.
  if (version != kControlProtocolVersion) {
    return std::unexpected(
        fmt::format("unsupported control protocol version {} (this bridlewick speaks v{})", version,
                    kControlProtocolVersion));
  }
  // A refusal needs both an error and a known reason, and may carry no sign of delivery.
  // "redirected":false is tolerated, being the same as leaving the member out.
  if (!ok->get<bool>()) {
    if (mechanism)
      return std::unexpected(std::string("a refused control frame must not carry a mechanism"));
    if (was_redirected)
      return std::unexpected(
          std::string("a refused control frame must not claim a redirection was delivered"));
    if (!error) return std::unexpected(std::string("a refused control frame must carry an error"));
    if (!reason) return std::unexpected(std::string("a refused control frame must carry a reason"));
    auto word = parse_refusal_reason(reason->get<std::string>());
    if (!word) {
      return std::unexpected(
          base::unknown_variant_message(reason->get<std::string>(), kRefusalReasonWords));
    }
    return ControlReply(InterruptRefused{error->get<std::string>(), *word});
  }
  // A served frame is the mirror image: it needs a mechanism, and a lone reason is enough to break
  // it. {"v":2,"ok":true,"reason":"not_running"} fails here, before the missing mechanism is
  // noticed.
  if (error || reason)
    return std::unexpected(
        std::string("a successful control frame must not carry an error or a refusal reason"));
  if (!mechanism)
    return std::unexpected(std::string("a successful control frame must carry a mechanism"));
  auto parsed_mechanism = parse_control_mechanism(mechanism->get<std::string>());
  if (!parsed_mechanism)
    return std::unexpected(
        fmt::format("unknown control mechanism `{}`", mechanism->get<std::string>()));
  return ControlReply(InterruptServed{*parsed_mechanism, was_redirected});
}

}  // namespace bridlewick

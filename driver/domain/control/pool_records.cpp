// The warm pool's shared file formats and names.
#include "driver/domain/control/pool_records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/control/server_api.hpp"

namespace bridlewick {

namespace {

using base::Json;

// Turns the pool's data into shared text and back, and derives the names and argument lists its
// processes compare. render_launch_argv keeps the templates beside the expanded argv, so that
// same_launch can expand them again with the address a record holds. Both parsers take one path:
// parse the JSON, let fields_of line the values up by position, then check them one by one. The
// functions keep no state between calls. Failures come back as error strings, except for a lease's
// unreadable turn, which is dropped.
std::expected<std::uint32_t, std::string> read_pid(const Json& value) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected(std::string("`pid` must be a process id"));
  if (value.get<std::uint64_t>() == 0) return std::unexpected(std::string("0 is not a process id"));
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

std::expected<std::string, std::string> read_identity(const Json& value) {
  if (!value.is_string()) return std::unexpected(std::string("`identity` must be a string"));
  if (value.get_ref<const std::string&>().empty())
    return std::unexpected(std::string("a process identity must not be empty"));
  return value.get<std::string>();
}

// The values of a record or lease in field order, from an object (unknown keys ignored) or
// an array; none for a missing optional tail.
std::expected<std::vector<const Json*>, std::string> fields_of(
    const Json& value, std::initializer_list<const char*> names, std::size_t required) {
  // The pointers lead into `value`, which must outlive the result. A slot left null means the
  // field was absent; a JSON null that is present still gets a pointer, so callers test for the
  // two separately.
  std::vector<const Json*> out(names.size(), nullptr);
  if (value.is_array()) {
    // With 5 names and 4 required, arrays of 4 or 5 values pass, and the fifth slot stays null for
    // 4. Optional fields can therefore only stand last.
    if (value.size() < required || value.size() > names.size())
      return std::unexpected(fmt::format("invalid length {}", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::unexpected(std::string("expected an object or an array"));
  std::size_t i = 0;
  for (const char* name : names) {
    if (auto it = value.find(name); it != value.end()) out[i] = &*it;
    if (out[i] == nullptr && i < required)
      return std::unexpected(fmt::format("missing field `{}`", name));
    ++i;
  }
  return out;
}

}  // namespace

// The readable prefix drops characters outside its set, so "a/b" and "ab" both start with "ab-";
// the hash runs over the unfiltered id to tell them apart. A key has at most 32 + 1 + 16 = 49
// characters.
std::string server_pool_key(std::string_view harness_id, const EnvList& env,
                            const std::vector<std::string>& extra_args) {
  std::string prefix;
  for (char c : harness_id) {
    if (prefix.size() == 32) break;
    if (base::is_ascii_alnum(c) || c == '-' || c == '_') prefix.push_back(c);
  }
  std::vector<const std::pair<std::string, std::optional<std::string>>*> sorted;
  for (const auto& pair : env) sorted.push_back(&pair);
  // Sorting makes the key independent of the order in which differently named variables are
  // listed. Stability keeps pairs of the same name in their given order, so equal input gives an
  // equal key.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  std::string canonical(harness_id);
  for (const auto* pair : sorted) canonical += "\n" + pair->first + "=" + pair->second.value_or("");
  for (const auto& arg : extra_args) canonical += "\n" + arg;
  // Not the FNV prime: every process that shares the pool forms its names with this one.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Reading bytes as unsigned keeps values above 127 from being sign-extended into the hash's
  // upper bits, and the product wraps modulo 2^64. A change to either step gives other keys, and
  // processes would no longer meet under one name.
  for (unsigned char byte : canonical) {
    hash ^= byte;
    hash *= 0x1000000001b3ULL;
  }
  return fmt::format("{}-{:016x}", prefix, hash);
}

// "--port={address}" with TCP port 4096 becomes "--port=4096". A Unix socket puts its path there,
// and a stdio address leaves the text empty, so the placeholder just disappears.
std::vector<std::string> expand_launch_argv(const std::vector<std::string>& templates,
                                            const ServerAddress& address) {
  std::string text;
  if (const auto* unix_socket = std::get_if<UnixSocketAddress>(&address)) text = unix_socket->path;
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) text = std::to_string(tcp->port);
  std::vector<std::string> out;
  for (std::string arg : templates) {
    // The 9 below is the length of "{address}". The search resumes behind the inserted text, so a
    // socket path that itself contains the placeholder is not expanded again, which would never
    // end.
    for (std::size_t at = arg.find("{address}"); at != std::string::npos;
         at = arg.find("{address}", at + text.size())) {
      arg.replace(at, 9, text);
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::expected<ServerLaunchPlan, std::string> render_launch_argv(
    std::string_view program, const ServerLaunch& launch,
    const std::vector<std::string>& extra_args, const ServerAddress& address) {
  // The address arguments are written for one transport: without this check a server declared for
  // a Unix socket could be handed a port number where its path belongs.
  if (address_transport(address) != launch.transport) {
    return std::unexpected(fmt::format("a `{}` address cannot back a server declared as `{}`",
                                       server_transport_word(address_transport(address)),
                                       server_transport_word(launch.transport)));
  }
  // same_launch compares argv word for word, so this order of program, declared, address and extra
  // arguments is part of a launch's identity. Placeholders are expanded in all four groups.
  std::vector<std::string> templates{std::string(program)};
  for (auto arg : launch.argv) templates.emplace_back(arg);
  for (auto arg : launch.address_args) templates.emplace_back(arg);
  for (const auto& arg : extra_args) templates.push_back(arg);
  // The expansion reads the templates before they are moved into the plan below. If
  // new_launch_argv refuses the words, its error is returned and no plan is made.
  auto argv = BASE_TRY(new_launch_argv(expand_launch_argv(templates, address)));
  std::vector<std::pair<std::string, std::string>> env;
  for (const EnvPair& pair : launch.env) env.emplace_back(pair.name, pair.value);
  return ServerLaunchPlan{std::move(argv), std::move(templates), std::move(env), address};
}

// The plan's own address counts only for its transport. A plan made for port 5000 matches a server
// recorded on port 6000 when that server's argv is the template with 6000 filled in.
bool same_launch(const ServerLaunchPlan& plan, const ServerRecord& record) {
  return address_transport(record.address) == address_transport(plan.address) &&
         record.argv == expand_launch_argv(plan.template_args, record.address);
}

std::expected<std::string, std::string> server_record_text(const ServerRecord& record) {
  // JSON text is UTF-8, while a socket path may hold other bytes; such a path is refused before
  // any of the record is built.
  if (const auto* unix_socket = std::get_if<UnixSocketAddress>(&record.address);
      unix_socket && !base::is_valid_utf8(unix_socket->path)) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  Json value = Json::object();
  value["pid"] = record.pid;
  value["identity"] = record.identity;
  value["argv"] = record.argv;
  value["address"] = server_address_json(record.address);
  // The key is written even when unset; the parser reads null and a missing key alike.
  value["idle_since"] = record.idle_since ? Json(*record.idle_since) : Json(nullptr);
  return base::to_pretty_json(value) + "\n";
}

std::expected<ServerRecord, std::string> parse_server_record(std::string_view text) {
  auto value = base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().render());
  auto fields =
      BASE_TRY(fields_of(*value, {"pid", "identity", "argv", "address", "idle_since"}, 4));
  ServerRecord record;
  // The first four fields are required, so fields_of has already failed if one was absent and
  // these pointers are not null. Only the fifth needs a null test.
  auto pid = BASE_TRY(read_pid(*fields[0]));
  auto identity = BASE_TRY(read_identity(*fields[1]));
  const Json& argv = *fields[2];
  if (!argv.is_array()) return std::unexpected(std::string("`argv` must be an array of strings"));
  std::vector<std::string> words;
  for (const Json& word : argv) {
    if (!word.is_string())
      return std::unexpected(std::string("`argv` must be an array of strings"));
    words.push_back(word.get<std::string>());
  }
  // Run only as a check: the result is dropped, and the record keeps the plain words that
  // same_launch compares.
  BASE_TRY_VOID(new_launch_argv(words));
  auto address = BASE_TRY(read_server_address(*fields[3]));
  record.pid = pid;
  record.identity = std::move(identity);
  record.argv = std::move(words);
  record.address = std::move(address);
  if (const Json* idle = fields[4]; idle != nullptr && !idle->is_null()) {
    if (!idle->is_number_unsigned())
      return std::unexpected(std::string("`idle_since` must be whole seconds"));
    record.idle_since = idle->get<std::uint64_t>();
  }
  return record;
}

std::string lease_holder_text(const LeaseHolder& holder) {
  // Writing these two by hand fixes their order, and the doubled braces are fmt's escape for one.
  // The identity goes through append_json_string so that quotes in it cannot end the string early.
  std::string out = fmt::format("{{\"pid\":{},\"identity\":", holder.pid);
  base::append_json_string(out, holder.identity);
  if (holder.turn) {
    Json turn = Json::object();
    turn["address"] = server_address_json(holder.turn->address);
    // read_lease_turn tells the two handle kinds apart by `workspace_id`, so a plain session must
    // not write that key.
    if (const auto* session = std::get_if<SessionHandle>(&holder.turn->session)) {
      turn["session_id"] = session->session_id;
    } else {
      const auto& workspace = std::get<WorkspaceHandle>(holder.turn->session);
      turn["workspace_id"] = workspace.workspace_id;
      turn["session_id"] = workspace.session_id;
      turn["client_id"] = workspace.client_id;
    }
    out += ",\"turn\":" + base::to_compact_json(turn);
  }
  out += "}";
  return out;
}

namespace {

// The ids go into the paths and queries of the request that stops the turn: each passes the
// check the server's own answers pass.
std::optional<LeaseTurn> read_lease_turn(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto address = value.find("address");
  if (address == value.end()) return std::nullopt;
  auto read_address = read_server_address(*address);
  // A stdio address names no place to which a stop request could be sent, so the turn is useless
  // to whoever finds the lease.
  if (!read_address || std::holds_alternative<StdioAddress>(*read_address)) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto session_id = text("session_id");
  if (!session_id || !check_event_id(*session_id)) return std::nullopt;
  auto workspace_id = text("workspace_id");
  if (!workspace_id) return LeaseTurn{*read_address, SessionHandle{*session_id}};
  auto client_id = text("client_id");
  if (!check_event_id(*workspace_id) || !client_id || !check_client_id(*client_id))
    return std::nullopt;
  return LeaseTurn{*read_address, WorkspaceHandle{*workspace_id, *session_id, *client_id}};
}

}  // namespace

std::expected<LeaseHolder, std::string> parse_lease_holder(std::string_view text) {
  auto value = base::parse_json(text, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(value.error().render());
  auto fields = BASE_TRY(fields_of(*value, {"pid", "identity", "turn"}, 2));
  auto pid = BASE_TRY(read_pid(*fields[0]));
  auto identity = BASE_TRY(read_identity(*fields[1]));
  std::optional<LeaseTurn> turn;
  if (fields[2] != nullptr) turn = read_lease_turn(*fields[2]);
  return LeaseHolder{pid, std::move(identity), std::move(turn)};
}

}  // namespace bridlewick

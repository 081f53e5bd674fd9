#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "app/program/app_error.hpp"
#include "base/error/try.hpp"

namespace base::cmdline {
struct CommandSpec;
struct Matches;
}  // namespace base::cmdline

namespace tessaloom {

struct EnvSnapshot;

// What a subcommand's handler runs with: the environment as the program started and the
// streams it answers on.
struct VerbContext {
  const EnvSnapshot& env;
  std::ostream& out;
  std::ostream& err;
};

// The exit code of a subcommand, or its error.
using VerbResult = AppResult<std::uint32_t>;

// A subcommand's handler: it runs the subcommand for its argument record.
template <typename Args>
using VerbHandler = VerbResult (*)(const Args& args, const VerbContext& context);

// One parsed subcommand: its argument record bound to the handler that runs it. Two invocations
// are equal when they run the same handler with equal records.
class Invocation {
 public:
  template <typename Args>
  Invocation(Args args, VerbHandler<Args> handler)
      : args_(std::make_shared<const Args>(std::move(args))),
        type_(&typeid(Args)),
        handler_(reinterpret_cast<void (*)()>(handler)),
        run_(&run_as<Args>),
        equal_(&equal_as<Args>) {}

  VerbResult run(const VerbContext& context) const { return run_(*this, context); }

  // The record when it is an `Args`, else nothing.
  template <typename Args>
  const Args* args() const {
    return *type_ == typeid(Args) ? static_cast<const Args*>(args_.get()) : nullptr;
  }

  bool operator==(const Invocation& other) const {
    return *type_ == *other.type_ && handler_ == other.handler_ && equal_(*this, other);
  }

 private:
  template <typename Args>
  static VerbResult run_as(const Invocation& self, const VerbContext& context) {
    return reinterpret_cast<VerbHandler<Args>>(self.handler_)(*self.args<Args>(), context);
  }
  template <typename Args>
  static bool equal_as(const Invocation& a, const Invocation& b) {
    return *a.args<Args>() == *b.args<Args>();
  }

  std::shared_ptr<const void> args_;
  const std::type_info* type_;
  void (*handler_)();  // the VerbHandler<Args>, its type erased
  VerbResult (*run_)(const Invocation&, const VerbContext&);
  bool (*equal_)(const Invocation&, const Invocation&);
};

// Readers of one subcommand's matches: a record, or the text of a usage error.
template <typename T>
using ReadResult = std::expected<T, std::string>;

// One subcommand, as a row of the program's verb table: its name and help line, how it declares
// its arguments (in help order) and how it reads its matches into an invocation of its handler.
struct Verb {
  std::string_view name;
  std::string_view about;
  base::cmdline::CommandSpec (*define)(base::cmdline::CommandSpec command);
  ReadResult<Invocation> (*read)(const base::cmdline::Matches& matches);
};

// The `read` of a table row: `Read` builds the record, which is bound to `Handler`.
template <auto Read, auto Handler>
ReadResult<Invocation> invoke(const base::cmdline::Matches& matches) {
  auto args = BASE_TRY(Read(matches));
  using Args = decltype(args);
  return Invocation(std::move(args), VerbHandler<Args>(Handler));
}

ReadResult<std::string> read_required_text(const base::cmdline::Matches& matches,
                                           std::string_view id);
ReadResult<std::filesystem::path> read_required_path(const base::cmdline::Matches& matches,
                                                     std::string_view id);
std::optional<std::string> read_optional_text(const base::cmdline::Matches& matches,
                                              std::string_view id);
std::optional<std::filesystem::path> read_optional_path(const base::cmdline::Matches& matches,
                                                        std::string_view id);

// "the following required argument was not provided: {}"
std::string missing_argument(std::string_view id);

// "the subcommand '{}' wasn't recognized"
std::string unrecognized_subcommand(std::string_view name);

}  // namespace tessaloom

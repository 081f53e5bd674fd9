#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/try.hpp"
#include "base/record/record_error.hpp"
#include "base/record/record_keys.hpp"
#include "base/record/value_ref.hpp"

namespace base {

enum class Presence { required, optional };

// One key of a record: its name, whether it must be given, and how its value is read into the
// record. A missing optional key leaves the record's member as the record's default.
template <class R>
struct FieldSpec {
  std::string_view name;
  Presence presence;
  RecordStatus (*read)(const ValueRef& v, R& record);
};

// How a record written as a sequence says that it has too many elements: "fewer elements in
// array" or "{n} elements in sequence" with the record's key count.
enum class SurplusForm { fewer_elements_in_array, elements_in_sequence };

// A record type: the "expected" text of its type message ("struct GraphConfig") and its keys
// in table order, which is the order of the unknown-field list and of the sequence form.
template <class R>
struct RecordSpec {
  std::string_view expecting;
  std::span<const FieldSpec<R>> fields;
  SurplusForm surplus = SurplusForm::fewer_elements_in_array;
  bool sequence_form = true;    // the value path may write the record as a sequence of values
  bool ignore_unknown = false;  // reports of other programs pass over keys they do not name
  // Values a sequence form must give however few keys are required: a stored record written
  // positionally carries every field up to its trailing defaulted ones.
  std::size_t sequence_minimum = 0;
};

// The keys of a record table, in table order.
template <class R>
RecordKeys record_keys(const RecordSpec<R>& spec) {
  RecordKeys out{spec.expecting, {}};
  out.keys.reserve(spec.fields.size());
  for (const auto& field : spec.fields) out.keys.push_back(field.name);
  return out;
}

struct RecordOptions {
  // A key that is not part of the record and is skipped (the tag of an internally tagged union).
  std::string_view skip_key;
  // Elements of a sequence form that precede the record's values (the tag again).
  std::size_t sequence_offset = 0;
};

namespace record_detail {

// What the generic walk over a record needs to know, without the record's type.
struct Shape {
  std::string_view expecting;
  SurplusForm surplus;
  bool sequence_form;
  bool ignore_unknown;
  std::size_t sequence_minimum;
  std::vector<std::string_view> names;
  std::vector<bool> required;
};

using ReadField = RecordStatus (*)(void* context, std::size_t field, const ValueRef& v);

RecordStatus read_fields(const ValueRef& v, const Shape& shape, const RecordOptions& options,
                         ReadField read, void* context);

template <class T>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using owner = C;
  using type = M;
};

}  // namespace record_detail

// Reads `v` into `out` by the table: from a mapping key by key in document order, or from a
// sequence of values in table order; the first error ends the reading.
template <class R>
RecordStatus read_record_into(const ValueRef& v, const RecordSpec<R>& spec, R& out,
                              const RecordOptions& options = {}) {
  record_detail::Shape shape{spec.expecting,
                             spec.surplus,
                             spec.sequence_form,
                             spec.ignore_unknown,
                             spec.sequence_minimum,
                             {},
                             {}};
  shape.names.reserve(spec.fields.size());
  shape.required.reserve(spec.fields.size());
  for (const auto& field : spec.fields) {
    shape.names.push_back(field.name);
    shape.required.push_back(field.presence == Presence::required);
  }
  struct Context {
    const RecordSpec<R>* spec;
    R* out;
  } context{&spec, &out};
  return record_detail::read_fields(
      v, shape, options,
      [](void* c, std::size_t field, const ValueRef& value) -> RecordStatus {
        auto* ctx = static_cast<Context*>(c);
        return ctx->spec->fields[field].read(value, *ctx->out);
      },
      &context);
}

template <class R>
RecordResult<R> read_record(const ValueRef& v, const RecordSpec<R>& spec,
                            const RecordOptions& options = {}) {
  R out{};
  BASE_TRY_VOID(read_record_into(v, spec, out, options));
  return out;
}

// A record as a value reader, for nesting: read_record_with<kSpec>.
template <const auto& Spec>
auto read_record_with(const ValueRef& v) {
  return read_record(v, Spec);
}

// Alternative `Index` of `Variant`, read by its table: the reader of one tag of a tagged union,
// for a table of such readers in the order of the tag words. A table that reads another type
// than the alternative does not compile.
template <class Variant, std::size_t Index, const auto& Spec>
RecordResult<Variant> read_alternative(const ValueRef& v, const RecordOptions& options) {
  auto form = BASE_TRY(read_record(v, Spec, options));
  return Variant{std::in_place_index<Index>, std::move(form)};
}

// The field reader for one table row: reads the value with `Reader` into `Member`.
//   {"version", Presence::required, into<&GraphConfig::version, read_u32>}
template <auto Member, auto Reader>
RecordStatus into(const ValueRef& v,
                  typename record_detail::MemberTraits<decltype(Member)>::owner& record) {
  auto value = BASE_TRY(Reader(v));
  record.*Member = std::move(value);
  return {};
}

}  // namespace base

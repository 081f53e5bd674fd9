#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/turn/stored_record.hpp"

namespace bridlewick {

// Token and cost usage of one turn as far as the harness reported it. An absent count means
// "not reported" and stays distinct from 0 everywhere.
struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<double> cost_usd;

  bool operator==(const Usage&) const = default;
};

// Adds `part` into `total` counter by counter: a counter stays absent until a part reports it,
// counts saturate, and a cost sum is kept to a ten-billionth of a dollar so that adding reported
// figures never shows binary noise (0.000188 + 0.000188 is 0.000376). A part's cost that is no
// dollar figure is not added, and a cost sum saturates too.
void add_usage(Usage& total, const Usage& part);

// A figure an output gives where a count belongs (`key` names it): a non-negative integer, else
// none, its refusal said in `refused` ("`key` -1 is no token count"); null is no figure and
// says nothing.
std::optional<std::uint64_t> count_figure(const base::Json& value, std::string_view key,
                                          std::vector<std::string>& refused);
// The same where a cost belongs: a dollar figure ("`key` -2.0 is no cost").
std::optional<double> cost_figure(const base::Json& value, std::string_view key,
                                  std::vector<std::string>& refused);

// Whether `dollars` can be a cost or a running total of costs: finite and not below zero.
bool is_dollar_figure(double dollars);

// A dollar figure that arithmetic made, kept to a ten-billionth of a dollar.
double round_dollars(double dollars);

// Compact JSON with all five keys; absent values and a non-finite cost are null.
std::string usage_to_json(const Usage& usage);

// An object (no field required) or a five-value array; null and other values are refused.
ReadResult<Usage> deserialize_usage(const base::Json& value);
// The same as a field reader of an enclosing record.
base::RecordResult<Usage> read_usage(const base::ValueRef& v);
// The same where any trailing values of the array form may be left out (none at all included),
// as programs that only report a usage write it.
base::RecordResult<Usage> read_reported_usage(const base::ValueRef& v);

}  // namespace bridlewick

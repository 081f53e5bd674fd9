#pragma once

#include "base/record/record_error.hpp"
#include "base/record/record_reader.hpp"
#include "base/record/value_readers.hpp"
#include "base/record/value_ref.hpp"

// The names that a file declaring record tables uses on nearly every row. Such a file writes
// `using namespace base::record_vocabulary;` inside its own unnamed namespace, which brings these
// in and nothing else of `base`.
namespace base::record_vocabulary {

using base::FieldSpec;
using base::into;
using base::Presence;
using base::RecordError;
using base::RecordResult;
using base::RecordSpec;
using base::RecordStatus;
using base::SurplusForm;
using base::ValueRef;

// An optional text or path key: null is the same as absent.
inline constexpr auto read_opt_text = read_optional<read_text>;
inline constexpr auto read_opt_path = read_optional<read_path_text>;

}  // namespace base::record_vocabulary

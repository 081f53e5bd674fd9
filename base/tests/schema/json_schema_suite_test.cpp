// The validator against the public JSON Schema test suite: every required case of the five
// drafts (the optional/ folder is not required), with the suite's remote documents registered
// under the URIs the suite serves them from. Each test is run as an answer is checked, with the
// texts of the numbers of its schema and its data kept as the reader read them, and once more
// without them. Cases that are known to fail are listed below with the reason; one that starts
// passing fails the test too, so the list stays true.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/schema/json_schema.hpp"
#include "base/testing/testdata.hpp"

namespace {

namespace fs = std::filesystem;

// Runs each draft's folder as one parameterized test that walks files, then cases, then single
// tests, and sorts every outcome into passed, let off or failed. Each case's schema is compiled
// twice through one lambda, against a registry of remote documents that all drafts share. The kept
// number texts form a tree beside the JSON, so the code descends both together, by position, to
// find the part belonging to a schema or a test's data. The table of exceptions is consulted once
// per case, and its answer decides whether a mismatch is only counted or reported.
struct KnownFailure {
  std::string_view draft;
  // The bare file name, since it is compared with `path.filename()`; a folder in front would never
  // match.
  std::string_view file;
  std::string_view schema_case;  // the case's description
  std::string_view reason;
};

// Each entry names a whole case (its schema); every test of it is let off.
constexpr KnownFailure kKnownFailures[] = {
    {"draft4", "ref.json", "remote ref, containing refs itself",
     "refers to the official draft-04 meta-schema, which is not bundled and never fetched"},
    {"draft6", "ref.json", "remote ref, containing refs itself",
     "refers to the official draft-06 meta-schema, which is not bundled and never fetched"},
    {"draft7", "ref.json", "remote ref, containing refs itself",
     "refers to the official draft-07 meta-schema, which is not bundled and never fetched"},
    {"draft4", "definitions.json", "validate definition against metaschema",
     "refers to the official draft-04 meta-schema, which is not bundled and never fetched"},
    {"draft6", "definitions.json", "validate definition against metaschema",
     "refers to the official draft-06 meta-schema, which is not bundled and never fetched"},
    {"draft7", "definitions.json", "validate definition against metaschema",
     "refers to the official draft-07 meta-schema, which is not bundled and never fetched"},
    {"draft2019-09", "ref.json", "remote ref, containing refs itself",
     "refers to the official 2019-09 meta-schema, which is not bundled and never fetched"},
    {"draft2019-09", "defs.json", "validate definition against metaschema",
     "refers to the official 2019-09 meta-schema, which is not bundled and never fetched"},
    {"draft2020-12", "ref.json", "remote ref, containing refs itself",
     "refers to the official 2020-12 meta-schema, which is not bundled and never fetched"},
    {"draft2020-12", "defs.json", "validate definition against metaschema",
     "refers to the official 2020-12 meta-schema, which is not bundled and never fetched"},
};

// Binary mode keeps the bytes as they are on disk, without newline translation. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A parse error is recorded without ending the test, as a fatal gtest assertion cannot be used in
// a function that returns a value; the caller then goes on with a default value.
base::Json read_json(const fs::path& path, base::JsonNumberTexts* numbers = nullptr) {
  auto value = base::parse_json(read_file(path), base::JsonReadOptions{.number_texts = numbers});
  if (!value) {
    ADD_FAILURE() << path << ": " << value.error().render();
    return {};
  }
  return std::move(*value);
}

// The kept texts of the numbers below the member `name` of `object`, whose own are `numbers`.
const base::JsonNumberTexts* member_numbers(const base::Json& object,
                                            const base::JsonNumberTexts* numbers,
                                            std::string_view name) {
  // Passing null through lets lookups be chained without a check at each level: null simply means
  // that no texts are at hand.
  if (numbers == nullptr) return nullptr;
  std::size_t position = 0;
  // The texts are indexed by position, not by name, so the members are counted in iteration order.
  // In a case iterated as `description`, `schema`, `tests`, the name `schema` stops at position 1
  // and gives `part(1)`.
  for (auto member = object.begin(); member != object.end(); ++member, ++position) {
    if (member.key() == name) return numbers->part(position);
  }
  return nullptr;
}

// The suite's remote documents, under the URIs its own server would give them.
const base::SchemaRegistry& remotes(const fs::path& suite) {
  // Built once, on the first call, and kept for the life of the process, so the address given to
  // each compile stays valid. Later calls ignore their `suite`, which must therefore be the same
  // throughout.
  static const base::SchemaRegistry registry = [&] {
    base::SchemaRegistry out;
    const fs::path root = suite / "remotes";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      // The generic form has forward slashes on every platform, as a URI needs:
      // `remotes/nested/a.json` becomes `nested/a.json`.
      const std::string relative = fs::relative(entry.path(), root).generic_string();
      out.add("http://localhost:1234/" + relative, read_json(entry.path()));
    }
    return out;
  }();
  return registry;
}

// All three texts must match exactly. The pointer returned is into the static table, so it may be
// kept freely.
const KnownFailure* known_failure(std::string_view draft, std::string_view file,
                                  std::string_view schema_case) {
  for (const KnownFailure& known : kKnownFailures) {
    if (known.draft == draft && known.file == file && known.schema_case == schema_case) {
      return &known;
    }
  }
  return nullptr;
}

struct DraftRun {
  // A view, so it must point at text that outlives the run, as the literals given at the
  // instantiation do.
  std::string_view folder;
  base::SchemaDraft draft;
};

// Names a run by its folder where test listings show the parameter, not by its bytes.
void PrintTo(const DraftRun& run, std::ostream* out) {
  *out << run.folder;
}

class JsonSchemaSuite : public testing::TestWithParam<DraftRun> {};

TEST_P(JsonSchemaSuite, PassesEveryRequiredCase) {
  const DraftRun run = GetParam();
  fs::path suite;
  TESSALOOM_TESTDATA(suite, base::testing::TestdataSuite::json_schema);
  std::vector<fs::path> files;
  std::error_code listed;
  // The listing does not descend, which is what leaves `optional/` out. With the error code, a
  // folder that cannot be opened gives an empty listing instead of an exception, and the size
  // check below reports it.
  for (const auto& entry : fs::directory_iterator(suite / "tests" / run.folder, listed)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes the order of failures repeatable.
  std::sort(files.begin(), files.end());
  // At least 26 files are needed, so a missing or partial checkout cannot pass by having nothing
  // to run.
  ASSERT_GT(files.size(), 25u) << "the suite has no whole " << run.folder << " under " << suite;

  int passed = 0;
  int failed = 0;
  int let_off = 0;
  for (const fs::path& path : files) {
    const std::string file = path.filename().string();
    // `case_numbers` and the pointers derived from it lead into this object, so it has to outlive
    // the loop over the cases.
    base::JsonNumberTexts numbers;
    const base::Json cases = read_json(path, &numbers);
    for (std::size_t at = 0; at < cases.size(); ++at) {
      const base::Json& schema_case = cases[at];
      const base::JsonNumberTexts* case_numbers = numbers.part(at);
      const std::string description = schema_case["description"].get<std::string>();
      const KnownFailure* known = known_failure(run.folder, file, description);
      SCOPED_TRACE(file + ": " + description);
      auto compile = [&](const base::JsonNumberTexts* schema_numbers) {
        return base::compile_json_schema(
            schema_case["schema"], base::SchemaCompileOptions{.registry = &remotes(suite),
                                                              .default_draft = run.draft,
                                                              .number_texts = schema_numbers});
      };
      auto schema = compile(member_numbers(schema_case, case_numbers, "schema"));
      auto schema_without_texts = compile(nullptr);
      const base::JsonNumberTexts* tests_numbers =
          member_numbers(schema_case, case_numbers, "tests");
      // Stays true only if every test of the case passes. A listed case with one failing test out
      // of five adds four to `passed` and one to `let_off`, and its entry still holds.
      bool case_ok = true;
      for (std::size_t index = 0; index < schema_case["tests"].size(); ++index) {
        const base::Json& test = schema_case["tests"][index];
        const bool expected = test["valid"].get<bool>();
        const base::JsonNumberTexts* data_numbers = member_numbers(
            test, tests_numbers != nullptr ? tests_numbers->part(index) : nullptr, "data");
        std::string outcome;
        // A refused schema fails each test of its case, even those that expect an invalid verdict.
        if (!schema) {
          outcome = "schema refused: " + schema.error().render();
        } else {
          const std::vector<base::SchemaViolation> violations =
              schema->validate(test["data"], data_numbers);
          const bool quick = schema->is_valid(test["data"], data_numbers);
          // Agreement is checked first, so that from here on `quick` stands for both ways of
          // checking.
          if (quick != violations.empty()) {
            outcome = "is_valid and validate disagree";
          } else if (quick != expected) {
            outcome = expected ? "refused a valid instance" : "accepted an invalid instance";
            for (const auto& violation : violations) outcome += "; " + violation.render();
          } else if (schema_without_texts->is_valid(test["data"]) != expected) {
            outcome = "another verdict without the numbers' texts";
          }
        }
        if (outcome.empty()) {
          ++passed;
          continue;
        }
        case_ok = false;
        if (known != nullptr) {
          ++let_off;
        } else {
          ++failed;
          ADD_FAILURE() << test["description"].get<std::string>() << ": " << outcome;
        }
      }
      if (known != nullptr && case_ok) {
        ADD_FAILURE() << "listed as failing (" << known->reason << ") but passes now";
      }
    }
  }
  // Printed before the final check, so the counts appear whether or not the run passes. They count
  // single tests, not cases.
  std::cout << run.folder << ": " << passed << " passed, " << let_off << " known failures, "
            << failed << " unexpected failures\n";
  // Unreadable files and outdated table entries are not in this count; they fail the test through
  // their own `ADD_FAILURE`.
  EXPECT_EQ(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Drafts, JsonSchemaSuite,
                         testing::Values(DraftRun{"draft4", base::SchemaDraft::draft4},
                                         DraftRun{"draft6", base::SchemaDraft::draft6},
                                         DraftRun{"draft7", base::SchemaDraft::draft7},
                                         DraftRun{"draft2019-09", base::SchemaDraft::draft2019_09},
                                         DraftRun{"draft2020-12", base::SchemaDraft::draft2020_12}),
                         [](const testing::TestParamInfo<DraftRun>& info) {
                           std::string name(info.param.folder);
                           // gtest allows only letters, digits and underscores in a parameter's
                           // name, so `draft2019-09` becomes `draft2019_09`.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

// The TOML reader and editor against the public TOML test suite: every file the suite lists for
// TOML 1.1, valid ones read to the suite's value and kept byte for byte, invalid ones refused.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/testdata.hpp"
#include "base/toml/toml_editor.hpp"
#include "base/toml/toml_json.hpp"
#include "base/toml/toml_parser.hpp"

namespace {

// Binary mode keeps carriage returns as they are, which the byte-for-byte check needs. A file that
// cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Compares sign and digits as text, so no value has to fit a machine integer. A leading plus is
// ignored, and zero equals zero whatever its sign: `+5` matches `5` and `-0` matches `0`.
bool same_integer(const std::string& a, const std::string& b) {
  auto magnitude = [](std::string s, bool& negative) {
    negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
    return s;
  };
  bool na = false, nb = false;
  std::string ma = magnitude(a, na), mb = magnitude(b, nb);
  if (ma == "0" && mb == "0") return true;
  return na == nb && ma == mb;
}

// NaN is unequal to itself, so two NaNs are matched explicitly and their signs ignored. Other
// values must be the same double after reading, which lets `1e3` match `1000.0`.
bool same_float(const std::string& a, const std::string& b) {
  auto read = [](const std::string& s) {
    if (s == "inf" || s == "+inf") return HUGE_VAL;
    if (s == "-inf") return -HUGE_VAL;
    if (s == "nan" || s == "+nan" || s == "-nan") return std::nan("");
    return std::strtod(s.c_str(), nullptr);
  };
  double x = read(a), y = read(b);
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return x == y;
}

// Compares a produced tagged value with the suite's, leaves by meaning: integers and floats by
// value, date-times after reading both, everything else exactly.
bool same_tagged(const base::Json& got, const base::Json& want, std::string& why) {
  // A leaf is an object with just `type` and `value`, both strings. A real table that has keys of
  // those names is not mistaken for one, since its members are tagged objects themselves, and
  // falls through to the table branch.
  if (want.is_object() && want.contains("type") && want.contains("value") && want.size() == 2 &&
      want["type"].is_string() && want["value"].is_string()) {
    if (!got.is_object() || got.value("type", "") != want["type"]) {
      why = "type differs: " + got.dump() + " vs " + want.dump();
      return false;
    }
    std::string type = want["type"], a = got["value"], b = want["value"];
    // Two texts that both fail to read as date-times would compare equal as empty results, so the
    // wanted one must also parse.
    bool same = type == "integer" ? same_integer(a, b)
                : type == "float" ? same_float(a, b)
                : type.starts_with("date") || type == "time-local"
                    ? base::parse_toml_datetime(a) == base::parse_toml_datetime(b) &&
                          base::parse_toml_datetime(b).has_value()
                    : a == b;
    if (!same) why = "value differs: " + got.dump() + " vs " + want.dump();
    return same;
  }
  if (want.is_object()) {
    // With equal sizes, finding each wanted key below also proves that the result has no extra
    // ones.
    if (!got.is_object() || got.size() != want.size()) {
      why = "table differs: " + got.dump() + " vs " + want.dump();
      return false;
    }
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (!got.contains(it.key())) {
        why = "missing key " + it.key();
        return false;
      }
      if (!same_tagged(got[it.key()], it.value(), why)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() != want.size()) {
      why = "array differs: " + got.dump() + " vs " + want.dump();
      return false;
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!same_tagged(got[i], want[i], why)) return false;
    }
    return true;
  }
  // Reached when the expected JSON holds a bare scalar outside a tagged leaf; it counts as a
  // difference so that it cannot pass unnoticed.
  why = "unexpected expected value " + want.dump();
  return false;
}

TEST(TomlConformance, EveryListedFileOfTheSuite) {
  std::filesystem::path folder;
  TESSALOOM_TESTDATA(folder, base::testing::TestdataSuite::toml);
  const std::string suite = folder.string() + "/";
  std::ifstream list(suite + "files-toml-1.1.0");
  ASSERT_TRUE(list) << "the suite has no files-toml-1.1.0 under " << suite;
  // Failures are collected instead of asserted, so one run reports all the files that differ.
  std::vector<std::string> failures;
  std::size_t valid = 0, invalid = 0;
  std::string name;
  while (std::getline(list, name)) {
    if (!name.ends_with(".toml")) continue;
    std::string text = read_file(suite + name);
    auto parsed = base::parse_toml(text);
    // The folder in the listed name decides what is expected: under `invalid/` a refusal is the
    // whole test, while other files go on to the value and editor checks.
    if (name.starts_with("invalid/")) {
      ++invalid;
      if (parsed) failures.push_back(name + ": accepted");
      continue;
    }
    ++valid;
    if (!parsed) {
      failures.push_back(name + ": " + base::render_toml_error(parsed.error(), text));
      continue;
    }
    // Drops the five characters of `.toml`, so `valid/x.toml` is compared with `valid/x.json`.
    std::string json_name = name.substr(0, name.size() - 5) + ".json";
    // The final false turns off exceptions: unreadable JSON yields a discarded value, which is
    // reported for that file while the loop goes on.
    base::Json want = base::Json::parse(read_file(suite + json_name), nullptr, false);
    if (want.is_discarded()) {
      failures.push_back(json_name + ": expected value unreadable");
      continue;
    }
    std::string why;
    if (!same_tagged(base::toml_to_tagged_json(parsed->root), want, why)) {
      failures.push_back(name + ": " + why);
    }
    // The editor must hand back an untouched document byte for byte.
    auto editor = base::TomlEditor::parse(text);
    // This also runs when the values differed, so one file can appear twice in the report.
    if (!editor || editor->text() != text) failures.push_back(name + ": editor changed the text");
  }
  // Lower bounds on both counts keep a cut or nearly empty list from passing with nothing checked.
  EXPECT_GT(valid, 200u);
  EXPECT_GT(invalid, 400u);
  std::string report;
  for (const std::string& f : failures) report += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures:\n" << report;
}

}  // namespace

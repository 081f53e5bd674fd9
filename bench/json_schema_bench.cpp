// The answer-schema validator: compiling a typical structured-answer schema once per run, and
// checking one answer against it per turn (valid, and invalid with every violation collected).

#include <benchmark/benchmark.h>

#include "base/json/json_reader.hpp"
#include "base/schema/json_schema.hpp"
#include "base/json/json.hpp"

namespace {

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["verdict", "score", "findings"],
  "additionalProperties": false,
  "properties": {
    "verdict": {"enum": ["pass", "fail", "unsure"]},
    "score": {"type": "number", "minimum": 0, "maximum": 10},
    "summary": {"type": "string", "maxLength": 2000},
    "findings": {
      "type": "array",
      "maxItems": 50,
      "items": {"$ref": "#/$defs/finding"}
    }
  },
  "$defs": {
    "finding": {
      "type": "object",
      "required": ["file", "line", "severity"],
      "properties": {
        "file": {"type": "string", "pattern": "^[\\w./-]+\\.(cpp|hpp|md)$"},
        "line": {"type": "integer", "minimum": 1},
        "severity": {"enum": ["low", "medium", "high"]},
        "note": {"type": "string"}
      },
      "unevaluatedProperties": false
    }
  }
})";

base::Json answer(bool valid, int findings) {
  base::Json list = base::Json::array();
  for (int i = 0; i < findings; ++i) {
    list.push_back({{"file", valid ? "src/run/turn.cpp" : "src/run/turn.txt"},
                    {"line", valid ? 10 + i : -1},
                    {"severity", "medium"},
                    {"note", "a note of a few words about the finding"}});
  }
  return {{"verdict", valid ? "pass" : "maybe"},
          {"score", 7.5},
          {"summary", "a short summary"},
          {"findings", list}};
}

base::JsonSchema compiled() {
  return *base::compile_json_schema(*base::parse_json(kSchema));
}

void BM_CompileAnswerSchema(benchmark::State& state) {
  const base::Json schema = *base::parse_json(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(base::compile_json_schema(schema));
}
BENCHMARK(BM_CompileAnswerSchema);

void BM_ValidateValidAnswer(benchmark::State& state) {
  const base::JsonSchema schema = compiled();
  const base::Json value = answer(true, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateValidAnswer)->Arg(1)->Arg(20);

void BM_ValidateInvalidAnswer(benchmark::State& state) {
  const base::JsonSchema schema = compiled();
  const base::Json value = answer(false, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(value));
}
BENCHMARK(BM_ValidateInvalidAnswer)->Arg(1)->Arg(20);

}  // namespace

BENCHMARK_MAIN();

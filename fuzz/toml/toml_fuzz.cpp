// libFuzzer target for the TOML reader and editor. The code needs std::expected, which the
// installed clang cannot compile against libstdc++, so g++ instruments it (edge and comparison
// tracing) and clang's libFuzzer runtime drives it. From the repository root:
//   g++ -std=c++2b -g -O1 -fsanitize=address,undefined -fsanitize-coverage=trace-pc,trace-cmp \
//     -Ibuild/release/include/base fuzz/toml/toml_fuzz.cpp base/src/toml/*.cpp \
//     /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a \
//     -Wl,--allow-multiple-definition -lfmt -lpthread -o /tmp/toml_fuzz
//   mkdir -p /tmp/toml_corpus && /tmp/toml_fuzz -max_total_time=60 -max_len=4096 \
//     /tmp/toml_corpus ../shared/testdata/toml-test/tests/valid
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/toml/toml_editor.hpp"
#include "base/toml/toml_json.hpp"
#include "base/toml/toml_parser.hpp"

// libFuzzer no longer reads g++'s edge callback, so edges are hashed into libFuzzer's extra
// counters here (this definition wins over the runtime's through --allow-multiple-definition).
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t toml_fuzz_edges[1 << 16];

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& counter = toml_fuzz_edges[(pc ^ (pc >> 16)) & 0xFFFF];
  counter = static_cast<std::uint8_t>(counter + 1);
}

// g++ also traces floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto document = base::parse_toml(text);
  if (!document) {
    check(document.error().offset <= text.size());
    (void)base::render_toml_error(document.error(), text);
    return 0;
  }
  (void)base::toml_to_tagged_json(document->root);
  (void)base::toml_to_json(document->root)
      .dump(-1, ' ', false, base::Json::error_handler_t::replace);

  auto editor = base::TomlEditor::parse(text);
  check(editor.has_value() && editor->text() == text);
  // Edit along the paths the document already has: every edit must read back.
  const auto& entries = editor->root().as_table()->entries;
  if (entries.empty()) return 0;
  base::TomlKeyPath first{entries.front().key};
  base::TomlKeyPath last{entries.back().key};
  if (const auto* table = editor->find(last);
      table && table->is_table() && !table->as_table()->entries.empty()) {
    last.push_back(table->as_table()->entries.back().key);
  }
  (void)editor->set(last, base::make_toml_string("edited"));
  (void)editor->set({last.front(), "fuzz new key"},
                    base::make_toml_integer(base::TomlInteger::of(7)));
  (void)editor->remove(first);
  check(base::parse_toml(editor->text()).has_value());
  return 0;
}

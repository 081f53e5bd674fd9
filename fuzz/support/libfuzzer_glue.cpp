// What lets clang's libFuzzer runtime drive code that g++ instrumented, linked into every fuzz
// target. The code needs std::expected, which the installed clang cannot compile against
// libstdc++, so g++ instruments it (edge and comparison tracing) and libFuzzer runs it.
#include <cstdint>

// libFuzzer no longer reads g++'s edge callback, so edges are hashed into libFuzzer's extra
// counters here (this definition wins over the runtime's through --allow-multiple-definition).
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t fuzz_edges[1 << 16];

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& counter = fuzz_edges[(pc ^ (pc >> 16)) & 0xFFFF];
  counter = static_cast<std::uint8_t>(counter + 1);
}

// g++ also traces floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

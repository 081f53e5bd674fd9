#!/usr/bin/env bash
# Holds the release programs to the protections the distribution builds its own with, so that no
# later change drops one silently: a position-independent executable, full RELRO (relocations
# bound before main, the GOT read-only), the stack protector and checked string and memory calls
# in our own code, control-flow markers, and libcrypto taken from the system at run time rather
# than copied in. Usage: check_hardening.sh BUILD_DIR (a Release build).
set -euo pipefail
build=${1:?usage: check_hardening.sh BUILD_DIR}
status=0
fail() { echo "check_hardening: $*" >&2; status=1; }

for program in "$build/app/tessaloom" "$build/driver/bridlewick"; do
  [ -x "$program" ] || { fail "$program is missing: build the release programs first"; continue; }
  headers=$(readelf -W --file-header --program-headers --dynamic "$program")
  grep -q 'Type:[[:space:]]*DYN' <<<"$headers" || fail "$program is not position-independent"
  grep -Eq 'FLAGS_1.*PIE' <<<"$headers" || fail "$program is not marked as a PIE"
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$program has no RELRO segment"
  grep -Eq '\(BIND_NOW\)|FLAGS.*BIND_NOW' <<<"$headers" || fail "$program is not bound before main (-z now)"
  if grep -Eq 'NEEDED.*libcrypto' <<<"$headers"; then
    fail "$program links libcrypto at start; it is opened on first use"
  fi
  symbols=$(readelf -W --dyn-syms --syms "$program")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
  grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || fail "$program calls no checked (fortified) function"
  if grep -Eq ' (OPENSSL_init_crypto|EVP_Digest)$' <<<"$symbols"; then
    fail "$program carries its own copy of libcrypto"
  fi
  # The distribution's static libraries carry no control-flow property, so the program as a whole
  # is not marked; our own functions still open with their landing pad.
  if [ "$(uname -m)" = x86_64 ]; then
    objdump -d --no-show-raw-insn --disassemble=main "$program" | grep -A1 '<main>:' |
      grep -q endbr64 || fail "$program's own code lacks control-flow landing pads"
  fi
done

# Every translation unit of ours is compiled with the protections, not just the ones that
# happen to show a checked call in the programs.
commands="$build/compile_commands.json"
if [ -f "$commands" ]; then
  missing=$(jq -r '.[] | select((.command | contains("-fstack-protector-strong")) and
                                  (.command | contains("-D_FORTIFY_SOURCE=2")) and
                                  (.command | contains("-fcf-protection")) and
                                  (.command | test(" -O[23s]( |$)")) | not) | .file' "$commands")
  [ -z "$missing" ] || fail "compiled without the protections: $(echo "$missing" | head -5 | tr '\n' ' ')"
else
  fail "$commands is missing: configure the release build with CMake first"
fi
exit $status

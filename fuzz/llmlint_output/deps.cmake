set(FUZZ_DEPS vantorel)

set(FUZZ_DEPS quillmere)

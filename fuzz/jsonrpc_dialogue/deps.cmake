set(FUZZ_DEPS bridlewick_driver)

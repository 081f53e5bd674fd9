set(FUZZ_DEPS tessaloom_app)

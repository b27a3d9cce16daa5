# Window tests: programs and settings that only the tests under Xvfb use.

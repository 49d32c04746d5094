# End-to-end tests of what the walk leaves out (--exclude, --exclude-from,
# -x), in runs and checks. Labelled "threads": they run the tool with -j
# above 1, so the ThreadSanitizer build runs them too.
if(TARGET payload)
  add_executable(walk_options_test walk_options_test.cc)
  target_link_libraries(walk_options_test PRIVATE run_harness GTest::gtest GTest::gtest_main)
  target_compile_definitions(walk_options_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(walk_options_test payload)
  gtest_discover_tests(walk_options_test PROPERTIES LABELS threads)
endif()

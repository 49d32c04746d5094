# End-to-end checks of parts of a tree and of the NUL-terminated report.
# Labelled "threads": each check is made with -j 1 and -j 8, so the
# ThreadSanitizer build runs them too.
if(TARGET payload)
  add_executable(check_part_test check_part_test.cc)
  target_link_libraries(check_part_test PRIVATE run_harness GTest::gtest GTest::gtest_main)
  target_compile_definitions(check_part_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(check_part_test payload)
  gtest_discover_tests(check_part_test PROPERTIES LABELS threads)
endif()

# End-to-end runs of the built tool in temporary trees.
if(TARGET payload)
  add_executable(run_test run_test.cc)
  target_link_libraries(run_test PRIVATE run_harness GTest::gtest GTest::gtest_main)
  target_compile_definitions(run_test PRIVATE
    PAYLOAD_BINARY="$<TARGET_FILE:payload>" PAYLOAD_VERSION="${PROJECT_VERSION}")
  add_dependencies(run_test payload)
  gtest_discover_tests(run_test)
endif()

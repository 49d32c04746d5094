# The status line of the built tool on a pseudo-terminal and on a pipe.
if(TARGET payload)
  add_executable(progress_end_to_end_test progress_test.cc)
  target_link_libraries(progress_end_to_end_test PRIVATE util GTest::gtest_main)
  target_compile_definitions(progress_end_to_end_test
                             PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(progress_end_to_end_test payload)
  gtest_discover_tests(progress_end_to_end_test PROPERTIES TIMEOUT 240)
endif()

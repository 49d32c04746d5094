# The terminal status line of a run (a ProgressSink). The run links it and
# asks MakeTerminalProgress for one.
add_library(payload_progress STATIC progress_line.cc)
target_link_libraries(payload_progress PRIVATE logging)

if(PAYLOAD_TESTS)
  add_executable(payload_progress_test progress_line_test.cc)
  target_link_libraries(payload_progress_test PRIVATE payload_progress logging util
                        GTest::gtest_main)
  gtest_discover_tests(payload_progress_test)
endif()

# The command line of the built tool: usage errors, -C, -m, -j and -q.
if(TARGET payload)
  add_executable(command_line_test command_line_test.cc)
  target_link_libraries(command_line_test PRIVATE run_harness GTest::gtest GTest::gtest_main)
  target_compile_definitions(command_line_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(command_line_test payload)
  # A sanitizer's runtime, linked into the tool, starts threads before a
  # preloaded library could refuse them.
  if(NOT PAYLOAD_SANITIZE AND NOT PAYLOAD_TSAN)
    add_library(refuse_threads MODULE refuse_threads.cc)
    target_compile_definitions(command_line_test PRIVATE
      REFUSE_THREADS="$<TARGET_FILE:refuse_threads>")
    add_dependencies(command_line_test refuse_threads)
  endif()
  gtest_discover_tests(command_line_test)
endif()

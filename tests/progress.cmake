# The status line of the built tool on a pseudo-terminal and on a pipe, its
# clock made to leap at every reading so that it draws whatever the speed.
# Labelled "threads": some of its runs use -j 4, so the ThreadSanitizer
# build runs them too.
if(TARGET payload)
  add_library(advancing_clock MODULE advancing_clock.cc)
  target_link_libraries(advancing_clock PRIVATE ${CMAKE_DL_LIBS})

  add_executable(progress_end_to_end_test progress_test.cc)
  target_link_libraries(progress_end_to_end_test PRIVATE run_harness GTest::gtest_main)
  target_compile_definitions(progress_end_to_end_test PRIVATE
    PAYLOAD_BINARY="$<TARGET_FILE:payload>"
    ADVANCING_CLOCK="$<TARGET_FILE:advancing_clock>")
  add_dependencies(progress_end_to_end_test payload advancing_clock)
  gtest_discover_tests(progress_end_to_end_test PROPERTIES LABELS threads)
endif()

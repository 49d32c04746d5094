# End-to-end tests of the tool under attack: entries it cannot hash, hostile
# manifests under a memory limit, resource limits and signals mid-write.
if(TARGET payload)
  add_executable(hardening_test hardening_test.cc)
  target_link_libraries(hardening_test PRIVATE run_harness GTest::gtest GTest::gtest_main)
  target_compile_definitions(hardening_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(hardening_test payload)
  gtest_discover_tests(hardening_test)
endif()

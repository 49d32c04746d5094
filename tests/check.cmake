# End-to-end checks of the built tool against manifests (payload --check).
if(TARGET payload)
  add_executable(check_test check_test.cc)
  target_link_libraries(check_test PRIVATE run_harness GTest::gtest GTest::gtest_main)
  target_compile_definitions(check_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(check_test payload)
  gtest_discover_tests(check_test)
endif()

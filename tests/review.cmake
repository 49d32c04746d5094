# End-to-end tests of the built tool on hostile trees and manifests.
if(TARGET payload)
  add_executable(review_test review_test.cc run_harness.cc)
  target_link_libraries(review_test PRIVATE GTest::gtest GTest::gtest_main OpenSSL::Crypto)
  target_compile_definitions(review_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(review_test payload)
  gtest_discover_tests(review_test)
endif()

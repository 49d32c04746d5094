# Block hashes and the tree hash, whole-buffer and streaming.
add_library(payload_tree_hash STATIC tree_hash.cc tree_hasher.cc)
target_link_libraries(payload_tree_hash PRIVATE crypto)

if(PAYLOAD_TESTS)
  add_executable(payload_tree_hash_test tree_hash_test.cc tree_hasher_test.cc)
  target_link_libraries(payload_tree_hash_test
                        PRIVATE payload_tree_hash OpenSSL::Crypto GTest::gtest_main)
  gtest_discover_tests(payload_tree_hash_test)
endif()

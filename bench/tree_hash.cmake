# Tree hash against one-shot SHA-256, and the library's two context styles.
add_executable(tree_hash_bench tree_hash_bench.cc)
target_link_libraries(tree_hash_bench
                      PRIVATE hashing crypto benchmark::benchmark OpenSSL::Crypto)

# The check of a tree against its manifest: the manifest reader, on the
# JSON library's event parser (built without exceptions: only its
# non-throwing entry points are used), the comparison with its report, and
# RunCheck, which the executable calls for --check.
find_package(nlohmann_json 3 REQUIRED)

add_library(payload_check STATIC check.cc check_diff.cc manifest_reader.cc)
target_compile_definitions(payload_check PRIVATE JSON_NOEXCEPTION)
target_link_libraries(payload_check
  PUBLIC files
  PRIVATE payload_run payload_progress base_json logging nlohmann_json::nlohmann_json)

if(PAYLOAD_TESTS)
  add_executable(payload_check_test check_diff_test.cc manifest_reader_test.cc)
  # payload_run: the run's encoding of roots, which the reader must undo.
  target_link_libraries(payload_check_test PRIVATE payload_check payload_run GTest::gtest_main)
  gtest_discover_tests(payload_check_test)

  if(PAYLOAD_FUZZ)
    # The reader is compiled into the fuzzer itself, so that libFuzzer sees
    # its coverage (and the JSON library's).
    payload_add_fuzz_test(NAME manifest_reader_fuzzer
      SOURCES manifest_reader_fuzzer.cc manifest_reader.cc
      DEFINITIONS JSON_NOEXCEPTION
      LIBRARIES payload_run nlohmann_json::nlohmann_json
      CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/manifest_corpus
      ARGS -runs=100000 -max_len=4096 -rss_limit_mb=1024
           -dict=${CMAKE_CURRENT_SOURCE_DIR}/testdata/manifest_reader_fuzzer.dict)
  endif()
endif()

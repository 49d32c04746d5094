# The run: the walk-and-hash core, the manifest and its write, the exit
# callbacks, and the executable, whose main only reads its arguments and
# calls in.
add_library(payload_run STATIC
  build_payload.cc
  exit_callback_scope.cc
  hash_tree.cc
  log_path.cc
  manifest.cc
  mutex_lock.cc
  text_encoding.cc)
target_link_libraries(payload_run
  PUBLIC base files
  PRIVATE payload_tree_hash base_json logging)

add_executable(payload main.cc)
# payload_check comes from check.cmake, included after this fragment.
target_link_libraries(payload PRIVATE payload_run payload_check payload_progress files)
target_compile_definitions(payload PRIVATE PAYLOAD_VERSION="${PROJECT_VERSION}")
# Stack dumps of failed checks name the frames only with exported symbols.
set_target_properties(payload PROPERTIES ENABLE_EXPORTS ON)

if(PAYLOAD_TESTS)
  add_executable(payload_run_test
    exit_callback_scope_test.cc
    hash_tree_test.cc
    log_path_test.cc
    manifest_test.cc
    text_encoding_test.cc)
  target_link_libraries(payload_run_test PRIVATE payload_run logging GTest::gtest_main)
  gtest_discover_tests(payload_run_test)
endif()

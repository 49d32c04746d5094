# End-to-end tests of the walk: one answer per tree for any number of
# threads and any listing order, and directories swapped during or after
# the walk never leading it out of the tree. Labelled "threads": they run
# the tool with -j above 1, so the ThreadSanitizer build runs them too.
if(TARGET payload)
  add_library(tmpfs_tree STATIC tmpfs_tree.cc)
  target_link_libraries(tmpfs_tree PUBLIC files_test_util)

  add_executable(walk_end_to_end_test walk_test.cc)
  target_link_libraries(walk_end_to_end_test PRIVATE run_harness tmpfs_tree GTest::gtest GTest::gtest_main)
  target_compile_definitions(walk_end_to_end_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(walk_end_to_end_test payload)
  if(TARGET payload-mpi)
    find_program(MPIRUN NAMES mpirun mpiexec REQUIRED)
    target_compile_definitions(walk_end_to_end_test PRIVATE
      PAYLOAD_MPI_BINARY="$<TARGET_FILE:payload-mpi>" MPIRUN_BINARY="${MPIRUN}")
    add_dependencies(walk_end_to_end_test payload-mpi)
  endif()
  gtest_discover_tests(walk_end_to_end_test PROPERTIES LABELS threads)

  # Checks by payload-mpi on several ranks against payload on one thread,
  # for a table of trees and manifests, on the same scratch trees. Not
  # labelled "threads": the MPI library is not built for ThreadSanitizer.
  if(TARGET payload-mpi)
    add_executable(check_ranks_test check_ranks_test.cc)
    target_link_libraries(check_ranks_test PRIVATE run_harness tmpfs_tree GTest::gtest
                          GTest::gtest_main)
    target_compile_definitions(check_ranks_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>"
      PAYLOAD_MPI_BINARY="$<TARGET_FILE:payload-mpi>" MPIRUN_BINARY="${MPIRUN}")
    add_dependencies(check_ranks_test payload payload-mpi)
    gtest_discover_tests(check_ranks_test)
  endif()

  add_executable(walk_swap_test walk_swap_test.cc)
  target_link_libraries(walk_swap_test PRIVATE run_harness Threads::Threads
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(walk_swap_test PRIVATE PAYLOAD_BINARY="$<TARGET_FILE:payload>")
  add_dependencies(walk_swap_test payload)
  gtest_discover_tests(walk_swap_test PROPERTIES LABELS threads)
endif()

# End-to-end tests of payload-mpi under mpirun, where MPI was found: what
# only a job of several ranks meets (a refusal by every rank, a rank that
# sees another tree, a rank killed or stopped mid-run, rank 0's threads). Not labelled "threads": the
# MPI library itself is not built for ThreadSanitizer.
if(TARGET payload-mpi)
  find_program(MPIRUN NAMES mpirun mpiexec REQUIRED)
  add_executable(mpi_end_to_end_test mpi_test.cc)
  target_link_libraries(mpi_end_to_end_test PRIVATE run_harness Threads::Threads
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(mpi_end_to_end_test PRIVATE
    PAYLOAD_MPI_BINARY="$<TARGET_FILE:payload-mpi>" PAYLOAD_BINARY="$<TARGET_FILE:payload>"
    MPIRUN_BINARY="${MPIRUN}")
  add_dependencies(mpi_end_to_end_test payload-mpi payload)
  gtest_discover_tests(mpi_end_to_end_test)
endif()

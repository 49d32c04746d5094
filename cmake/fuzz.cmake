# payload_add_fuzz_test(NAME <name> SOURCES <files...> [LIBRARIES <targets...>]
#                       [DEFINITIONS <defs...>] [CORPUS <dir>] [ARGS <flags...>])
#
# Builds the libFuzzer executable <name> and registers it as a test that runs
# it with -seed=1 and the given flags (a fixed -runs=N among them), so that
# every run sees the same inputs. libFuzzer writes new inputs into the first
# corpus directory it is given: that is a scratch directory in the build
# tree, emptied before each run, and the committed CORPUS, when there is one,
# comes second and is only read.
function(payload_add_fuzz_test)
  cmake_parse_arguments(FUZZ "" "NAME;CORPUS" "SOURCES;LIBRARIES;DEFINITIONS;ARGS" ${ARGN})
  add_executable(${FUZZ_NAME} ${FUZZ_SOURCES})
  target_compile_definitions(${FUZZ_NAME} PRIVATE ${FUZZ_DEFINITIONS})
  target_compile_options(${FUZZ_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${FUZZ_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${FUZZ_NAME} PRIVATE ${FUZZ_LIBRARIES})
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${FUZZ_NAME}_scratch_corpus)
  add_test(NAME ${FUZZ_NAME}
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && shift && exec \"$@\""
            sh ${scratch}
            $<TARGET_FILE:${FUZZ_NAME}> -seed=1 ${FUZZ_ARGS} ${scratch} ${FUZZ_CORPUS})
endfunction()

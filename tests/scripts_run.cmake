# scripts/run on the sample tree kept in examples/; it builds the tool in a
# build directory of its own (build/tool), so it may take a while.
add_test(NAME scripts_run COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/scripts_run.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts_run PROPERTIES TIMEOUT 600)

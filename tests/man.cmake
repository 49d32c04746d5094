# The manual page formats without a single warning.
add_test(NAME man_lint
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/man_lint.sh
                 ${PROJECT_SOURCE_DIR}/doc/payload.1)
set_tests_properties(man_lint PROPERTIES SKIP_RETURN_CODE 77)

# The manual page formats without a single warning, and explains every
# message the tool's code can write on standard error.
add_test(NAME man_lint
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/man_lint.sh
                 ${PROJECT_SOURCE_DIR}/doc/payload.1)
add_test(NAME man_messages
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/man_messages.sh
                 ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/doc/payload.1)
set_tests_properties(man_lint man_messages PROPERTIES SKIP_RETURN_CODE 77)
# Every .TP of the page has a tag and stands in a list, not in the middle
# of a paragraph; read from the source, so man is not needed.
add_test(NAME man_structure
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/man_structure.sh
                 ${PROJECT_SOURCE_DIR}/doc/payload.1)
# The page's header names the version that is being built.
add_test(NAME man_version
         COMMAND grep -q "^\\.TH PAYLOAD 1 [0-9-]* \"payload ${PROJECT_VERSION}\""
                 ${PROJECT_SOURCE_DIR}/doc/payload.1)

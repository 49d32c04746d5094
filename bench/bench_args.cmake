# The bench scripts' shared command line (common.sh and bench_common.py):
# declared options, their defaults, what is refused, and what the Python
# half receives.
if(PAYLOAD_TESTS)
  add_test(NAME bench_common
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/common_test.sh ${PROJECT_SOURCE_DIR})
endif()

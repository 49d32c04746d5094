# The ident under which the built tool's lines reach the system log.
if(TARGET payload)
  add_library(syslog_witness MODULE syslog_witness.cc)
  target_link_libraries(syslog_witness PRIVATE ${CMAKE_DL_LIBS})
  add_test(NAME syslog_ident
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/syslog_ident.sh
                   $<TARGET_FILE:payload> $<TARGET_FILE:syslog_witness>)
  # The test runs the library inside the tool, so both must be built first.
  add_custom_target(syslog_ident_deps ALL DEPENDS payload syslog_witness)
endif()

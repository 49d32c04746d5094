# The Debian package as cpack builds it from this build directory: the tool
# in it is stripped, yet its failed checks still name their frames. A
# sanitizer build is never packaged (its runtime would also take the lock
# calls the preloaded library replaces), so the test is left out of those.
if(TARGET payload AND NOT PAYLOAD_SANITIZE AND NOT PAYLOAD_TSAN)
  add_library(refuse_mutex_init MODULE refuse_mutex_init.cc)
  add_test(NAME package_stripped
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/package_stripped.sh
                   ${CMAKE_BINARY_DIR}/CPackConfig.cmake $<TARGET_FILE:refuse_mutex_init>)
  add_custom_target(package_stripped_deps ALL DEPENDS payload refuse_mutex_init)
endif()

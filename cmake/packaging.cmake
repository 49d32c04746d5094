# Installation and the Debian package: the tool in bin/, its manual page in
# share/man/man1/ and the copyright file in share/doc/payload/. Included by the top level after every
# target exists; it needs none of the test or benchmark targets, so a build
# with those turned off installs and packages the same two files.
include(GNUInstallDirs)

if(TARGET payload)
  install(TARGETS payload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The manual page, compressed at build time when gzip is there, as Debian
# ships its pages: -n leaves the name and time out of the header, so the
# same page always gives the same bytes.
set(PAYLOAD_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/doc/payload.1)
find_program(PAYLOAD_GZIP gzip)
if(PAYLOAD_GZIP)
  set(PAYLOAD_MAN_INSTALLED ${CMAKE_CURRENT_BINARY_DIR}/doc/payload.1.gz)
  add_custom_command(
    OUTPUT ${PAYLOAD_MAN_INSTALLED}
    COMMAND ${CMAKE_COMMAND} -E copy ${PAYLOAD_MAN_PAGE} ${CMAKE_CURRENT_BINARY_DIR}/doc/payload.1
    COMMAND ${PAYLOAD_GZIP} -9 -n -f ${CMAKE_CURRENT_BINARY_DIR}/doc/payload.1
    DEPENDS ${PAYLOAD_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(payload_man ALL DEPENDS ${PAYLOAD_MAN_INSTALLED})
else()
  set(PAYLOAD_MAN_INSTALLED ${PAYLOAD_MAN_PAGE})
endif()
install(FILES ${PAYLOAD_MAN_INSTALLED} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME payload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "payload maintainers <maintainers@payload.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fingerprint a directory tree as SHA-256 tree hashes in one JSON manifest")
set(CPACK_PACKAGE_DESCRIPTION "payload walks the directory it is started in, hashes every file\n\
as a SHA-256 tree hash of 4096-byte blocks and writes one compact JSON\n\
manifest, payload.json. payload --check compares the tree with it later.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packaged tool is stripped: no debugging sections, no static symbol
# table. strip keeps the dynamic symbol table, which the tool exports its
# functions into (ENABLE_EXPORTS) so that a failed check's stack dump can
# name its frames; tests/package_stripped.sh checks both.
set(CPACK_STRIP_FILES ON)
# The library versions the binary was linked against decide the Depends
# line. A package that declares none would install and then fail to run,
# so packaging without dpkg-shlibdeps (package dpkg-dev) stops with an
# error; building and installing do not need it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/require_shlibdeps.cmake)
include(CPack)

# The copyright and licence, where Debian keeps them.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/payload)

# Run by cpack before it builds the package: the package's Depends line is
# computed by dpkg-shlibdeps, and a package without it would declare none.
find_program(PAYLOAD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT PAYLOAD_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps not found (install dpkg-dev): the package's "
                      "dependencies cannot be computed")
endif()

# Read by cpack for every package it makes. dpkg-shlibdeps looks up libraries and their shlibs for
# the host architecture of the build; for a cross build that is the target's, not this machine's.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  set(ENV{DEB_HOST_MULTIARCH} ${CPACK_QOR_HOST_MULTIARCH})
endif()

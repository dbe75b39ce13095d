# Read by cpack for every package it makes.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# dpkg-shlibdeps looks up libraries and their symbols for the host architecture of the build; for a
# cross build that is the target's, not this machine's.
set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(ENV{DEB_HOST_MULTIARCH} ${CPACK_QOR_HOST_MULTIARCH})

# Every date in the package (the changelog's, the files' times) is the commit's, so two builds of
# one commit give the same bytes. A date given from outside wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_QOR_SOURCE_DIR}" log -1 --format=%ct OUTPUT_VARIABLE epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "cpack: no commit date in ${CPACK_QOR_SOURCE_DIR}: set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

# The libraries the tool opens itself, with the versions what it binds asks for.
execute_process(COMMAND "${CPACK_QOR_SOURCE_DIR}/packaging/dl-depends" ${CPACK_QOR_HOST_MULTIARCH}
                        "${CPACK_QOR_SOURCE_DIR}"
                OUTPUT_VARIABLE opened ERROR_VARIABLE why OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cpack: the Depends of the libraries qor-pkg opens (${failed}):\n${why}")
endif()
string(REPLACE "\n" ", " opened "${opened}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${opened}, ${CPACK_QOR_PROGRAM_DEPENDS}")

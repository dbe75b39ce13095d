# Debian's build flags from dpkg-buildflags, every hardening feature on (fortified functions, stack
# protector, format checks, relocations read-only and bound at start), for the architecture built
# for, so the tool built here is the one its Debian package holds. QOR_BUILDFLAGS_COMPILE and
# QOR_BUILDFLAGS_LINK carry them to the targets the tool is made of; tests and tools keep their own.
# The file-name prefix map among them (the source tree becomes ".") keeps build paths out of the
# binary, so a rebuild elsewhere gives the same bytes.
# Left out where they cannot serve: sanitized and unoptimized builds (fortification needs
# optimization) and other compilers than GCC (the fuzzing build).
option(QOR_DPKG_BUILDFLAGS "Build the tool with the flags of dpkg-buildflags (hardening=+all)" ON)
set(QOR_BUILDFLAGS_COMPILE)
set(QOR_BUILDFLAGS_LINK)
find_program(QOR_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
if(NOT QOR_DPKG_BUILDFLAGS OR NOT QOR_DPKG_BUILDFLAGS_PROGRAM OR QOR_SANITIZE
   OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()

set(qor_buildflags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE qor_host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  list(APPEND qor_buildflags_env DEB_HOST_ARCH=${qor_host_arch})
endif()

foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # Run from the source tree: the prefix map names it.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${qor_buildflags_env} ${QOR_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE qor_${kind}
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (configure with -DQOR_DPKG_BUILDFLAGS=OFF to go without)")
  endif()
endforeach()

# The build tree gets a fixed name as well (generated headers live there, and it is where the
# compiler runs): a rebuild in a tree named otherwise gives the same debugging records, and so the
# same build ID. The later map wins for paths inside both.
separate_arguments(QOR_BUILDFLAGS_COMPILE UNIX_COMMAND
                   "${qor_CPPFLAGS} ${qor_CXXFLAGS} -ffile-prefix-map=${CMAKE_BINARY_DIR}=./build")
separate_arguments(QOR_BUILDFLAGS_LINK UNIX_COMMAND "${qor_LDFLAGS}")
message(STATUS "dpkg-buildflags for the tool: ${QOR_BUILDFLAGS_COMPILE} ${QOR_BUILDFLAGS_LINK}")

# Debian package of qor-pkg (CPack DEB) for the architecture this tree builds for: everything
# `cmake --install` installs (the binary, the man page, the bash completion), under /usr, stripped,
# with the copyright and changelog Debian asks for, and dependencies read off the binary.
#   cd build && cpack -G DEB        (make deb builds the amd64 and the arm64 one into dist/)
# Everything a package holds, buildable alone: a cross build configured with
# -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON builds this target and packs without building the rest.
add_custom_target(qor-deb-files)
add_dependencies(qor-deb-files qor-pkg)
if(TARGET qor-pkg-man)
  add_dependencies(qor-deb-files qor-pkg-man)
endif()

set(QOR_DEB_MAINTAINER "Qorvix Team <qor-pkg@qorvix.com>" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qor-pkg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Qorvix")
set(CPACK_PACKAGE_CONTACT "${QOR_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "package manager for Qorvix applications")
set(CPACK_PACKAGE_DESCRIPTION
    "qor-pkg installs, updates and removes applications from a Qorvix package\n"
    "center. It keeps a local catalogue of the center's applications, resolves\n"
    "their dependencies, downloads and verifies packages, and installs them with\n"
    "dpkg, reporting progress and results to the platform's application service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QOR_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# The package's architecture is the target's, not the build machine's: a cross build says so through
# its multiarch triplet (aarch64-linux-gnu -> arm64).
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE QOR_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QOR_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT QOR_DEB_ARCH)
  message(WARNING "Packaging: no Debian architecture found; cpack will not make a .deb here")
  return()
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QOR_DEB_ARCH})

# The libraries the binary links: dpkg-shlibdeps names their packages, for the target's architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_QOR_HOST_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})

# The libraries the tool opens itself on first use (internal/pkg/dl) are not in the binary's NEEDED
# list, so dpkg-shlibdeps cannot see them: packaging/dl-depends names them, with the minimum versions
# the functions and options the tool uses ask for. It runs when cpack packs (cpack-project.cmake), so
# the Depends follow the sources as they are then. Programs the tool runs beyond the essential set:
# gpg opens sealed packages, ps serves `status`, apt-cache lists reverse dependencies on removal.
# `status` runs awk too, but awk is not declared: Debian holds it de facto essential (mawk is of
# priority required, in every Debian root), and a relation on it is an error to lintian. And the
# system's trust store (with update-ca-certificates, which the README's set-up of a private center
# runs): every https request is verified against it, and libcurl only recommends it, so a device
# installed without recommends would have none and every https request would fail.
set(CPACK_QOR_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_QOR_PROGRAM_DEPENDS "gpg, procps, apt, ca-certificates")

# Made on the device by the package: the state directory and the info log (postinst); taken away
# on purge (postrm); the source list and the log rotation kept as conffiles across upgrades (a source
# list already there is kept without a question: preinst).
set(CPACK_QOR_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CPACK_QOR_DEB_DIR}/preinst ${CPACK_QOR_DEB_DIR}/postinst
                                       ${CPACK_QOR_DEB_DIR}/postrm ${CPACK_QOR_DEB_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Run by cpack: dpkg-shlibdeps must look for the target architecture's libraries.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake)
# Run by cpack on the staged tree: programs without their .comment, compressed man pages, copyright
# and changelog.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-finish.cmake)
set(CPACK_QOR_COPYRIGHT ${PROJECT_SOURCE_DIR}/packaging/copyright)
# The target's strip: the pre-build script takes what cpack's stripping leaves behind.
set(CPACK_QOR_STRIP ${CMAKE_STRIP})

include(CPack)

# Run by cpack on the staged tree before it is packed: what a Debian package needs beyond what
# `cmake --install` puts there. Programs without .comment; man pages dated by the package and compressed (gzip -9n: no name or time stamp inside, so the
# package is reproducible); the copyright file; a changelog for this version.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(prefix "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${prefix}")
  message(FATAL_ERROR "deb-finish: no staged tree at ${prefix}")
endif()

# The programs as Debian strips its own: without the compiler's name and version (.comment), which
# the symbols cpack's strip took away leave behind and nothing reads.
file(GLOB programs "${prefix}/bin/*")
foreach(program ${programs})
  execute_process(COMMAND "${CPACK_QOR_STRIP}" --remove-section=.comment "${program}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "deb-finish: ${CPACK_QOR_STRIP} --remove-section=.comment ${program} failed")
  endif()
endforeach()

# A page is dated by the package's date, not by the day it was made: scdoc writes the day it ran, so
# a tree built just before midnight and its rebuild just after would differ.
string(TIMESTAMP day "%Y-%m-%d" UTC)
file(GLOB_RECURSE pages "${prefix}/share/man/*")
foreach(page ${pages})
  if(page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -d "${page}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "deb-finish: gzip -d ${page} failed")
    endif()
    string(REGEX REPLACE "\\.gz$" "" page "${page}")
  endif()
  file(READ "${page}" text)
  string(REGEX REPLACE "(^|\n)(\\.TH \"[^\"]*\" \"[^\"]*\" )\"[0-9-]+\"" "\\1\\2\"${day}\"" dated "${text}")
  if(dated STREQUAL text AND NOT text MATCHES "(^|\n)\\.TH [^\n]*\"${day}\"")
    message(FATAL_ERROR "deb-finish: ${page} has no dated .TH line")
  endif()
  file(WRITE "${page}" "${dated}")
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "deb-finish: gzip ${page} failed")
  endif()
endforeach()

set(doc "${prefix}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_QOR_COPYRIGHT}" "${doc}/copyright")

# A native package's changelog: one entry for the version packed. The date honours
# SOURCE_DATE_EPOCH, so a rebuild of the same sources gives the same file.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "deb-finish: gzip changelog failed")
endif()

# The files a package holds outside the install prefix. The source list ships empty, as a conffile:
# every command finds it from the first run, an operator's addresses survive upgrades, and its mode
# is the package's (0644) rather than whatever made it first. The info log's rotation.
file(MAKE_DIRECTORY "${root}/etc/apt" "${root}/etc/logrotate.d")
file(WRITE "${root}/etc/apt/qor_sources.list" "")
file(COPY_FILE "${CPACK_QOR_DEB_DIR}/logrotate" "${root}/etc/logrotate.d/${CPACK_PACKAGE_NAME}")
# What lintian reports that the tool's own behaviour asks for (each with its reason in the file).
file(MAKE_DIRECTORY "${prefix}/share/lintian/overrides")
file(COPY_FILE "${CPACK_QOR_DEB_DIR}/lintian-overrides" "${prefix}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")

# Whatever the umask of the build was: directories 0755, files 0644, programs 0755.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
foreach(entry ${entries})
  if(IS_SYMLINK "${entry}")
    continue()
  elseif(IS_DIRECTORY "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                      WORLD_EXECUTE)
  elseif(entry MATCHES "/bin/[^/]+$")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                      WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()

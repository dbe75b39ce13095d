# What `cmake --install` puts on a machine: the tool, its manual page and its bash completion.
include(GNUInstallDirs)

find_program(QOR_SCDOC scdoc REQUIRED)
find_program(QOR_GZIP gzip REQUIRED)
set(QOR_MAN_SOURCE ${CMAKE_SOURCE_DIR}/docs/qor-pkg.1.scd)
set(QOR_MAN_PAGE ${CMAKE_BINARY_DIR}/docs/qor-pkg.1)
# Compressed without a name or time stamp, so the same source gives the same bytes.
add_custom_command(
  OUTPUT ${QOR_MAN_PAGE} ${QOR_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
  COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && \"$3\" -9nc \"$2\" > \"$2.gz\"" ${QOR_SCDOC} ${QOR_MAN_SOURCE}
          ${QOR_MAN_PAGE} ${QOR_GZIP}
  DEPENDS ${QOR_MAN_SOURCE}
  COMMENT "Manual page qor-pkg(1)"
  VERBATIM)
add_custom_target(qor-pkg-man ALL DEPENDS ${QOR_MAN_PAGE} ${QOR_MAN_PAGE}.gz)

install(TARGETS qor-pkg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QOR_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/completions/qor-pkg.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME qor-pkg)

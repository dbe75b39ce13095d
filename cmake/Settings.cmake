# Values shipped with the tool. Change them at configure time, e.g.
#   cmake -DQOR_DEFAULT_SOURCE=https://center.example -B build
set(QOR_DEFAULT_SOURCE "https://pkgcenter.qorvix.com" CACHE STRING "Default package-center address (no trailing /)")
set(QOR_OUTBOUND_PROBE "8.8.8.8:53" CACHE STRING "Address whose route names the outbound interface")
set(QOR_PACKAGE_PASSPHRASE "Pwmoltr6zen" CACHE STRING "Passphrase of .qor.gpg packages")
set(QOR_PTF_KEY "qorvixSysInfoKey" CACHE STRING "AES-128 key of the platform information file (16 printable characters)")
set(QOR_PTF_IV "qorvixSysInfoIV!" CACHE STRING "AES-128 IV of the platform information file (16 printable characters)")
foreach(v QOR_PTF_KEY QOR_PTF_IV)
  string(LENGTH "${${v}}" len)
  if(NOT len EQUAL 16)
    message(FATAL_ERROR "${v} must be 16 characters long")
  endif()
  string(SUBSTRING "${${v}}" 0 8 ${v}_A)
  string(SUBSTRING "${${v}}" 8 8 ${v}_B)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/internal/pkg/settings/settings.h.in
               ${CMAKE_BINARY_DIR}/generated/internal/pkg/settings/settings.h @ONLY)

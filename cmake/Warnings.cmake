# Strict warnings everywhere; CI turns them into errors.
option(QOR_WERROR "Treat warnings as errors" OFF)
set(QOR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
if(QOR_WERROR)
  list(APPEND QOR_WARNINGS -Werror)
endif()

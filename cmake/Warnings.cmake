# Strict warnings everywhere; CI turns them into errors.
option(QOR_WERROR "Treat warnings as errors" OFF)
# Designated initializers leave the fields they skip value-initialized on purpose; g++ 12 still
# warns about them under -Wextra.
set(QOR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
if(QOR_WERROR)
  list(APPEND QOR_WARNINGS -Werror)
endif()

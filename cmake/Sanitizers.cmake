# A second build runs the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
option(QOR_SANITIZE "Build with -fsanitize=address,undefined" OFF)
if(QOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

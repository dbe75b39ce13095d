# Initial cache of the fuzzing build (cmake -C fuzz/cache.cmake ...): clang with libFuzzer, every
# object of the tree instrumented for coverage, AddressSanitizer and UndefinedBehaviorSanitizer.
#
# libstdc++ 12 shows std::expected only to compilers that announce C++20 concepts in full
# (__cpp_concepts >= 202002L). clang 16 implements what <expected> needs (conditionally trivial
# special members) but still announces 201907L, so the announcement is raised by hand.
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(CMAKE_CXX_FLAGS
    "-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=address,undefined" CACHE STRING "")
set(QOR_BUILD_FUZZ ON CACHE BOOL "")
set(QOR_BUILD_TESTS OFF CACHE BOOL "")
set(QOR_BUILD_BENCH OFF CACHE BOOL "")
set(QOR_WERROR OFF CACHE BOOL "")

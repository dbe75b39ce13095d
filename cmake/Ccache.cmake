# The compiler cache: every tree compiles through ccache when it is installed (make deps installs it),
# so a tree built again, in this clone or in another one anywhere (CI clones to a new place each run,
# make fresh-check builds in a new root), takes unchanged objects from the cache. What makes a hit
# across places is told through the launcher itself, so it does not rest on anyone's ccache.conf:
# paths below the source tree go to the compiler relative to the build tree (CCACHE_BASEDIR), and
# the working directory stays out of the key (CCACHE_NOHASHDIR).
#
# Relative paths change what the compiler writes into the debugging records, and the objects of the
# tool itself must be the bytes a build without the cache gives (its Debian package is rebuilt
# elsewhere and compared byte for byte). Those targets take QOR_CCACHE_EXACT_LAUNCHER, which hands
# the compiler its command line untouched: as their prefix maps name the source tree, they hit only
# in a tree at the same place.
#
# -DQOR_CCACHE=OFF, or a CMAKE_CXX_COMPILER_LAUNCHER of one's own, goes without.
option(QOR_CCACHE "Compile through ccache when it is installed" ON)
set(QOR_CCACHE_EXACT_LAUNCHER)
find_program(QOR_CCACHE_PROGRAM ccache)
find_program(QOR_ENV_PROGRAM env)
if(QOR_CCACHE AND QOR_CCACHE_PROGRAM AND QOR_ENV_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${QOR_ENV_PROGRAM} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${QOR_CCACHE_PROGRAM})
  set(QOR_CCACHE_EXACT_LAUNCHER ${QOR_ENV_PROGRAM} CCACHE_BASEDIR= ${QOR_CCACHE_PROGRAM})
  message(STATUS "ccache: ${QOR_CCACHE_PROGRAM}")
endif()

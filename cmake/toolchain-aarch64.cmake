# Cross-build for 64-bit Arm with Debian's cross compiler and the arm64 (multiarch) -dev packages:
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/toolchain-aarch64.cmake
# Headers and libraries come from /usr/include and /usr/lib/aarch64-linux-gnu, where
# `dpkg --add-architecture arm64` puts them, not from a separate sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QOR_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QOR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QOR_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QOR_CROSS_TRIPLE})

# find_library/find_package look in the multiarch directory of the target (lib/aarch64-linux-gnu)
# before plain lib/, and the host's own libraries live under lib/x86_64-linux-gnu: no mix-up.
# Programs (pkg-config, scdoc) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config answers for the target only: the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QOR_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

set(ENV{PKG_CONFIG_PATH} "")

# Target programs run on this machine through the user-mode emulator (no binfmt_misc needed). No
# "-L /usr/aarch64-linux-gnu": that is the cross compiler's own glibc, a different build from the
# multiarch libc6:arm64 the libraries come with, and its loader with the other libc hangs at start-up.
find_program(QOR_QEMU_AARCH64 qemu-aarch64-static)
if(QOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QOR_QEMU_AARCH64})
endif()

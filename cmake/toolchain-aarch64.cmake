# Cross-build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, against the arm64 -dev
# packages of Debian's multiarch (/usr/lib/aarch64-linux-gnu), running the built programs under
# qemu-aarch64 (qemu-user).
#
#   cmake --preset arm64     (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KVARN_ARM64_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KVARN_ARM64_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KVARN_ARM64_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KVARN_ARM64_TRIPLET})

# Multiarch: the target's libraries sit in the host's tree under their own triplet folder, its
# headers beside the host's. Programs come from the host; libraries and packages only from the
# target's folders, so no amd64 library can be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${KVARN_ARM64_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config answers from the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KVARN_ARM64_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest and custom commands start the built programs through qemu-user; the arm64 loader and
# libraries are found in the multiarch tree (/lib/ld-linux-aarch64.so.1).
find_program(KVARN_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
if(KVARN_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KVARN_QEMU_AARCH64})
endif()

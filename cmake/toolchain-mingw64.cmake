# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, for std::thread and
# std::mutex), running the Windows test binaries under Wine.
#
#   cmake --preset windows     (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVARN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVARN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVARN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KVARN_MINGW_TRIPLET}-windres)

# Headers, libraries and packages come from the target's tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KVARN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ and GCC run-times and winpthread are linked in, so every DLL and program needs nothing
# beyond the DLLs of Windows itself. This is the one place of these flags: they apply to every
# program and library of the build.
set(_kvarn_static_runtime "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_kvarn_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_kvarn_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_kvarn_static_runtime}")

# GCC keeps the Windows x64 stack 16-byte aligned only, but spills AVX registers with aligned
# 32- and 64-byte moves; the assembler turns those into unaligned moves, so run-time chosen AVX2
# and AVX-512 kernels cannot fault on a spill.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# ctest and custom commands start the built programs through the 64-bit Wine loader (Debian keeps
# it out of PATH; its "wine" wrapper prefers a 32-bit loader when one is installed).
find_program(KVARN_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine /opt/wine-stable/bin
             NO_CMAKE_FIND_ROOT_PATH)
if(KVARN_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KVARN_WINE64})
endif()

# Google Highway: the SIMD library every per-CPU kernel is written with (src/ipm/simd/dispatch.h).
#
# Found through its CMake package (hwy::hwy, Debian's libhwy-dev) or, failing that, pkg-config
# (libhwy), so a cross toolchain redirects it the usual ways: CMAKE_FIND_ROOT_PATH or hwy_DIR for
# the package, PKG_CONFIG_LIBDIR for pkg-config. Required: there is no build without it.
#
# kvarn_highway carries Highway and the choice of targets each kernel source is compiled for:
# every target the compiler can build (the scalar fallback too, which the portable level runs),
# AVX-512 with VBMI (AVX3_DL) on x86, and no SSSE3 (no level of ours stops there).
find_package(hwy CONFIG QUIET)
if(NOT TARGET hwy::hwy)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(KVARN_HWY REQUIRED IMPORTED_TARGET GLOBAL libhwy)
    add_library(hwy::hwy ALIAS PkgConfig::KVARN_HWY)
endif()

add_library(kvarn_highway INTERFACE)
target_link_libraries(kvarn_highway INTERFACE hwy::hwy)
target_compile_definitions(kvarn_highway INTERFACE HWY_COMPILE_ALL_ATTAINABLE HWY_WANT_AVX3_DL
                                                   HWY_DISABLED_TARGETS=HWY_SSSE3)

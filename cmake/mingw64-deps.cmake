# Third-party libraries of the Windows cross-build, supplied without changing the project's own
# find_package() calls. The windows preset loads this file through CMAKE_PROJECT_TOP_LEVEL_INCLUDES;
# it answers find_package() for:
#   GTest  built from the GoogleTest sources of Debian's googletest package (/usr/src/googletest)
#   JPEG   libjpeg-turbo cross-built into the build tree (a static library) by
#          scripts/windows/build-libjpeg.sh, which scripts/windows/test-windows.sh runs first
#   PNG    libpng cross-built the same way (static) by scripts/windows/build-libpng.sh
#   TIFF   libtiff cross-built the same way (static; Deflate and CCITT) by
#          scripts/windows/build-libtiff.sh; TIFF::TIFF brings the static zlib along
#   HWY    Google Highway cross-built the same way (static libhwy.a) by
#          scripts/windows/build-highway.sh: its CMake package (hwy::hwy), also under the name
#          hwy; pkg-config answers libhwy from the same prefix
#   ZLIB   mingw-w64's zlib (Debian's libz-mingw-w64-dev), its static library: libpng and libtiff
#          need it, and no DLL or program of the build may need zlib1.dll
# Every other package is found the usual way, in the mingw-w64 tree.
set(KVARN_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources for the cross-build")
set(KVARN_WINDOWS_DEPS_PREFIX ${CMAKE_BINARY_DIR}/deps/prefix CACHE PATH
    "Install prefix of the libraries cross-built for Windows")

# pkg-config reads the .pc files of the cross-built libraries only, never the build host's.
set(ENV{PKG_CONFIG_LIBDIR} ${KVARN_WINDOWS_DEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

function(kvarn_provide_dependency method name)
    if(name STREQUAL "GTest")
        kvarn_add_googletest()
        set(GTest_FOUND TRUE PARENT_SCOPE)
    elseif(name STREQUAL "JPEG")
        if(NOT EXISTS ${KVARN_WINDOWS_DEPS_PREFIX}/include/jpeglib.h)
            message(STATUS "libjpeg for Windows not built: run scripts/windows/build-libjpeg.sh")
            return()
        endif()
        list(APPEND CMAKE_FIND_ROOT_PATH ${KVARN_WINDOWS_DEPS_PREFIX})
        find_package(JPEG ${ARGN} BYPASS_PROVIDER)
        foreach(var JPEG_FOUND JPEG_INCLUDE_DIRS JPEG_LIBRARIES JPEG_VERSION JPEG_INCLUDE_DIR
                    JPEG_LIBRARY)
            set(${var} ${${var}} PARENT_SCOPE)
        endforeach()
    elseif(name STREQUAL "PNG")
        if(NOT EXISTS ${KVARN_WINDOWS_DEPS_PREFIX}/include/png.h)
            message(STATUS "libpng for Windows not built: run scripts/windows/build-libpng.sh")
            return()
        endif()
        # The prefix first: its libpng, never one of the mingw-w64 tree.
        list(PREPEND CMAKE_FIND_ROOT_PATH ${KVARN_WINDOWS_DEPS_PREFIX})
        set(ZLIB_USE_STATIC_LIBS ON)
        find_package(PNG ${ARGN} BYPASS_PROVIDER)
        foreach(var PNG_FOUND PNG_INCLUDE_DIRS PNG_LIBRARIES PNG_DEFINITIONS PNG_VERSION_STRING
                    PNG_INCLUDE_DIR ZLIB_FOUND ZLIB_INCLUDE_DIRS ZLIB_LIBRARIES ZLIB_VERSION_STRING)
            set(${var} ${${var}} PARENT_SCOPE)
        endforeach()
    elseif(name STREQUAL "TIFF")
        if(NOT EXISTS ${KVARN_WINDOWS_DEPS_PREFIX}/include/tiffio.h)
            message(STATUS "libtiff for Windows not built: run scripts/windows/build-libtiff.sh")
            return()
        endif()
        list(PREPEND CMAKE_FIND_ROOT_PATH ${KVARN_WINDOWS_DEPS_PREFIX})
        find_package(TIFF ${ARGN} BYPASS_PROVIDER)
        set(ZLIB_USE_STATIC_LIBS ON)
        find_package(ZLIB BYPASS_PROVIDER)
        if(TIFF_FOUND AND ZLIB_FOUND)
            # A static libtiff: its Deflate codec needs zlib at the program's link.
            set_property(TARGET TIFF::TIFF APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
            list(APPEND TIFF_LIBRARIES ${ZLIB_LIBRARIES})
        else()
            set(TIFF_FOUND FALSE)
        endif()
        foreach(var TIFF_FOUND TIFF_INCLUDE_DIRS TIFF_LIBRARIES TIFF_VERSION_STRING TIFF_INCLUDE_DIR)
            set(${var} ${${var}} PARENT_SCOPE)
        endforeach()
    elseif(name STREQUAL "HWY" OR name STREQUAL "hwy")
        if(NOT EXISTS ${KVARN_WINDOWS_DEPS_PREFIX}/include/hwy/highway.h)
            message(STATUS "Highway for Windows not built: run scripts/windows/build-highway.sh")
            return()
        endif()
        list(PREPEND CMAKE_FIND_ROOT_PATH ${KVARN_WINDOWS_DEPS_PREFIX})
        find_package(${name} ${ARGN} BYPASS_PROVIDER)
        foreach(var ${name}_FOUND ${name}_DIR ${name}_VERSION)
            set(${var} ${${var}} PARENT_SCOPE)
        endforeach()
    elseif(name STREQUAL "ZLIB")
        set(ZLIB_USE_STATIC_LIBS ON)
        find_package(ZLIB ${ARGN} BYPASS_PROVIDER)
        foreach(var ZLIB_FOUND ZLIB_INCLUDE_DIRS ZLIB_LIBRARIES ZLIB_VERSION_STRING)
            set(${var} ${${var}} PARENT_SCOPE)
        endforeach()
    endif()
endfunction()

# GoogleTest and GoogleMock as static libraries of this build, under the names FindGTest gives.
function(kvarn_add_googletest)
    if(TARGET gtest)
        return()
    endif()
    if(NOT EXISTS ${KVARN_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest sources not found in ${KVARN_GOOGLETEST_SOURCE_DIR} "
                            "(apt-get install googletest, or set KVARN_GOOGLETEST_SOURCE_DIR)")
    endif()
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # Windows' own threads and locks instead of winpthread's.
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    add_subdirectory(${KVARN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest
                     EXCLUDE_FROM_ALL SYSTEM)
    foreach(lib gtest gtest_main gmock gmock_main)
        if(NOT TARGET GTest::${lib})
            add_library(GTest::${lib} ALIAS ${lib})
        endif()
    endforeach()
endfunction()

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Windows")
    cmake_language(SET_DEPENDENCY_PROVIDER kvarn_provide_dependency SUPPORTED_METHODS FIND_PACKAGE)
endif()

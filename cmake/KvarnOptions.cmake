# Warnings and sanitizers for the project's own targets.
set(KVARN_SANITIZERS "" CACHE STRING "Sanitizers for every target: address;undefined, thread or empty")

add_library(kvarn_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(kvarn_warnings INTERFACE -Wall -Wextra -Werror -Wshadow -Wconversion
        -Wsign-conversion -Wnon-virtual-dtor -Woverloaded-virtual)
endif()

if(KVARN_SANITIZERS)
    list(JOIN KVARN_SANITIZERS "," _kvarn_san)
    add_compile_options(-fsanitize=${_kvarn_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_kvarn_san})
endif()

# GNU unique symbols would keep a dlclose'd library loaded; the library must unload for real.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
    add_compile_options(-fno-gnu-unique)
endif()

# The fuzz targets as libFuzzer programs (the fuzz preset, with Debian clang); off, each target is
# a replay program run by CTest.
option(KVARN_FUZZ "Build the fuzz targets as libFuzzer programs" OFF)

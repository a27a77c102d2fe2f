# One version for everything: project(Kvarn VERSION ...) in the root CMakeLists.txt. It names the
# packages, the Linux SONAME and the Windows version resources; the public header repeats it as
# literals (KVARN_VERSION...) so that it reads the same from an installed tree without a generated
# file, and configuring stops when the two differ.

function(kvarn_check_header_version)
    set(header ${PROJECT_SOURCE_DIR}/include/kvarn/scanlib.h)
    file(STRINGS ${header} lines REGEX "^#define KVARN_VERSION")
    set(found)
    foreach(part MAJOR MINOR PATCH)
        if(NOT lines MATCHES "#define KVARN_VERSION_${part} ([0-9]+)")
            message(FATAL_ERROR "${header} lacks KVARN_VERSION_${part}")
        endif()
        list(APPEND found ${CMAKE_MATCH_1})
    endforeach()
    if(NOT lines MATCHES "#define KVARN_VERSION \"([^\"]*)\"")
        message(FATAL_ERROR "${header} lacks KVARN_VERSION")
    endif()
    list(JOIN found . parts)
    if(NOT parts STREQUAL PROJECT_VERSION OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "${header} says version ${parts} (\"${CMAKE_MATCH_1}\"), the project "
                            "${PROJECT_VERSION}: change both together")
    endif()
endfunction()

# Linux: <name>.so.<version> with the SONAME <name>.so.<major>, and <name>.so beside them, the name
# the tools and callers load the library by.
function(kvarn_set_library_version)
    if(NOT WIN32)
        set_target_properties(${ARGN} PROPERTIES VERSION ${PROJECT_VERSION}
                                                 SOVERSION ${PROJECT_VERSION_MAJOR})
    endif()
endfunction()

# Windows: a VERSIONINFO resource (product, version, description, file name) in the module, which
# Explorer shows in the file's properties.
function(kvarn_add_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(KVARN_RC_FILE_TYPE VFT_APP)
    else()
        set(KVARN_RC_FILE_TYPE VFT_DLL)
    endif()
    set(KVARN_RC_DESCRIPTION "${description}")
    set(KVARN_RC_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
    set(KVARN_RC_INTERNAL_NAME "$<TARGET_FILE_BASE_NAME:${target}>")
    string(REPLACE . , KVARN_RC_NUMBERS "${PROJECT_VERSION}.0")
    set(template ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc.in)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/KvarnVersion.rc.in ${template} @ONLY)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc INPUT ${template})
    # Compiled on its own, without the C and C++ options of the target, which windres refuses.
    add_library(${target}_version OBJECT ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version>)
endfunction()

kvarn_check_header_version()
if(WIN32)
    enable_language(RC)
endif()

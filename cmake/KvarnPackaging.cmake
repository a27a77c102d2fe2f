# What `cmake --install` puts down beside the libraries, headers and tools, and the packages CPack
# makes of it (scripts/package.sh):
#   Linux    the CMake package (find_package(Kvarn): Kvarn::KvarnScan, Kvarn::platform), kvarn.pc,
#            the simulator beside KvarnScan.so (the library's system directory), the README and an
#            example registry file as documentation; a .deb
#   Windows  KvarnScan.def, the import libraries libKvarnScan.dll.a (MinGW) and KvarnScan.lib
#            (MSVC, made from the .def by dlltool), README-windows.txt, an example .reg file; a .zip
# Included at the end of the root CMakeLists.txt, when every target exists.
include(CMakePackageConfigHelpers)

set(KVARN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(KVARN_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvarn)
set(KVARN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kvarn)

kvarn_set_library_version(KvarnScan kvarn_platform)
kvarn_add_version_resource(KvarnScan "Kvarn scan library")
kvarn_add_version_resource(KvarDFIL "Kvarn scanner simulator")
if(TARGET kvarn-scan)
    kvarn_add_version_resource(kvarn-scan "Kvarn scan tool")
endif()
if(TARGET kvarn-ipm)
    kvarn_add_version_resource(kvarn-ipm "Kvarn image filter tool")
endif()
if(TARGET kvarn-escl)
    kvarn_add_version_resource(kvarn-escl "Kvarn eSCL scan server")
endif()

# Linux: the CMake package and the pkg-config file -----------------------------------------------

# The imported targets are written here rather than exported from the build's targets, so that
# no include folder or option of the build tree can reach a caller.
function(kvarn_install_cmake_package)
    set(KVARN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
    set(KVARN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/package)
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KvarnConfig.cmake.in
        ${dir}/KvarnConfig.cmake.in INSTALL_DESTINATION ${KVARN_INSTALL_CMAKEDIR}
        PATH_VARS KVARN_INSTALL_INCLUDEDIR KVARN_INSTALL_LIBDIR)
    # The library file names and SONAMEs, known once the targets are generated.
    file(GENERATE OUTPUT ${dir}/KvarnConfig.cmake INPUT ${dir}/KvarnConfig.cmake.in)
    # 0.x releases keep their interface within a minor version only.
    write_basic_package_version_file(${dir}/KvarnConfigVersion.cmake
        COMPATIBILITY SameMinorVersion)
    install(FILES ${dir}/KvarnConfig.cmake ${dir}/KvarnConfigVersion.cmake
            DESTINATION ${KVARN_INSTALL_CMAKEDIR})
endfunction()

# kvarn.pc names the prefix it is installed to, which `cmake --install --prefix` and CPack choose
# only at install time, so it is written then.
function(kvarn_install_pkg_config)
    set(template ${CMAKE_CURRENT_BINARY_DIR}/package/kvarn.pc.in)
    set(KVARN_PC_PREFIX "@KVARN_PC_PREFIX@")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/kvarn.pc.in ${template} @ONLY)
    # Made in a folder of each destination's own, for installs that run at the same time.
    set(out ${CMAKE_CURRENT_BINARY_DIR}/package/pkgconfig)
    install(CODE "
        set(KVARN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        string(MD5 destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${template}\" \"${out}/\${destination}/kvarn.pc\" @ONLY)
        file(INSTALL \"${out}/\${destination}/kvarn.pc\"
             DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
endfunction()

if(NOT WIN32)
    kvarn_install_cmake_package()
    kvarn_install_pkg_config()
    install(FILES README.md DESTINATION ${KVARN_INSTALL_DOCDIR})
    # Documentation only: /etc/kvarn/registry.reg stays the administrator's file.
    set(KVARN_EXAMPLE_LOG_DIR "/var/log/kvarn")
    configure_file(${KVARN_PACKAGING_DIR}/registry.reg.in
                   ${CMAKE_CURRENT_BINARY_DIR}/package/registry.reg @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/registry.reg
            DESTINATION ${KVARN_INSTALL_DOCDIR}/examples)
endif()

# Windows: the exports for other linkers ---------------------------------------------------------

if(WIN32)
    set(def ${PROJECT_SOURCE_DIR}/src/api/KvarnScan.def)
    set(msvc_lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/KvarnScan.lib)
    if(NOT CMAKE_DLLTOOL)
        find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
    endif()
    # Undecorated x64 names straight from the .def, in the import library format link.exe reads.
    # Made in its folder: dlltool names its symbols after the output path.
    add_custom_command(OUTPUT ${msvc_lib}
        COMMAND ${CMAKE_DLLTOOL} --machine i386:x86-64 --input-def ${def}
                --dllname $<TARGET_FILE_NAME:KvarnScan> --output-lib KvarnScan.lib
        WORKING_DIRECTORY ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}
        DEPENDS ${def} VERBATIM COMMENT "Making the MSVC import library KvarnScan.lib")
    add_custom_target(KvarnScan_msvc_import ALL DEPENDS ${msvc_lib})
    # With the MinGW import library the linker made (libKvarnScan.dll.a).
    install(FILES ${def} ${msvc_lib} $<TARGET_LINKER_FILE:KvarnScan>
            DESTINATION ${CMAKE_INSTALL_LIBDIR})

    set(KVARN_EXAMPLE_LOG_DIR "C:\\\\ProgramData\\\\Kvarn\\\\")
    # kvarn-escl.exe's lines, when the build has it (libmicrohttpd and pugixml cross-built).
    set(KVARN_README_ESCL_FILE "")
    set(KVARN_README_ESCL_SECTION "")
    if(TARGET kvarn-escl)
        file(READ ${KVARN_PACKAGING_DIR}/README-windows-escl.txt KVARN_README_ESCL_SECTION)
        string(CONCAT KVARN_README_ESCL_FILE
               "bin\\kvarn-escl.exe      serves the scanner to eSCL (AirScan) clients over "
               "HTTP\n                        (kvarn-escl --help)\n")
        # configure_file ends the template's lines with CR LF, not those of the values.
        string(REPLACE "\n" "\r\n" KVARN_README_ESCL_FILE "${KVARN_README_ESCL_FILE}")
        string(REPLACE "\n" "\r\n" KVARN_README_ESCL_SECTION "${KVARN_README_ESCL_SECTION}")
    endif()
    foreach(file README-windows.txt registry.reg)
        configure_file(${KVARN_PACKAGING_DIR}/${file}.in
                       ${CMAKE_CURRENT_BINARY_DIR}/package/${file} @ONLY NEWLINE_STYLE WIN32)
    endforeach()
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/README-windows.txt DESTINATION .)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/registry.reg DESTINATION .
            RENAME registry-example.reg)
endif()

# The SANE backend, once there is one (a target sane-kvarn, libsane-kvarn.so.1): the backend in
# <libdir>/sane, where SANE's dll backend loads it from, and its dll.d entry -------------------

if(TARGET sane-kvarn)
    install(TARGETS sane-kvarn LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/sane NAMELINK_SKIP
            COMPONENT sane)
    # SANE reads /etc/sane.d: an install under /usr (the package, /usr/local) puts the dll.d entry
    # and kvarn.conf there; an install to any other prefix keeps them in <prefix>/etc/sane.d, for
    # SANE_CONFIG_DIR, so that it touches no system file.
    install(CODE "
        if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
            set(kvarn_sane_config /etc/sane.d)
        else()
            set(kvarn_sane_config \"\${CMAKE_INSTALL_PREFIX}/etc/sane.d\")
        endif()
        file(INSTALL \"${KVARN_PACKAGING_DIR}/sane/kvarn\" DESTINATION \"\${kvarn_sane_config}/dll.d\")
        file(INSTALL \"${KVARN_PACKAGING_DIR}/sane/kvarn.conf\" DESTINATION \"\${kvarn_sane_config}\")"
        COMPONENT sane)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KVARN_PACKAGING_DIR}/sane/conffiles)
endif()

# CPack ------------------------------------------------------------------------------------------

set(CPACK_PACKAGE_NAME kvarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kvarn scan library developers <kvarn@localhost>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Kvarn scan library: the lower layer of a document-scanner driver")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    # Below the summary line, one line of the control file each.
    string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "KvarnScan.so runs every scan through one C entry point, TarskSCANLIB,\n"
        "and hands out its image filters by name. The package holds the library,\n"
        "its platform layer, the scanner simulator KvarDFIL.so, the tools\n"
        "kvarn-scan and kvarn-ipm, the headers, a CMake package (find_package(Kvarn))\n"
        "and kvarn.pc.")
    # The Debian packages of the run-time libraries every binary links, from dpkg-shlibdeps.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

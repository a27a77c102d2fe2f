# Whole scans through kvarn-scan at the portable level and at the processor's best: every byte
# of every page the same. Each case exercises a different chain (scalers, line gap and planes,
# gamma, lineart scaled, JPEG transfer, rotation).
#   cmake -DSCAN=<kvarn-scan> -DWORK=<folder> -P simd_level_scans.cmake
# Under a user-mode emulator (KVARN_TEST_EMULATOR, the ARM64 leg's qemu-aarch64) the tool runs
# through it.
set(cases
    "colour-300|--mode color --resolution 300 -x 120 -y 90"
    "colour-200|--mode color --resolution 200 -x 120 -y 90"
    "gray-100x300|--mode gray --resolution 100,300 -x 100 -y 60"
    "gray-gamma|--mode gray --resolution 150 --gamma 2.2 -x 100 -y 80"
    "lineart-400|--mode lineart --resolution 400 -x 60 -y 40"
    "colour-600|--mode color --resolution 600 -x 50 -y 40"
    "lineart-100|--mode lineart --resolution 100 --threshold 100"
    "colour-rotated|--mode color --resolution 150 --rotate 90 -x 100 -y 80"
    "linegap|--profile linegap --mode color --resolution 300 -x 100 -y 60"
    "jpeg-gray|--mode gray --resolution 300 --jpeg high -x 100 -y 60")

set(emulator "")
if(DEFINED ENV{KVARN_TEST_EMULATOR} AND NOT "$ENV{KVARN_TEST_EMULATOR}" STREQUAL "")
    set(emulator "$ENV{KVARN_TEST_EMULATOR}")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# The simulated device scans at 600 dpi whatever is asked, so the library scales every page.
file(WRITE ${WORK}/registry.reg "Windows Registry Editor Version 5.00\n\n"
     "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]\n"
     "\"SimResolution\"=dword:00000258\n")
set(failed "")
foreach(c IN LISTS cases)
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 name)
    list(GET parts 1 options)
    separate_arguments(options UNIX_COMMAND "${options}")
    foreach(level portable best)
        if(level STREQUAL "portable")
            set(env KVARN_SIMD_LEVEL=portable)
        else()
            set(env --unset=KVARN_SIMD_LEVEL)
        endif()
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env KVARN_REGISTRY=${WORK}/registry.reg ${env} ${emulator} ${SCAN} scan -o ${WORK}/${name}-${level}.pnm
                    --quiet ${options}
            RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "${name} at ${level}: exit ${result}\n${out}${err}")
        endif()
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${name}-portable.pnm
                            ${WORK}/${name}-best.pnm RESULT_VARIABLE differ)
    if(differ)
        list(APPEND failed ${name})
    else()
        message(STATUS "${name}: the same bytes at both levels")
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "pages that differ between the portable and the best level: ${failed}")
endif()
file(REMOVE_RECURSE ${WORK})

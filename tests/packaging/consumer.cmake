# Builds consumer/consumer.c against an installed tree and runs it on the simulator that the
# installed example registry file switches on.
#   Linux:   cmake -DMODE=package|pkg-config -DPREFIX= -DLIBDIR= -DDOCDIR= -DSOURCE= -DWORK=
#                  -DGENERATOR= -DCC= -DFLAGS= -DVERSION= -P consumer.cmake
#            configures and builds the consumer project, finding the library by MODE
#   Windows: cmake -DMODE=windows -DPREFIX= -DSOURCE= -DWORK= -DCC= -DEMULATOR= -DVERSION=
#                  [-DCLANG= -DLLD_LINK=] -P consumer.cmake
#            links the program once with lib/KvarnScan.lib and once with lib/libKvarnScan.dll.a,
#            imports registry-example.reg into the registry and runs both under the emulator;
#            with clang and lld-link, also links msvc_probe.c as MSVC would, with KvarnScan.lib
cmake_minimum_required(VERSION 3.25)

function(run_step what)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
endfunction()

# Runs a consumer program and checks its report: the header's version and the simulator's
# identity. What went wrong is added to the list named by failures_var.
function(run_consumer failures_var program)
    execute_process(COMMAND ${ARGN} ${program} OUTPUT_VARIABLE out ERROR_VARIABLE err
                    RESULT_VARIABLE rc)
    message(STATUS "${program}:\n${out}${err}")
    string(REPLACE "." "\\." version "${VERSION}")
    if(NOT rc EQUAL 0)
        list(APPEND ${failures_var} "${program} failed (${rc})")
    elseif(NOT out MATCHES "^Kvarn ${version}\r?\ndevice: KVARN +[^\r\n]+\r?\nresolution: [0-9]")
        list(APPEND ${failures_var} "${program}: not version ${VERSION} on the simulator")
    endif()
    set(${failures_var} ${${failures_var}} PARENT_SCOPE)
endfunction()

function(report failures)
    if(failures)
        list(JOIN failures "\n  " text)
        message(FATAL_ERROR "${text}")
    endif()
endfunction()

function(linux_consumer)
    set(build ${WORK}/${MODE})
    file(REMOVE_RECURSE ${build})
    # Only the installed tree may answer, not a copy installed on the machine.
    set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/${LIBDIR}/pkgconfig)
    unset(ENV{PKG_CONFIG_PATH})
    run_step("configuring the consumer (${MODE})"
        ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -G ${GENERATOR} -DKVARN_FIND=${MODE}
        -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${FLAGS}" -DCMAKE_PREFIX_PATH=${PREFIX}
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
    run_step("building the consumer (${MODE})" ${CMAKE_COMMAND} --build ${build})
    # The pkg-config build names the library folder with -L only, as a Makefile does.
    set(failures)
    run_consumer(failures ${build}/consumer ${CMAKE_COMMAND} -E env --unset=KVARN_SYSTEM_DIR
        KVARN_REGISTRY=${PREFIX}/${DOCDIR}/examples/registry.reg
        LD_LIBRARY_PATH=${PREFIX}/${LIBDIR})
    report("${failures}")
endfunction()

function(msvc_probe failures_var)
    run_step("compiling msvc_probe.c for the MSVC target" ${CLANG} --target=x86_64-pc-windows-msvc
             -ffreestanding -c ${SOURCE}/msvc_probe.c -o ${WORK}/msvc_probe.obj)
    run_step("lld-link with KvarnScan.lib" ${LLD_LINK} /nologo /entry:probeMain /subsystem:console
             /nodefaultlib /out:${WORK}/msvc-probe.exe ${WORK}/msvc_probe.obj
             ${PREFIX}/lib/KvarnScan.lib)
    execute_process(COMMAND ${EMULATOR} ${WORK}/msvc-probe.exe RESULT_VARIABLE rc)
    message(STATUS "msvc-probe.exe: exit status ${rc}")
    if(NOT rc EQUAL 7)
        list(APPEND ${failures_var} "msvc-probe.exe: exit status ${rc}, not 7")
    endif()
    set(${failures_var} ${${failures_var}} PARENT_SCOPE)
endfunction()

function(windows_consumer)
    file(REMOVE_RECURSE ${WORK})
    file(MAKE_DIRECTORY ${WORK})
    file(COPY ${PREFIX}/bin/KvarnScan.dll DESTINATION ${WORK})
    file(COPY ${PREFIX}/registry-example.reg DESTINATION ${WORK})
    set(compile ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror -I${PREFIX}/include
                "-DKVARN_EXPECTED_VERSION=\"${VERSION}\"" ${SOURCE}/consumer.c)
    run_step("linking with KvarnScan.lib" ${compile} ${PREFIX}/lib/KvarnScan.lib
             -o ${WORK}/consumer-lib.exe)
    run_step("linking with libKvarnScan.dll.a" ${compile} ${PREFIX}/lib/libKvarnScan.dll.a
             -o ${WORK}/consumer-dll-a.exe)
    # The registry is the Wine prefix's own: the example's keys go again when the runs are done.
    execute_process(COMMAND ${EMULATOR} reg import registry-example.reg WORKING_DIRECTORY ${WORK}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "reg import registry-example.reg failed (${rc})")
    endif()
    set(failures)
    foreach(program consumer-lib.exe consumer-dll-a.exe)
        run_consumer(failures ${WORK}/${program} ${EMULATOR})
    endforeach()
    if(CLANG AND LLD_LINK)
        msvc_probe(failures)
    endif()
    execute_process(COMMAND ${EMULATOR} reg delete "HKLM\\Software\\Tarsk" /f
                    OUTPUT_QUIET ERROR_QUIET)
    report("${failures}")
endfunction()

if(MODE STREQUAL "windows")
    windows_consumer()
else()
    linux_consumer()
endif()

# Checks the dynamic symbol table of a Linux shared library, as nm -D reads it.
#   cmake -DNM=<nm> -DFILE=<library> -DEXPECTED=<name;name...> -P check_elf.cmake
# The library defines exactly the EXPECTED names as dynamic symbols: nothing missing, nothing else
# (a C++ name, a run-time library template or a helper left visible by mistake).
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} -D --defined-only ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D --defined-only ${FILE} failed (${rc})")
endif()
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

set(names)
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
        list(APPEND names "${CMAKE_MATCH_1}")
    endif()
endforeach()

set(failures)
set(unexpected ${names})
list(REMOVE_ITEM unexpected ${EXPECTED})
set(missing ${EXPECTED})
list(REMOVE_ITEM missing ${names})
if(unexpected)
    list(JOIN unexpected ", " text)
    list(APPEND failures "unexpected exports: ${text}")
endif()
if(missing)
    list(JOIN missing ", " text)
    list(APPEND failures "missing exports: ${text}")
endif()
list(JOIN names ", " text)
message(STATUS "exports of ${FILE}: ${text}")
if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "${FILE}:\n  ${text}")
endif()

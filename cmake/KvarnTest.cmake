# kvarn_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
#
# Natively each GoogleTest case becomes a CTest test. Cross-built binaries run under an emulator
# (Wine), where every process start is costly, so the whole binary is one CTest test there.
function(kvarn_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kvarn_testkit GTest::gmock GTest::gtest_main
                                            kvarn_warnings)
    if(CMAKE_CROSSCOMPILING)
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
        if(T_LABELS)
            set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
        endif()
    else()
        gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                             PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# Adds every direct subfolder of PARENT that holds a CMakeLists.txt, in name order.
function(korva_add_subdirectories parent)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${parent}/CMakeLists.txt)
        add_subdirectory(${CMAKE_SOURCE_DIR}/${parent} ${CMAKE_BINARY_DIR}/${parent})
        return()
    endif()
    file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${parent}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${child})
            add_subdirectory(${child} ${CMAKE_BINARY_DIR}/${rel})
        endif()
    endforeach()
endfunction()

# korva_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One Qt Test executable registered with CTest; widget tests run offscreen.
function(korva_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test korva_testsupport ${T_LIBS})
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

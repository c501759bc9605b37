# Tests of the routine model: the routine map and its look-ups, routine discovery and the merge
# of the symbol list with the debug information, on hand-built images and on programs that the
# test build compiles.
file(GLOB ROUTINES_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/routines/*.cpp)
add_executable(routines_tests ${ROUTINES_TEST_SOURCES})
target_link_libraries(routines_tests PRIVATE duz_test_main)

find_program(ROUTINES_READELF readelf REQUIRED)
find_program(ROUTINES_ADDR2LINE addr2line REQUIRED)
set(ROUTINES_SRC ${CMAKE_CURRENT_SOURCE_DIR}/routines/fixtures)
set(ROUTINES_FIXTURES)
function(routines_fixture name)
  add_custom_command(OUTPUT ${FIXTURE_DIR}/${name}
    COMMAND ${ARGN}
    DEPENDS ${ROUTINES_SRC}/routines_prog.c ${ROUTINES_SRC}/routines_prog.cpp ${ROUTINES_SRC}/routines_split.S
    VERBATIM)
  set(ROUTINES_FIXTURES ${ROUTINES_FIXTURES} ${FIXTURE_DIR}/${name} PARENT_SCOPE)
endfunction()
set(F ${FIXTURE_DIR})
routines_fixture(routines_c_O0 ${CMAKE_C_COMPILER} -g -O0 -o ${F}/routines_c_O0 ${ROUTINES_SRC}/routines_prog.c)
routines_fixture(routines_c_O2 ${CMAKE_C_COMPILER} -g -O2 -o ${F}/routines_c_O2 ${ROUTINES_SRC}/routines_prog.c)
routines_fixture(routines_cxx_O0 ${CMAKE_CXX_COMPILER} -g -O0 -o ${F}/routines_cxx_O0 ${ROUTINES_SRC}/routines_prog.cpp)
routines_fixture(routines_cxx_O2 ${CMAKE_CXX_COMPILER} -g -O2 -o ${F}/routines_cxx_O2 ${ROUTINES_SRC}/routines_prog.cpp)
routines_fixture(routines_c_stripped ${CMAKE_C_COMPILER} -g -O2 -s -o ${F}/routines_c_stripped ${ROUTINES_SRC}/routines_prog.c)
routines_fixture(routines_split ${CMAKE_C_COMPILER} -nostdlib -static -no-pie -o ${F}/routines_split
  ${ROUTINES_SRC}/routines_split.S)
add_custom_target(routines_fixtures DEPENDS ${ROUTINES_FIXTURES})
add_dependencies(routines_tests routines_fixtures)
target_compile_definitions(routines_tests PRIVATE ROUTINES_FIXTURE_DIR="${FIXTURE_DIR}"
  ROUTINES_READELF="${ROUTINES_READELF}" ROUTINES_ADDR2LINE="${ROUTINES_ADDR2LINE}")
gtest_discover_tests(routines_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

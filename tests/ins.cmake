# Unit tests of the kit's instruction layer: records, decoder, predicates, text.
file(GLOB INS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ins/*.cpp)

# Fixtures: one C file compiled as an executable (with CET marks) and as a relocatable object,
# whose .text starts at address 0 (small branch targets).
set(INS_FIXTURE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/ins/ins_fixture.c)
add_custom_command(
  OUTPUT ${FIXTURE_DIR}/ins_fixture ${FIXTURE_DIR}/ins_fixture.o
  COMMAND ${CMAKE_C_COMPILER} -O2 -fcf-protection -o ${FIXTURE_DIR}/ins_fixture ${INS_FIXTURE_SRC}
  COMMAND ${CMAKE_C_COMPILER} -O2 -fno-toplevel-reorder -c -o ${FIXTURE_DIR}/ins_fixture.o ${INS_FIXTURE_SRC}
  DEPENDS ${INS_FIXTURE_SRC}
  COMMENT "Building the instruction-layer fixtures")
add_custom_target(ins_fixtures DEPENDS ${FIXTURE_DIR}/ins_fixture ${FIXTURE_DIR}/ins_fixture.o)

find_program(INS_OBJDUMP objdump)

add_executable(ins_tests ${INS_TEST_SOURCES})
add_dependencies(ins_tests ins_fixtures)
target_link_libraries(ins_tests PRIVATE duz_test_main)
target_compile_definitions(ins_tests PRIVATE
  INS_FIXTURE_DIR="${FIXTURE_DIR}"
  INS_OBJDUMP="${INS_OBJDUMP}")
gtest_discover_tests(ins_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

# Not a test: the instruction layer's speed on a given file (build/bin/ins_bench FILE [--check]).
add_executable(ins_bench ${CMAKE_CURRENT_SOURCE_DIR}/ins/bench/ins_bench.cpp)
target_link_libraries(ins_bench PRIVATE image_model duz)

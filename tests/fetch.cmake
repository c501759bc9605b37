# Tests of routine open and close, the instruction fetch, the outside ranges, the size
# expansion and the start fix-up.
set(FETCH_SRC ${CMAKE_CURRENT_SOURCE_DIR}/fetch)
find_program(FETCH_CLANG clang)

# Assembly fixtures: static executables without the C library, laid out byte by byte.
set(FETCH_FIXTURES)
foreach(name fetch_cases fetch_repeat fetch_edges)
  add_custom_command(
    OUTPUT ${FIXTURE_DIR}/${name}
    COMMAND ${CMAKE_C_COMPILER} -nostdlib -static -no-pie -Wl,--entry=0 -o ${FIXTURE_DIR}/${name} ${FETCH_SRC}/${name}.S
    DEPENDS ${FETCH_SRC}/${name}.S
    COMMENT "fixture ${name}")
  list(APPEND FETCH_FIXTURES ${FIXTURE_DIR}/${name})
endforeach()

# Real programs: gcc and clang, -O0 and -O2, one with debug information, one shared library.
set(FETCH_PROGRAMS)
set(FETCH_COMPILERS gcc ${CMAKE_C_COMPILER})
if(FETCH_CLANG)
  list(APPEND FETCH_COMPILERS clang ${FETCH_CLANG})
endif()
list(LENGTH FETCH_COMPILERS n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET FETCH_COMPILERS ${i} cname)
  list(GET FETCH_COMPILERS ${j} compiler)
  foreach(opt O0 O2)
    set(out ${FIXTURE_DIR}/fetch_prog_${cname}_${opt})
    add_custom_command(OUTPUT ${out}
      COMMAND ${compiler} -${opt} -o ${out} ${FETCH_SRC}/fetch_prog.c
      DEPENDS ${FETCH_SRC}/fetch_prog.c COMMENT "fixture fetch_prog_${cname}_${opt}")
    list(APPEND FETCH_PROGRAMS ${out})
  endforeach()
  set(out ${FIXTURE_DIR}/fetch_prog_${cname}_O2g)
  add_custom_command(OUTPUT ${out}
    COMMAND ${compiler} -O2 -g -o ${out} ${FETCH_SRC}/fetch_prog.c
    DEPENDS ${FETCH_SRC}/fetch_prog.c COMMENT "fixture fetch_prog_${cname}_O2g")
  list(APPEND FETCH_PROGRAMS ${out})
  set(out ${FIXTURE_DIR}/fetch_prog_${cname}_O2.so)
  add_custom_command(OUTPUT ${out}
    COMMAND ${compiler} -O2 -fPIC -shared -o ${out} ${FETCH_SRC}/fetch_prog.c
    DEPENDS ${FETCH_SRC}/fetch_prog.c COMMENT "fixture fetch_prog_${cname}_O2.so")
  list(APPEND FETCH_PROGRAMS ${out})
endforeach()
add_custom_target(fetch_fixtures DEPENDS ${FETCH_FIXTURES} ${FETCH_PROGRAMS})

string(REPLACE ";" "," FETCH_PROGRAM_LIST "${FETCH_PROGRAMS}")
add_executable(fetch_tests ${FETCH_SRC}/fetch_test.cpp ${FETCH_SRC}/fetch_listing_test.cpp)
target_link_libraries(fetch_tests PRIVATE duz_test_main)
add_dependencies(fetch_tests fetch_fixtures elf_fixtures marvolt)
target_compile_definitions(fetch_tests PRIVATE
  FETCH_FIXTURE_DIR="${FIXTURE_DIR}"
  FETCH_MARVOLT="$<TARGET_FILE:marvolt>"
  FETCH_PROGRAMS="${FETCH_PROGRAM_LIST}")
gtest_discover_tests(fetch_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# Layouts that make the fetch place many outside ranges (also written large by scripts/bench-fetch).
add_executable(fetch_layout_gen ${FETCH_SRC}/fetch_layout_gen.cpp)
target_link_libraries(fetch_layout_gen PRIVATE elf_test_files)
add_custom_command(OUTPUT ${FIXTURE_DIR}/fetch_outside_chain
  COMMAND fetch_layout_gen outside-chain 3 ${FIXTURE_DIR}/fetch_outside_chain 300 120
  DEPENDS fetch_layout_gen COMMENT "fixture fetch_outside_chain")
set(FETCH_LAYOUT_FIXTURES ${FIXTURE_DIR}/fetch_outside_chain)
foreach(seed 1 2 3)
  add_custom_command(OUTPUT ${FIXTURE_DIR}/fetch_random_jumps_${seed}
    COMMAND fetch_layout_gen random-jumps 300 ${FIXTURE_DIR}/fetch_random_jumps_${seed} ${seed}
    DEPENDS fetch_layout_gen COMMENT "fixture fetch_random_jumps_${seed}")
  list(APPEND FETCH_LAYOUT_FIXTURES ${FIXTURE_DIR}/fetch_random_jumps_${seed})
endforeach()
add_custom_target(fetch_layout_fixtures DEPENDS ${FETCH_LAYOUT_FIXTURES})

add_executable(block_places_tests ${FETCH_SRC}/block_places_test.cpp)
target_link_libraries(block_places_tests PRIVATE duz_test_main)
add_dependencies(block_places_tests fetch_layout_fixtures fetch_fixtures)
target_compile_definitions(block_places_tests PRIVATE FETCH_FIXTURE_DIR="${FIXTURE_DIR}"
  FETCH_PROGRAMS="${FETCH_PROGRAM_LIST}")
gtest_discover_tests(block_places_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

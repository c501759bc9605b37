# End-to-end tests of Marvolt: command line, exit statuses, the section lines compared with
# readelf on the ELF reader's fixtures, and how the listing is written.
if(NOT DUZ_FUZZ)
  find_program(MARVOLT_READELF readelf REQUIRED)
  # Logs the writes of the program it is preloaded into.
  add_library(marvolt_write_log SHARED ${CMAKE_CURRENT_SOURCE_DIR}/marvolt/write_log.c)
  target_link_libraries(marvolt_write_log PRIVATE ${CMAKE_DL_LIBS})
  # Routines whose names make their listing lines longer than a line usually is: 5000 characters,
  # and 25,000, more than the line buffer's first doubling holds.
  set(MARVOLT_NAME_FIXTURES)
  foreach(fixture_repeats marvolt_long_name:500 marvolt_longer_name:2500)
    string(REPLACE ":" ";" fixture_repeats ${fixture_repeats})
    list(GET fixture_repeats 0 fixture)
    list(GET fixture_repeats 1 repeats)
    string(REPEAT "long_name_" ${repeats} MARVOLT_LONG_NAME)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${fixture}.S
      "        .text\n        .globl ${MARVOLT_LONG_NAME}\n        .type ${MARVOLT_LONG_NAME}, @function\n"
      "${MARVOLT_LONG_NAME}:\n        nop\n        ret\n        .size ${MARVOLT_LONG_NAME}, 2\n"
      "        .section .note.GNU-stack,\"\",@progbits\n")
    add_custom_command(OUTPUT ${FIXTURE_DIR}/${fixture}
      COMMAND ${CMAKE_C_COMPILER} -nostdlib -static -no-pie -Wl,--entry=0 -o ${FIXTURE_DIR}/${fixture}
              ${CMAKE_CURRENT_BINARY_DIR}/${fixture}.S
      DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${fixture}.S COMMENT "fixture ${fixture}")
    list(APPEND MARVOLT_NAME_FIXTURES ${FIXTURE_DIR}/${fixture})
  endforeach()
  add_custom_target(marvolt_fixtures DEPENDS ${MARVOLT_NAME_FIXTURES})

  add_executable(marvolt_tests ${CMAKE_CURRENT_SOURCE_DIR}/marvolt/marvolt_test.cpp)
  add_dependencies(marvolt_tests marvolt elf_fixtures marvolt_sample marvolt_fixtures fetch_fixtures marvolt_write_log
    kit_generated_fixtures)
  target_link_libraries(marvolt_tests PRIVATE GTest::gtest GTest::gtest_main elf_test_files duz_test_run)
  target_compile_definitions(marvolt_tests PRIVATE
    MARVOLT="$<TARGET_FILE:marvolt>"
    MARVOLT_WRITE_LOG_LIB="$<TARGET_FILE:marvolt_write_log>"
    MARVOLT_FIXTURE_DIR="${FIXTURE_DIR}"
    MARVOLT_READELF="${MARVOLT_READELF}")
  gtest_discover_tests(marvolt_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})
endif()

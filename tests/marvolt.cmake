# End-to-end tests of Marvolt: command line, exit statuses, and the section lines compared with
# readelf on the ELF reader's fixtures.
if(NOT DUZ_FUZZ)
  find_program(MARVOLT_READELF readelf REQUIRED)
  add_executable(marvolt_tests ${CMAKE_CURRENT_SOURCE_DIR}/marvolt/marvolt_test.cpp)
  add_dependencies(marvolt_tests marvolt elf_fixtures marvolt_sample)
  target_link_libraries(marvolt_tests PRIVATE GTest::gtest GTest::gtest_main elf_test_files)
  target_compile_definitions(marvolt_tests PRIVATE
    MARVOLT="$<TARGET_FILE:marvolt>"
    MARVOLT_FIXTURE_DIR="${FIXTURE_DIR}"
    MARVOLT_READELF="${MARVOLT_READELF}")
  gtest_discover_tests(marvolt_tests DISCOVERY_TIMEOUT 60)
endif()

# Tests of the routine model: the routine map and its look-ups, routine discovery and the merge
# of the symbol list with the debug information.
file(GLOB ROUTINES_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/routines/*.cpp)
add_executable(routines_tests ${ROUTINES_TEST_SOURCES})
target_link_libraries(routines_tests PRIVATE duz_test_main)
gtest_discover_tests(routines_tests DISCOVERY_TIMEOUT 60)

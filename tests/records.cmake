# Unit tests of the image model's records, pools, lists, options and accessors.
file(GLOB RECORDS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/records/*.cpp)
add_executable(records_tests ${RECORDS_TEST_SOURCES})
target_link_libraries(records_tests PRIVATE duz_test_main)
gtest_discover_tests(records_tests DISCOVERY_TIMEOUT 60)

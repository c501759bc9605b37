# Unit tests of the kit stand-in.
file(GLOB KIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kit/*.cpp)
add_executable(kit_tests ${KIT_TEST_SOURCES})
target_link_libraries(kit_tests PRIVATE duz_test_main)
gtest_discover_tests(kit_tests DISCOVERY_TIMEOUT 60)

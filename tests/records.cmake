# Unit tests of the image model's records, pools, lists, options and accessors.
file(GLOB RECORDS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/records/*.cpp)
add_executable(records_tests ${RECORDS_TEST_SOURCES})
target_link_libraries(records_tests PRIVATE duz_test_main)
# A program that starts the kit with the command line it is given and tells which pools hand
# freed records out again: the pools' recycling options take effect only at start-up.
add_executable(pool_recycle_probe ${CMAKE_CURRENT_SOURCE_DIR}/records/probe/pool_recycle_probe.cpp)
target_link_libraries(pool_recycle_probe PRIVATE image_model duz)
add_dependencies(records_tests pool_recycle_probe)
target_compile_definitions(records_tests PRIVATE POOL_RECYCLE_PROBE="$<TARGET_FILE:pool_recycle_probe>")
gtest_discover_tests(records_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

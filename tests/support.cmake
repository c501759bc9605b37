# Tests of the tests' own support: running a child process within a time limit.
add_executable(support_tests ${CMAKE_CURRENT_SOURCE_DIR}/support/run_process_test.cpp)
target_link_libraries(support_tests PRIVATE duz_test_run GTest::gtest_main)
gtest_discover_tests(support_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

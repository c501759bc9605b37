# Tests of the engine, the kit's client side (locks, fork functions, program start) and the fork
# tool. Fixtures: small applications, a shared object that is not a tool, a test build of the
# fork tool, all built into ${FIXTURE_DIR}.
set(ENGINE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/engine)

add_executable(engine_fork ${ENGINE_TEST_DIR}/engine_fork.c)
target_link_libraries(engine_fork PRIVATE Threads::Threads)
add_executable(engine_static ${ENGINE_TEST_DIR}/engine_static.c)
target_link_options(engine_static PRIVATE -static)
add_library(engine_not_tool MODULE ${ENGINE_TEST_DIR}/engine_not_tool.c)
set_target_properties(engine_not_tool PROPERTIES PREFIX "")
add_executable(engine_no_init ${ENGINE_TEST_DIR}/engine_no_init.cpp)
target_link_libraries(engine_no_init PRIVATE duz)

# The fork tool with its pid and lock calls routed through tests/engine/tool_hooks.cpp.
duz_add_tool(engine_test_quennick ${PROJECT_SOURCE_DIR}/fork_tool/quennick.cpp ${ENGINE_TEST_DIR}/tool_hooks.cpp)
set_source_files_properties(${PROJECT_SOURCE_DIR}/fork_tool/quennick.cpp TARGET_DIRECTORY engine_test_quennick
  PROPERTIES COMPILE_DEFINITIONS "DUZ_GetPid=TestGetPid;DUZ_GetLock=TestGetLock")

set_target_properties(engine_fork engine_static engine_no_init PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${FIXTURE_DIR})
set_target_properties(engine_not_tool engine_test_quennick PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${FIXTURE_DIR})
# A script whose interpreter is statically linked.
file(WRITE ${FIXTURE_DIR}/engine_static_script "#!${FIXTURE_DIR}/engine_static\n")
file(CHMOD ${FIXTURE_DIR}/engine_static_script FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

add_executable(engine_unit_tests ${ENGINE_TEST_DIR}/kit_client_test.cpp ${ENGINE_TEST_DIR}/program_check_test.cpp
  ${PROJECT_SOURCE_DIR}/duz/engine/program_check.cpp)
target_link_libraries(engine_unit_tests PRIVATE duz_test_main)
target_compile_definitions(engine_unit_tests PRIVATE FIXTURE_DIR="${FIXTURE_DIR}")
add_dependencies(engine_unit_tests engine_fork engine_static)
gtest_discover_tests(engine_unit_tests DISCOVERY_TIMEOUT 60)

add_executable(engine_run_tests ${ENGINE_TEST_DIR}/engine_run_test.cpp)
target_link_libraries(engine_run_tests PRIVATE GTest::gtest_main)
target_compile_definitions(engine_run_tests PRIVATE
  DUZ_LAUNCHER="$<TARGET_FILE:duz_launcher>" QUENNICK="$<TARGET_FILE:quennick>"
  TEST_TOOL="$<TARGET_FILE:engine_test_quennick>" NOT_TOOL="$<TARGET_FILE:engine_not_tool>"
  FIXTURE_DIR="${FIXTURE_DIR}" SOURCE_DIR="${ENGINE_TEST_DIR}")
add_dependencies(engine_run_tests duz_launcher duz_runtime quennick engine_test_quennick engine_fork engine_static
  engine_not_tool engine_no_init)
gtest_discover_tests(engine_run_tests DISCOVERY_TIMEOUT 60)

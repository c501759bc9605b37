# Tests of the engine, the kit's client side (locks, fork functions, program start) and the fork
# tool. Fixtures: small applications, a shared object that is not a tool, a test build of the
# fork tool, all built into ${FIXTURE_DIR}.
set(ENGINE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/engine)

# The applications and the shared object are plain C, compiled without the build's sanitizers
# (a static program cannot have them, and the others stand for any application).
function(engine_fixture name source)
  add_custom_command(OUTPUT ${FIXTURE_DIR}/${name}
    COMMAND ${CMAKE_C_COMPILER} -O1 -g -Wall -o ${FIXTURE_DIR}/${name} ${ENGINE_TEST_DIR}/${source} ${ARGN}
    DEPENDS ${ENGINE_TEST_DIR}/${source} ${ENGINE_TEST_DIR}/engine_nofile.h ${ENGINE_TEST_DIR}/engine_state.h VERBATIM)
  list(APPEND ENGINE_FIXTURES ${FIXTURE_DIR}/${name})
  set(ENGINE_FIXTURES ${ENGINE_FIXTURES} PARENT_SCOPE)
endfunction()
# An application NAME (NAME.c) that needs its library NAME_lib.so, found beside it; the other
# arguments are the compiler's.
function(engine_app_with_lib name)
  add_custom_command(OUTPUT ${FIXTURE_DIR}/${name}
    COMMAND ${CMAKE_C_COMPILER} -O1 -g -Wall ${ARGN} -o ${FIXTURE_DIR}/${name} ${ENGINE_TEST_DIR}/${name}.c
      ${FIXTURE_DIR}/${name}_lib.so -Wl,-rpath,${FIXTURE_DIR}
    DEPENDS ${ENGINE_TEST_DIR}/${name}.c ${FIXTURE_DIR}/${name}_lib.so ${ENGINE_TEST_DIR}/engine_state.h VERBATIM)
  list(APPEND ENGINE_FIXTURES ${FIXTURE_DIR}/${name})
  set(ENGINE_FIXTURES ${ENGINE_FIXTURES} PARENT_SCOPE)
endfunction()
engine_fixture(engine_fork engine_fork.c -pthread)
engine_fixture(engine_static engine_static.c -static)
# Applications for the end-to-end table: forks inside the C library, an orphaned grandchild
# (and one whose parent's id is used again, and many with no descriptor free),
# SIGPIPE state under a closed standard error, a C++ application's own std::cerr state.
engine_fixture(engine_daemon engine_daemon.c)
engine_fixture(engine_pty engine_pty.c -lutil)
engine_fixture(engine_tostop engine_tostop.c -lutil)
engine_fixture(engine_orphan engine_orphan.c)
engine_fixture(engine_sigpipe engine_sigpipe.c)
# Applications that strain the fork: an allocator locked in its fork handlers (with a library
# of thread-local data that it loads and unloads), forks in signal handlers.
engine_fixture(engine_alloc engine_alloc.c -pthread -ldl)
engine_fixture(engine_tls_lib.so engine_tls_lib.c -shared -fPIC)
engine_fixture(engine_tls_lib2.so engine_tls_lib.c -shared -fPIC)
engine_fixture(engine_sigfork engine_sigfork.c -pthread)
# A fork in a signal handler on a small alternate stack; the same bound at load (-z now), where
# the C library's fork itself needs little stack (bound lazily, the first call of fork has the
# loader save the vector registers on that stack).
engine_fixture(engine_altstack engine_altstack.c -pthread)
engine_fixture(engine_altstack_now engine_altstack.c -pthread -Wl,-z,now)
# An application whose needed library forks in its own fork handlers.
engine_fixture(engine_nested_lib.so engine_nested_lib.c -shared -fPIC -pthread)
engine_app_with_lib(engine_nested -pthread)
# Applications that need signals during the engine's part of a fork: a needed library with a
# write barrier in its fork handlers, a seccomp sandbox that emulates a call in its SIGSYS
# handler, a worker waiting in epoll_wait while the main thread forks.
engine_fixture(engine_barrier_lib.so engine_barrier_lib.c -shared -fPIC -pthread)
engine_app_with_lib(engine_barrier)
engine_fixture(engine_seccomp engine_seccomp.c)
# A needed library whose fork handlers each make a fault or a trap (a page of a memory file
# shrunk away, a division by zero, ud2, int3) that the application's own handler mends.
engine_fixture(engine_mend_lib.so engine_mend_lib.c -shared -fPIC -pthread)
engine_app_with_lib(engine_mend)
# A handler of a fault or trap signal that forks (a crash handler starting a reporter).
engine_fixture(engine_crashfork engine_crashfork.c -pthread)
engine_fixture(engine_epoll engine_epoll.c -pthread)
add_custom_command(OUTPUT ${FIXTURE_DIR}/engine_cerr
  COMMAND ${CMAKE_CXX_COMPILER} -O1 -g -Wall -o ${FIXTURE_DIR}/engine_cerr ${ENGINE_TEST_DIR}/engine_cerr.cpp
  DEPENDS ${ENGINE_TEST_DIR}/engine_cerr.cpp VERBATIM)
list(APPEND ENGINE_FIXTURES ${FIXTURE_DIR}/engine_cerr)
engine_fixture(engine_not_tool.so engine_not_tool.c -shared -fPIC)
# An application whose library runs engine_fork from its constructor.
engine_fixture(engine_ctor_lib.so engine_ctor_lib.c -shared -fPIC -DFORKER="${FIXTURE_DIR}/engine_fork")
add_custom_command(OUTPUT ${FIXTURE_DIR}/engine_ctor_app
  COMMAND ${CMAKE_C_COMPILER} -O1 -g -Wall -o ${FIXTURE_DIR}/engine_ctor_app ${ENGINE_TEST_DIR}/engine_ctor_app.c
    ${FIXTURE_DIR}/engine_ctor_lib.so -Wl,-rpath,${FIXTURE_DIR}
  DEPENDS ${ENGINE_TEST_DIR}/engine_ctor_app.c ${FIXTURE_DIR}/engine_ctor_lib.so VERBATIM)
list(APPEND ENGINE_FIXTURES ${FIXTURE_DIR}/engine_ctor_app)
# A shared object that is not a tool, under the name of the fork tool, for the loader's path.
add_custom_command(OUTPUT ${FIXTURE_DIR}/engine_trap/quennick.so
  COMMAND ${CMAKE_COMMAND} -E copy ${FIXTURE_DIR}/engine_not_tool.so ${FIXTURE_DIR}/engine_trap/quennick.so
  DEPENDS ${FIXTURE_DIR}/engine_not_tool.so VERBATIM)
list(APPEND ENGINE_FIXTURES ${FIXTURE_DIR}/engine_trap/quennick.so)
add_custom_target(engine_fixtures DEPENDS ${ENGINE_FIXTURES})

add_executable(engine_no_init ${ENGINE_TEST_DIR}/engine_no_init.cpp)
target_link_libraries(engine_no_init PRIVATE duz)

# The fork tool with its pid and lock calls routed through tests/engine/tool_hooks.cpp.
duz_add_tool(engine_test_quennick ${PROJECT_SOURCE_DIR}/fork_tool/quennick.cpp ${ENGINE_TEST_DIR}/tool_hooks.cpp
  WHOLE_ARCHIVE image_model)
set_source_files_properties(${PROJECT_SOURCE_DIR}/fork_tool/quennick.cpp TARGET_DIRECTORY engine_test_quennick
  PROPERTIES COMPILE_DEFINITIONS "DUZ_GetPid=TestGetPid;DUZ_GetLock=TestGetLock;DUZ_AddForkFunction=TestAddForkFunction")

# A tool that decodes and reads debug information, through the lazily loaded libraries.
duz_add_tool(engine_lazy_tool ${ENGINE_TEST_DIR}/lazy_tool.cpp WHOLE_ARCHIVE image_model)
target_compile_definitions(engine_lazy_tool PRIVATE SAMPLE="${CMAKE_BINARY_DIR}/fixtures/sample")
add_dependencies(engine_lazy_tool marvolt_sample)
set_target_properties(engine_lazy_tool PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${FIXTURE_DIR})

set_target_properties(engine_no_init PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${FIXTURE_DIR})
set_target_properties(engine_test_quennick PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${FIXTURE_DIR})
# A script whose interpreter is statically linked.
file(WRITE ${FIXTURE_DIR}/engine_static_script "#!${FIXTURE_DIR}/engine_static\n")
file(CHMOD ${FIXTURE_DIR}/engine_static_script FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A script whose interpreter does not exist.
file(WRITE ${FIXTURE_DIR}/engine_missing_interpreter "#!${FIXTURE_DIR}/engine_no_such_interpreter\n")
file(CHMOD ${FIXTURE_DIR}/engine_missing_interpreter FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A bash script that reads its input, runs a pipeline and a command substitution, shows the
# engine's variables its programs see (none), and ends with its own status.
file(WRITE ${FIXTURE_DIR}/engine_script.sh [=[#!/bin/bash
read -r first
echo "first line: $first"
echo "bash sees LD_PRELOAD=${LD_PRELOAD-(unset)} ${!DUZ_ENGINE_*}"
echo "rest: $(tr a-z A-Z | sort | paste -sd,)"
env | grep -E '^(LD_PRELOAD=|DUZ_ENGINE_)' || echo "no engine variables"
exit 3
]=])
file(CHMOD ${FIXTURE_DIR}/engine_script.sh FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

add_executable(engine_unit_tests ${ENGINE_TEST_DIR}/kit_client_test.cpp ${ENGINE_TEST_DIR}/program_check_test.cpp
  ${PROJECT_SOURCE_DIR}/duz/engine/program_check.cpp)
target_link_libraries(engine_unit_tests PRIVATE duz_test_main)
target_compile_definitions(engine_unit_tests PRIVATE FIXTURE_DIR="${FIXTURE_DIR}")
add_dependencies(engine_unit_tests engine_fixtures)
gtest_discover_tests(engine_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

add_executable(engine_run_tests ${ENGINE_TEST_DIR}/engine_run_test.cpp)
target_link_libraries(engine_run_tests PRIVATE GTest::gtest_main duz_test_run)
target_compile_definitions(engine_run_tests PRIVATE
  DUZ_LAUNCHER="$<TARGET_FILE:duz_launcher>" DUZ_RUNTIME="$<TARGET_FILE:duz_runtime>" QUENNICK="$<TARGET_FILE:quennick>"
  TEST_TOOL="$<TARGET_FILE:engine_test_quennick>" LAZY_TOOL="$<TARGET_FILE:engine_lazy_tool>" NOT_TOOL="${FIXTURE_DIR}/engine_not_tool.so"
  FIXTURE_DIR="${FIXTURE_DIR}" SOURCE_DIR="${ENGINE_TEST_DIR}" MARVOLT="$<TARGET_FILE:marvolt>")
add_dependencies(engine_run_tests duz_launcher duz_runtime quennick engine_test_quennick engine_lazy_tool engine_fixtures
  engine_no_init marvolt)
# Its tables run dozens of applications, each within a time limit of its own: a longer backstop.
gtest_discover_tests(engine_run_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# Quennick's path to /proc/PID/stat, and its check in orphaned children of a new process-id
# namespace whose parents have ids of several digits.
add_executable(quennick_pid_tests ${ENGINE_TEST_DIR}/quennick_pid_test.cpp)
target_link_libraries(quennick_pid_tests PRIVATE GTest::gtest_main duz_test_run)
target_include_directories(quennick_pid_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(quennick_pid_tests PRIVATE
  DUZ_LAUNCHER="$<TARGET_FILE:duz_launcher>" TEST_TOOL="$<TARGET_FILE:engine_test_quennick>" FIXTURE_DIR="${FIXTURE_DIR}")
add_dependencies(quennick_pid_tests duz_launcher duz_runtime engine_test_quennick engine_fixtures)
gtest_discover_tests(quennick_pid_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

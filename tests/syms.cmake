# Tests of symbol processing: the ELF symbol tables and the procedure linkage table symbols.
#
# Fixtures: programs and shared libraries compiled here (lazy-binding tables, an IBT table, a
# static program, x32 files of ELF class 32), and small hand-made images written by
# syms_elfgen, well-formed and broken, into ${FIXTURE_DIR}/syms_gen.
find_program(SYMS_CC NAMES gcc cc REQUIRED)
find_program(SYMS_READELF NAMES readelf REQUIRED)
set(SYMS_SRC ${CMAKE_CURRENT_SOURCE_DIR}/syms)
set(SYMS_FIX ${FIXTURE_DIR})
set(SYMS_CFLAGS -O1 -fcf-protection=none -fno-asynchronous-unwind-tables)

add_custom_command(
  OUTPUT ${SYMS_FIX}/syms_lib.so
  COMMAND ${SYMS_CC} ${SYMS_CFLAGS} -shared -fPIC -Wl,-z,lazy -Wl,--version-script=${SYMS_SRC}/fixture_lib.map
          ${SYMS_SRC}/fixture_lib.c -o ${SYMS_FIX}/syms_lib.so
  DEPENDS ${SYMS_SRC}/fixture_lib.c ${SYMS_SRC}/fixture_lib.map
  VERBATIM)
add_custom_command(
  OUTPUT ${SYMS_FIX}/syms_lib_ibt.so
  COMMAND ${SYMS_CC} -O1 -fcf-protection=full -shared -fPIC -Wl,-z,ibtplt
          -Wl,--version-script=${SYMS_SRC}/fixture_lib.map ${SYMS_SRC}/fixture_lib.c -o ${SYMS_FIX}/syms_lib_ibt.so
  DEPENDS ${SYMS_SRC}/fixture_lib.c ${SYMS_SRC}/fixture_lib.map
  VERBATIM)
add_custom_command(
  OUTPUT ${SYMS_FIX}/syms_main
  COMMAND ${SYMS_CC} ${SYMS_CFLAGS} -fPIE -pie -Wl,-z,lazy ${SYMS_SRC}/fixture_main.c ${SYMS_FIX}/syms_lib.so
          -o ${SYMS_FIX}/syms_main
  DEPENDS ${SYMS_SRC}/fixture_main.c ${SYMS_FIX}/syms_lib.so
  VERBATIM)
add_custom_command(
  OUTPUT ${SYMS_FIX}/syms_main_nopie
  COMMAND ${SYMS_CC} ${SYMS_CFLAGS} -fno-pie -no-pie -Wl,-z,lazy ${SYMS_SRC}/fixture_main.c ${SYMS_FIX}/syms_lib.so
          -o ${SYMS_FIX}/syms_main_nopie
  DEPENDS ${SYMS_SRC}/fixture_main.c ${SYMS_FIX}/syms_lib.so
  VERBATIM)
add_custom_command(
  OUTPUT ${SYMS_FIX}/syms_static
  COMMAND ${SYMS_CC} ${SYMS_CFLAGS} -static ${SYMS_SRC}/fixture_static.c -o ${SYMS_FIX}/syms_static
  DEPENDS ${SYMS_SRC}/fixture_static.c
  VERBATIM)
add_custom_command(
  OUTPUT ${SYMS_FIX}/syms_x32.so ${SYMS_FIX}/syms_x32.o
  COMMAND ${SYMS_CC} ${SYMS_CFLAGS} -mx32 -fPIC -shared -nostdlib -Wl,-z,lazy ${SYMS_SRC}/fixture_x32.c
          -o ${SYMS_FIX}/syms_x32.so
  COMMAND ${SYMS_CC} ${SYMS_CFLAGS} -mx32 -c ${SYMS_SRC}/fixture_x32.c -o ${SYMS_FIX}/syms_x32.o
  DEPENDS ${SYMS_SRC}/fixture_x32.c
  VERBATIM)

find_program(SYMS_OBJCOPY NAMES objcopy REQUIRED)
# A separate debug file: its .dynsym keeps a header but no bytes.
add_custom_command(
  OUTPUT ${SYMS_FIX}/syms_main.debug
  COMMAND ${SYMS_OBJCOPY} --only-keep-debug ${SYMS_FIX}/syms_main ${SYMS_FIX}/syms_main.debug
  DEPENDS ${SYMS_FIX}/syms_main
  VERBATIM)

add_executable(syms_elfgen ${SYMS_SRC}/syms_elfgen.cpp)
target_compile_options(syms_elfgen PRIVATE -Wno-missing-field-initializers)
add_custom_command(
  OUTPUT ${SYMS_FIX}/syms_gen/plt_lazy
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SYMS_FIX}/syms_gen
  COMMAND syms_elfgen ${SYMS_FIX}/syms_gen
  DEPENDS syms_elfgen
  VERBATIM)

add_custom_target(syms_fixtures ALL
  DEPENDS ${SYMS_FIX}/syms_lib.so ${SYMS_FIX}/syms_lib_ibt.so ${SYMS_FIX}/syms_main ${SYMS_FIX}/syms_main_nopie
          ${SYMS_FIX}/syms_static ${SYMS_FIX}/syms_x32.so ${SYMS_FIX}/syms_gen/plt_lazy
          ${SYMS_FIX}/syms_main.debug)

add_executable(syms_tests ${SYMS_SRC}/sym_tables_test.cpp ${SYMS_SRC}/plt_syms_test.cpp ${SYMS_SRC}/syms_options_test.cpp)
target_link_libraries(syms_tests PRIVATE duz_test_main)
target_compile_definitions(syms_tests PRIVATE
  SYMS_FIXTURE_DIR="${SYMS_FIX}"
  SYMS_READELF="${SYMS_READELF}"
  SYMS_MARVOLT="$<TARGET_FILE:marvolt>")
add_dependencies(syms_tests syms_fixtures marvolt)
gtest_discover_tests(syms_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

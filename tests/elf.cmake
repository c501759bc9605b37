# The ELF reader and the image open/close frame: unit tests, fixtures compiled by the build, a
# generator of malformed files, and the fuzz target (DUZ_FUZZ, built with clang by scripts/fuzz).
option(DUZ_FUZZ "Build the libFuzzer target (clang, with -fsanitize=fuzzer-no-link,address,undefined for everything)" OFF)
find_program(ELF_GCC NAMES gcc REQUIRED)
set(ELF_FIXTURE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/elf/fixture.c)
set(ELF_FIXTURES "")

# elf_add_fixture(NAME ARGS...): compile the fixture source with gcc and ARGS into FIXTURE_DIR/NAME.
function(elf_add_fixture name)
  add_custom_command(
    OUTPUT ${FIXTURE_DIR}/${name}
    COMMAND ${ELF_GCC} ${ARGN} ${ELF_FIXTURE_SRC} -o ${FIXTURE_DIR}/${name}
    DEPENDS ${ELF_FIXTURE_SRC}
    COMMENT "Building ELF fixture ${name}"
    VERBATIM)
  set(ELF_FIXTURES ${ELF_FIXTURES} ${FIXTURE_DIR}/${name} PARENT_SCOPE)
endfunction()

# Whether the toolchain can build a variant: compile (and link) a trivial file with the options.
function(elf_toolchain_can result)
  set(dir ${CMAKE_BINARY_DIR}/elf_probe)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/probe.c "int main(void) { return 0; }\n")
  execute_process(COMMAND ${ELF_GCC} ${ARGN} ${dir}/probe.c -o ${dir}/probe.out
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

elf_add_fixture(elf_dynamic -g -O1)
elf_add_fixture(elf_shared.so -g -O1 -shared -fPIC)
elf_add_fixture(elf_object.o -g -O1 -c)
elf_add_fixture(elf_nodebug.o -O1 -c)
elf_add_fixture(elf_cet.o -O1 -c -fcf-protection=full)
elf_toolchain_can(ELF_CAN_STATIC -static)
if(ELF_CAN_STATIC)
  elf_add_fixture(elf_static -g -O1 -static)
endif()
elf_toolchain_can(ELF_CAN_X32 -mx32 -c)
if(ELF_CAN_X32)
  elf_add_fixture(elf_x32.o -g -O1 -mx32 -c)
endif()
elf_toolchain_can(ELF_CAN_RELR -pie -fPIE -Wl,-z,pack-relative-relocs)
if(ELF_CAN_RELR)
  elf_add_fixture(elf_relr -g -O1 -pie -fPIE -Wl,-z,pack-relative-relocs)
endif()

# The malformed and edge-case files, written by a generator.
add_library(elf_test_files STATIC ${CMAKE_CURRENT_SOURCE_DIR}/elf/elf_builder.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/elf/elf_cases.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/elf/elf_layouts.cpp)
target_include_directories(elf_test_files PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
add_executable(elf_gen ${CMAKE_CURRENT_SOURCE_DIR}/elf/elf_gen.cpp)
target_link_libraries(elf_gen PRIVATE elf_test_files)
set(ELF_GEN_DIR ${FIXTURE_DIR}/elf_gen)
add_custom_command(
  OUTPUT ${ELF_GEN_DIR}/stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ELF_GEN_DIR}
  COMMAND elf_gen ${ELF_GEN_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${ELF_GEN_DIR}/stamp
  DEPENDS elf_gen
  COMMENT "Writing the malformed ELF files")
add_custom_target(elf_fixtures ALL DEPENDS ${ELF_FIXTURES} ${ELF_GEN_DIR}/stamp)

if(NOT DUZ_FUZZ)
  add_executable(elf_tests ${CMAKE_CURRENT_SOURCE_DIR}/elf/elf_reader_test.cpp
                           ${CMAKE_CURRENT_SOURCE_DIR}/elf/section_layouts_test.cpp
                           ${CMAKE_CURRENT_SOURCE_DIR}/elf/img_open_test.cpp)
  add_dependencies(elf_tests elf_fixtures)
  target_link_libraries(elf_tests PRIVATE duz_test_main elf_test_files)
  target_compile_definitions(elf_tests PRIVATE ELF_FIXTURE_DIR="${FIXTURE_DIR}")
  gtest_discover_tests(elf_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})
endif()

# Fuzzing: IMG_Open on arbitrary bytes, then the walk of sections, routines and instructions.
if(DUZ_FUZZ)
  add_executable(elf_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/elf/fuzz_img_open.cpp)
  target_link_libraries(elf_fuzz PRIVATE image_model duz)
  target_compile_options(elf_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  # Fatal assertions of the kit end the process; the harness wraps the kit's two fatal entry
  # points (mangled names) and turns them into the end of the input.
  target_link_options(elf_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -Wl,--wrap=_Z14DUZ_AssertFailPKcS0_iRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
    -Wl,--wrap=_Z14DUZ_FatalErrorRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)
endif()

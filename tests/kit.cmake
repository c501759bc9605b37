# Unit tests of the kit stand-in.
file(GLOB KIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kit/*.cpp)
add_executable(kit_tests ${KIT_TEST_SOURCES})
target_link_libraries(kit_tests PRIVATE duz_test_main)

# Fixtures of the debug-information reader: the same sources in several builds, a stripped
# copy, a copy without .debug_aranges, an object file, and broken copies.
find_program(KIT_ADDR2LINE addr2line REQUIRED)
# Compiled from tests/kit with relative names, so that the line tables hold names relative to
# the compilation directory.
set(KIT_DBG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/kit)
set(KIT_DBG_C fixtures/kit_debug_fixture.c)
set(KIT_DBG_CXX fixtures/kit_debug_fixture.cpp)
set(KIT_DBG_FIXTURES)
function(kit_debug_fixture name compiler source)
  add_custom_command(OUTPUT ${FIXTURE_DIR}/${name}
    COMMAND ${compiler} ${ARGN} -o ${FIXTURE_DIR}/${name} ${source}
    WORKING_DIRECTORY ${KIT_DBG_DIR}
    DEPENDS ${KIT_DBG_DIR}/${source} ${KIT_DBG_DIR}/fixtures/kit_debug_fixture.h VERBATIM)
  set(KIT_DBG_FIXTURES ${KIT_DBG_FIXTURES} ${FIXTURE_DIR}/${name} PARENT_SCOPE)
endfunction()
function(kit_debug_copy name from)
  add_custom_command(OUTPUT ${FIXTURE_DIR}/${name}
    COMMAND ${ARGN}
    DEPENDS ${FIXTURE_DIR}/${from} VERBATIM)
  set(KIT_DBG_FIXTURES ${KIT_DBG_FIXTURES} ${FIXTURE_DIR}/${name} PARENT_SCOPE)
endfunction()
kit_debug_fixture(kit_dbg_c_O0 ${CMAKE_C_COMPILER} ${KIT_DBG_C} -g -O0)
kit_debug_fixture(kit_dbg_c_O2 ${CMAKE_C_COMPILER} ${KIT_DBG_C} -g -O2)
kit_debug_fixture(kit_dbg_c_dwarf4 ${CMAKE_C_COMPILER} ${KIT_DBG_C} -gdwarf-4 -O2)
kit_debug_fixture(kit_dbg_cxx_O0 ${CMAKE_CXX_COMPILER} ${KIT_DBG_CXX} -g -O0)
kit_debug_fixture(kit_dbg_cxx_O2 ${CMAKE_CXX_COMPILER} ${KIT_DBG_CXX} -g -O2)
kit_debug_fixture(kit_dbg_cxx_dwarf4 ${CMAKE_CXX_COMPILER} ${KIT_DBG_CXX} -gdwarf-4 -O2)
# Units that share abbreviation tables and line programs as compilers write them: type units (one
# table for a unit and its type units), link-time optimisation; clang's lists named by index.
kit_debug_fixture(kit_dbg_cxx_types ${CMAKE_CXX_COMPILER} ${KIT_DBG_CXX} -g -O2 -fdebug-types-section)
kit_debug_fixture(kit_dbg_cxx_types_dwarf4 ${CMAKE_CXX_COMPILER} ${KIT_DBG_CXX} -gdwarf-4 -O2 -fdebug-types-section)
kit_debug_fixture(kit_dbg_cxx_lto ${CMAKE_CXX_COMPILER} ${KIT_DBG_CXX} -g -O2 -flto)
find_program(KIT_CLANGXX clang++ REQUIRED)
kit_debug_fixture(kit_dbg_clang ${KIT_CLANGXX} ${KIT_DBG_CXX} -g -O2 -ffunction-sections)
kit_debug_fixture(kit_dbg_clang_dwarf4 ${KIT_CLANGXX} ${KIT_DBG_CXX} -gdwarf-4 -O2 -ffunction-sections)
kit_debug_fixture(kit_dbg_handmade ${CMAKE_C_COMPILER} fixtures/kit_debug_handmade.s)
kit_debug_fixture(kit_dbg_object.o ${CMAKE_C_COMPILER} ${KIT_DBG_C} -g -O2 -c)
# Split debug information whose split file is a named pipe: the reader must not open it.
add_custom_command(OUTPUT ${FIXTURE_DIR}/kit_dbg_split
  COMMAND ${CMAKE_C_COMPILER} -g -O2 -gsplit-dwarf -c -o ${FIXTURE_DIR}/kit_dbg_split.o ${KIT_DBG_C}
  COMMAND ${CMAKE_C_COMPILER} -o ${FIXTURE_DIR}/kit_dbg_split ${FIXTURE_DIR}/kit_dbg_split.o
  COMMAND rm -f ${FIXTURE_DIR}/kit_dbg_split.o ${FIXTURE_DIR}/kit_dbg_split.dwo
  COMMAND mkfifo ${FIXTURE_DIR}/kit_dbg_split.dwo
  WORKING_DIRECTORY ${KIT_DBG_DIR}
  DEPENDS ${KIT_DBG_DIR}/${KIT_DBG_C} ${KIT_DBG_DIR}/fixtures/kit_debug_fixture.h VERBATIM)
list(APPEND KIT_DBG_FIXTURES ${FIXTURE_DIR}/kit_dbg_split)
set(F ${FIXTURE_DIR})
kit_debug_copy(kit_dbg_stripped kit_dbg_cxx_O2 ${CMAKE_STRIP} -o ${F}/kit_dbg_stripped ${F}/kit_dbg_cxx_O2)
kit_debug_copy(kit_dbg_noaranges kit_dbg_cxx_O2
  ${CMAKE_OBJCOPY} --remove-section .debug_aranges ${F}/kit_dbg_cxx_O2 ${F}/kit_dbg_noaranges)
kit_debug_copy(kit_dbg_c_noaranges kit_dbg_c_dwarf4
  ${CMAKE_OBJCOPY} --remove-section .debug_aranges ${F}/kit_dbg_c_dwarf4 ${F}/kit_dbg_c_noaranges)
# Text in place of the tree of units and of the line table.
kit_debug_copy(kit_dbg_junk_info kit_dbg_cxx_O2
  ${CMAKE_OBJCOPY} --update-section .debug_info=${KIT_DBG_DIR}/${KIT_DBG_CXX} --update-section .debug_line=${KIT_DBG_DIR}/${KIT_DBG_C}
  ${F}/kit_dbg_cxx_O2 ${F}/kit_dbg_junk_info)
kit_debug_copy(kit_dbg_junk_abbrev kit_dbg_c_O2
  ${CMAKE_OBJCOPY} --update-section .debug_abbrev=${KIT_DBG_DIR}/${KIT_DBG_C} ${F}/kit_dbg_c_O2 ${F}/kit_dbg_junk_abbrev)
kit_debug_copy(kit_dbg_truncated kit_dbg_cxx_O2
  sh -c "head -c 12000 ${F}/kit_dbg_cxx_O2 > ${F}/kit_dbg_truncated")
add_custom_target(kit_debug_fixtures DEPENDS ${KIT_DBG_FIXTURES})
add_dependencies(kit_tests kit_debug_fixtures)
target_compile_definitions(kit_tests PRIVATE KIT_FIXTURE_DIR="${FIXTURE_DIR}" KIT_ADDR2LINE="${KIT_ADDR2LINE}" KIT_NM="${CMAKE_NM}"
  KIT_SOURCE_DIR="${KIT_DBG_DIR}")
gtest_discover_tests(kit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TEST_TIMEOUT})

# Generated debug information: deep nesting, many overlapping units without .debug_aranges (or
# with one that cannot be read), units that all name one range list, and overlapping units whose line tables cover parts of them (see the generator's header); crafted layouts. The
# benchmark (scripts/bench-debuginfo) runs the generator on larger counts.
add_executable(kit_debug_gen ${KIT_DBG_DIR}/fixtures/kit_debug_gen.cpp)
# The reader on one file, for the runs under valgrind.
add_executable(kit_debug_read ${KIT_DBG_DIR}/fixtures/kit_debug_read.cpp)
target_link_libraries(kit_debug_read PRIVATE duz)
add_dependencies(kit_tests kit_debug_read)
find_program(KIT_VALGRIND valgrind)
if(NOT KIT_VALGRIND)
  set(KIT_VALGRIND "")
endif()
target_compile_definitions(kit_tests PRIVATE KIT_DEBUG_READ="$<TARGET_FILE:kit_debug_read>" KIT_VALGRIND="${KIT_VALGRIND}")
find_package(ZLIB REQUIRED)
target_link_libraries(kit_debug_gen PRIVATE elf_test_files ZLIB::ZLIB)
set(KIT_GEN_FIXTURES)
function(kit_generated name)
  add_custom_command(OUTPUT ${FIXTURE_DIR}/${name}
    COMMAND kit_debug_gen ${ARGN} ${FIXTURE_DIR}/${name}
    DEPENDS kit_debug_gen VERBATIM)
  set(KIT_GEN_FIXTURES ${KIT_GEN_FIXTURES} ${FIXTURE_DIR}/${name} PARENT_SCOPE)
endfunction()
kit_generated(kit_gen_nest_blocks nest-blocks 10000)
kit_generated(kit_gen_nest_subprograms nest-subprograms 2000)
kit_generated(kit_gen_nest_shallow nest-blocks 1)
kit_generated(kit_gen_wide wide 500)
kit_generated(kit_gen_wide_bad_aranges wide-bad-aranges 500)
kit_generated(kit_gen_shared_ranges shared-ranges 500)
kit_generated(kit_gen_overlap overlap)
kit_generated(kit_gen_aranges_lines aranges-lines)
kit_generated(kit_gen_own_lists own-lists 300)
kit_generated(kit_gen_many_flags_32 many-flags 32)
# Crafted layouts that the reader passes over (or whose lists' shared entries it passes over).
kit_generated(kit_gen_shared_abbrev shared-abbrev 100)
kit_generated(kit_gen_many_flags many-flags 33)
kit_generated(kit_gen_nested_lines nested-lines 3)
kit_generated(kit_gen_shared_bad_lines shared-bad-lines 50)
kit_generated(kit_gen_base_run_units base-run-units 50)
kit_generated(kit_gen_base_run_units_dwarf4 base-run-units-dwarf4 50)
kit_generated(kit_gen_base_run_subprograms base-run-subprograms 50)
kit_generated(kit_gen_type_unit_origins type-unit-origins 50)
# Files whose debug information refers to an alternate file: the alternate file itself, a named
# pipe in its place (named relative to the file and by its absolute path), an alternate file
# that names an alternate of its own (the pipe), and alternate files of many units (sharing one
# abbreviation table, or type units in .debug_types).
kit_generated(kit_gen_alt_file alt-file)
add_custom_command(OUTPUT ${FIXTURE_DIR}/kit_gen_alt_fifo
  COMMAND rm -f ${FIXTURE_DIR}/kit_gen_alt_fifo
  COMMAND mkfifo ${FIXTURE_DIR}/kit_gen_alt_fifo VERBATIM)
list(APPEND KIT_GEN_FIXTURES ${FIXTURE_DIR}/kit_gen_alt_fifo)
kit_generated(kit_gen_alt_chained alt-file kit_gen_alt_fifo)
foreach(route name origin comp-dir)
  kit_generated(kit_gen_alt_${route} alt-${route} kit_gen_alt_file)
  kit_generated(kit_gen_alt_${route}_fifo alt-${route} kit_gen_alt_fifo)
  kit_generated(kit_gen_alt_${route}_fifo_absolute alt-${route} ${FIXTURE_DIR}/kit_gen_alt_fifo)
endforeach()
kit_generated(kit_gen_alt_origin_chained alt-origin kit_gen_alt_chained)
kit_generated(kit_gen_alt_origins alt-origins 50)
kit_generated(kit_gen_alt_shared_abbrev alt-shared-abbrev 100)
kit_generated(kit_gen_alt_types alt-types 300)
# The alternate file as dwz writes it, a relocatable object, and the files that name it.
kit_generated(kit_gen_alt_dwz alt-file-dwz)
foreach(route name origin comp-dir)
  kit_generated(kit_gen_alt_${route}_dwz alt-${route} kit_gen_alt_dwz)
endforeach()
kit_generated(kit_gen_base_run_units_descending base-run-units-descending 50)
kit_generated(kit_gen_base_run_units_dwarf4_descending base-run-units-dwarf4-descending 50)
kit_generated(kit_gen_base_run_subprograms_descending base-run-subprograms-descending 50)
# Line tables whose names cost the product of two lengths, and compressed sections: a size the
# reader reads, and one it passes over. The compilation directory also comes from the
# alternate file, or from the first of two units that share the table. Eight compressed sections
# inflate at 320 KiB each to 38 times the file, 306 times all together.
foreach(shape long-include-dir long-comp-dir shared-comp-dir alt-long-comp-dir defined-files line-str-names)
  string(REPLACE "-" "_" stem ${shape})
  kit_generated(kit_gen_${stem}_50 ${shape} 50)
  kit_generated(kit_gen_${stem}_400 ${shape} 400)
endforeach()
foreach(shape compressed-zeros gnu-compressed-zeros compressed-line)
  string(REPLACE "-" "_" stem ${shape})
  kit_generated(kit_gen_${stem}_16 ${shape} 16)
  kit_generated(kit_gen_${stem}_1024 ${shape} 1024)
endforeach()
kit_generated(kit_gen_compressed_sections_4 compressed-sections 4)
kit_generated(kit_gen_compressed_sections_320 compressed-sections 320)
# Files laid out against the way libelf reads them: a GNU-compressed section whose size is a
# field of the section header table that libelf writes as it inflates another section, and a
# debug section over the ELF header; section-name tables compressed (in an alternate file) or
# not ended by a NUL after 2100 letters, and ended; an alternate file whose 300 sections all take
# their name from one long string; thirty headers naming one compressed section.
kit_generated(kit_gen_header_over_size header-over-size 1)
kit_generated(kit_gen_debug_over_ehdr debug-over-ehdr)
kit_generated(kit_gen_alt_compressed_names alt-compressed-names 1)
kit_generated(kit_gen_unended_names unended-names 10)
kit_generated(kit_gen_alt_shared_long_name alt-shared-long-name 300)
kit_generated(kit_gen_ended_names ended-names 10)
kit_generated(kit_gen_many_headers_one_section many-headers-one-section 64)
# Type-unit signatures that collide in libdw's table of signatures, or whose look-up walks far;
# ordinary ones.
kit_generated(kit_gen_colliding_types colliding-types 300)
kit_generated(kit_gen_colliding_types_dwarf5 colliding-types-dwarf5 300)
kit_generated(kit_gen_dangling_signature dangling-signature 50)
kit_generated(kit_gen_ordinary_types ordinary-types 3000)
# Debug sections that end the file at a page boundary: strings without their NUL, a string
# offset at the end of .debug_str (read by a unit, of the lower of two bases, or by a line
# table from the start of .debug_str_offsets), a cut .debug_types header, a .debug_str_offsets
# shorter than its length; the strings with their NUL, a line table's offsets within .debug_str.
foreach(shape end-str end-line-str end-str-nul end-line-str-nul end-strx end-types end-short-str-offsets
    end-strx-two-bases end-line-strx-0 end-line-strx-1 end-line-strx-0-base end-line-strx-1-base
    end-line-strx-64 end-line-strx-read end-line-strx-64-read)
  string(REPLACE "-" "_" stem ${shape})
  kit_generated(kit_gen_${stem} ${shape})
endforeach()
# A 64-bit unit of base 0 and its 32-bit line table naming its directory by index: the offset at
# the end of .debug_str read by the table's 4-byte step, not by the unit's; within .debug_str.
foreach(shape end-wide-unit-line-strx end-wide-unit-line-strx-read)
  string(REPLACE "-" "_" stem ${shape})
  kit_generated(kit_gen_${stem} ${shape})
endforeach()
# Files that say another byte order than little-endian (and alternate files that do, or are of
# the other class); line programs and a .debug_info cut where libdw reads past their end, at a
# page boundary and compressed.
foreach(order 0 1 2 3)
  foreach(class 32 64)
    kit_generated(kit_gen_order_${class}_${order} order ${class} ${order})
  endforeach()
endforeach()
kit_generated(kit_gen_order_alt_32_1 order-alt 32 1)
kit_generated(kit_gen_order_alt_64_1 order-alt 64 1)
kit_generated(kit_gen_order_alt_64_2 order-alt 64 2)
kit_generated(kit_gen_gnu_nested_compressed gnu-nested-compressed)
foreach(cut line-header line-file-count line-file-dir info-attr)
  string(REPLACE "-" "_" stem ${cut})
  kit_generated(kit_gen_cut_${stem} cut-${cut})
  kit_generated(kit_gen_cut_${stem}_z cut-${cut}-z)
  kit_generated(kit_gen_cut_${stem}_z2 cut-${cut}-z2)
endforeach()
# A compressed .debug_line in each form: one zlib stream, two (libelf's inflation, copied), and
# streams that libelf refuses (bytes after the stream, a stream short of the size, an alignment
# not a power of two, a GNU section past libelf's bound on its size).
foreach(shape elf64-one elf32-one gnu-one elf64-two elf32-two gnu-two elf64-two-near-bound gnu-two-near-bound
    elf64-trailing gnu-trailing elf64-short
    gnu-short elf64-align-3 elf32-align-3 gnu-stored)
  string(REPLACE "-" "_" stem ${shape})
  kit_generated(kit_gen_zlib_${stem} zlib-${shape})
endforeach()
add_custom_target(kit_generated_fixtures DEPENDS ${KIT_GEN_FIXTURES})
add_dependencies(kit_tests kit_generated_fixtures)

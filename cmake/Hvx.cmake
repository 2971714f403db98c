# House helpers: every target of the tree is declared through these, so that warnings,
# sanitizers and the per-tree selection of tests, fuzz targets and benchmarks live in one place.
# Every target names its source files one by one (no globs), so that adding a file is a change
# of its CMakeLists.txt; only directories are found by name (hvx_add_subdirectories).

set(HVX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(hvx_build_flags INTERFACE)
# -Wshadow: a local or parameter that hides a member or an outer name; -Wnon-virtual-dtor: a
# class with virtual functions deleted through a base pointer without a virtual destructor.
target_compile_options(hvx_build_flags INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(HVX_WERROR)
  target_compile_options(hvx_build_flags INTERFACE -Werror)
  # g++ 12's flow-based warnings read paths its own inlining made up at -O3 (a copy into a vector
  # "of size 0", an optional's value "uninitialised"): in the optimised tree they stay warnings.
  # The sanitizer trees, built at lower optimisation, keep them as errors.
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(hvx_build_flags INTERFACE -Wno-error=stringop-overflow -Wno-error=stringop-overread
                           -Wno-error=restrict -Wno-error=array-bounds -Wno-error=maybe-uninitialized)
  endif()
endif()
target_include_directories(hvx_build_flags INTERFACE ${HVX_SOURCE_ROOT})
# The optimised tree's programs carry only the code and data they reach: each function and object
# in a section of its own, the unreached ones dropped at the link; the start-up, unlikely and hot
# code the compiler marks stays grouped by kind (lld otherwise mixes it through the text), so a
# daemon's start touches fewer pages of its file.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  target_compile_options(hvx_build_flags INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(hvx_build_flags INTERFACE -Wl,--gc-sections)
endif()
# In a unity batch g++ takes every file but the batch itself for a header, and so warns of a test's
# fixture in an anonymous namespace whose TEST_F classes lie outside it; the pattern is sound in a
# source file.
if(HVX_UNITY)
  target_compile_options(hvx_build_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

if(HVX_SANITIZE STREQUAL "asan")
  set(_hvx_san -fsanitize=address,undefined -fsanitize=float-cast-overflow -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # With the fuzz targets in the same tree (clang), every library carries the fuzzer's coverage,
  # so that the targets link from the objects the tests use.
  if(HVX_BUILD_FUZZ)
    set(_hvx_san_compile -fsanitize=fuzzer-no-link)
  endif()
elseif(HVX_SANITIZE STREQUAL "tsan")
  set(_hvx_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(HVX_SANITIZE STREQUAL "fuzz")
  set(_hvx_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()
if(_hvx_san)
  target_compile_options(hvx_build_flags INTERFACE ${_hvx_san} ${_hvx_san_compile})
  if(HVX_SANITIZE STREQUAL "fuzz")
    target_link_options(hvx_build_flags INTERFACE -fsanitize=address,undefined)
  else()
    target_link_options(hvx_build_flags INTERFACE ${_hvx_san})
  endif()
endif()

# The suites' own sources (their fixtures and expanded assertions) leave out UBSan's checks, which
# doubled their compile time and object size; AddressSanitizer stays on them, and the libraries
# under test keep every check. hvx_test and the test framework's precompiled header (which must be
# built with the same flags) link this after hvx_build_flags, so that its options come after the
# tree's -fsanitize.
add_library(hvx_test_source_flags INTERFACE)
target_compile_options(hvx_test_source_flags INTERFACE -O0)
if(HVX_SANITIZE STREQUAL "asan")
  target_compile_options(hvx_test_source_flags INTERFACE -fno-sanitize=undefined,float-cast-overflow)
  # Nothing fuzzes the suites themselves: their sources go without the coverage counters.
  if(HVX_BUILD_FUZZ)
    target_compile_options(hvx_test_source_flags INTERFACE -fno-sanitize=fuzzer-no-link)
  endif()
endif()

# Each program of a sanitizer tree carries its own copy of the libraries' line tables;
# compressed, they take little more than half the disk.
if(_hvx_san)
  target_link_options(hvx_build_flags INTERFACE -Wl,--compress-debug-sections=zlib)
endif()
# Static libraries are thin archives: they name their members' object files instead of holding a
# second copy of them, which took as much disk again as the objects themselves in every tree.
# Both linkers read them; nothing installs a static library.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
# lld links the large test programs several times faster than the default linker (scripts/setup
# installs it); without it the default one serves.
find_program(HVX_LLD ld.lld)
if(HVX_LLD)
  target_link_options(hvx_build_flags INTERFACE -fuse-ld=lld)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_link_options(hvx_build_flags INTERFACE -Wl,-z,keep-text-section-prefix)
  endif()
endif()

# Adds every immediate subdirectory of DIR that has a CMakeLists.txt, in name order.
function(hvx_add_subdirectories dir)
  file(GLOB _entries CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT _entries)
  foreach(_e IN LISTS _entries)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${_e} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${_e}/CMakeLists.txt)
      add_subdirectory(${dir}/${_e})
    endif()
  endforeach()
endfunction()

# Targets of several sources compile them as unity batches (HVX_UNITY, batch HVX_UNITY_BATCH):
# each heavy header is parsed, and each shared template emitted, once per batch rather than once
# per file. The files of cmake/UnitySkip.cmake, whose file-local names are also defined by another
# file of their target, compile on their own, and so do the targets listed there.
include(${CMAKE_CURRENT_LIST_DIR}/UnitySkip.cmake)
function(_hvx_unity target)
  if(NOT HVX_UNITY OR target IN_LIST HVX_UNITY_SKIP_TARGETS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HVX_UNITY_BATCH})
  get_target_property(_sources ${target} SOURCES)
  foreach(_source IN LISTS _sources)
    get_filename_component(_absolute ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_absolute})
    if(_relative IN_LIST HVX_UNITY_SKIP)
      set_source_files_properties(${_source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# hvx_library(name SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library; header-only libraries pass no SOURCES and become INTERFACE libraries.
function(hvx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  # The trees that build only some tests or the fuzz targets compile just the libraries those
  # link; the others build every library.
  set(_exclude)
  if(HVX_ONLY_CONCURRENCY_TESTS OR (HVX_BUILD_FUZZ AND NOT HVX_BUILD_TESTS))
    set(_exclude EXCLUDE_FROM_ALL)
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${_exclude} ${A_SOURCES})
    target_link_libraries(${name} PUBLIC hvx_build_flags ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
    _hvx_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE hvx_build_flags ${A_PUBLIC_DEPS} ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY HVX_LIBRARIES ${name})
endfunction()

# The subsystem a target belongs to: the first directory below DIR on the way to the directory
# that declared it; empty for a target declared elsewhere (platform/, tests/) or in DIR itself.
function(_hvx_subsystem_of target dir out)
  get_target_property(_declared ${target} SOURCE_DIR)
  if(NOT _declared)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH _below ${dir} ${_declared})
  if(_below MATCHES "^\\.\\." OR IS_ABSOLUTE "${_below}")
    set(_below "")
  endif()
  string(REGEX MATCH "^[^/]+" _name "${_below}")
  set(${out} "${_name}" PARENT_SCOPE)
endfunction()

# hvx_check_subsystem_links(DIR): fails the configuration when a library of one subsystem (a
# directory DIR/<name>/) links a library of another subsystem other than that one's api
# (hvx_<other>_api), or when an api library (hvx_<name>_api) links anything else of its own
# subsystem. The program's entry (entry/) and the inert neighbours (neighbours/) may link any
# library. Call it once every subsystem under DIR is declared.
function(hvx_check_subsystem_links dir)
  get_filename_component(dir ${dir} ABSOLUTE)
  get_property(_libraries GLOBAL PROPERTY HVX_LIBRARIES)
  set(_problems "")
  foreach(_library IN LISTS _libraries)
    _hvx_subsystem_of(${_library} ${dir} _own)
    if(NOT _own)
      continue()
    endif()
    get_target_property(_type ${_library} TYPE)
    set(_deps "")
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_direct ${_library} LINK_LIBRARIES)
      if(_direct)
        list(APPEND _deps ${_direct})
      endif()
    endif()
    get_target_property(_interface ${_library} INTERFACE_LINK_LIBRARIES)
    if(_interface)
      list(APPEND _deps ${_interface})
    endif()
    list(TRANSFORM _deps REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
    list(REMOVE_DUPLICATES _deps)
    foreach(_dep IN LISTS _deps)
      if(NOT TARGET ${_dep} OR _dep STREQUAL _library)
        continue()
      endif()
      _hvx_subsystem_of(${_dep} ${dir} _other)
      if(NOT _other)
        continue()
      endif()
      if(_other STREQUAL _own)
        if(_library STREQUAL "hvx_${_own}_api")
          list(APPEND _problems "${_library} links ${_dep}: an api library links nothing else of its own subsystem")
        endif()
      elseif(NOT _own STREQUAL "entry" AND NOT _own STREQUAL "neighbours" AND NOT _dep STREQUAL "hvx_${_other}_api")
        list(APPEND _problems "${_library} (${_own}/) links ${_dep}: ${_other}/ only through hvx_${_other}_api")
      endif()
    endforeach()
  endforeach()
  if(_problems)
    list(JOIN _problems "\n  " _text)
    message(FATAL_ERROR "Subsystem links that bypass an api library:\n  ${_text}")
  endif()
endfunction()

# hvx_check_sources_listed(DIR): fails the configuration when a .cpp file in a subdirectory of
# DIR is in no library's source list, since source lists are written out by hand and a file left
# out would silently not be built. Call it once every library below DIR is declared.
function(hvx_check_sources_listed dir)
  get_filename_component(dir ${dir} ABSOLUTE)
  get_property(_libraries GLOBAL PROPERTY HVX_LIBRARIES)
  set(_listed "")
  foreach(_target IN LISTS _libraries)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_dir ${_target} SOURCE_DIR)
    foreach(_source IN LISTS _sources)
      get_filename_component(_absolute ${_source} ABSOLUTE BASE_DIR ${_dir})
      list(APPEND _listed ${_absolute})
    endforeach()
  endforeach()
  set(_missing "")
  file(GLOB_RECURSE _files ${dir}/*.cpp)
  foreach(_file IN LISTS _files)
    get_filename_component(_parent ${_file} DIRECTORY)
    if(_parent STREQUAL dir OR _file IN_LIST _listed)
      continue()
    endif()
    file(RELATIVE_PATH _shown ${HVX_SOURCE_ROOT} ${_file})
    list(APPEND _missing ${_shown})
  endforeach()
  if(_missing)
    list(JOIN _missing "\n  " _text)
    message(FATAL_ERROR "Source files in no library's source list:\n  ${_text}")
  endif()
endfunction()

# hvx_program(name SOURCES ... DEPS ...)
function(hvx_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT HVX_BUILD_PROGRAMS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE hvx_build_flags ${A_DEPS})
endfunction()

# In the sanitizer trees the test programs and fuzz targets leave out the sections nothing
# reaches (the inline functions and template instances of the libraries' objects that the
# program never calls, with their coverage counters): about a tenth of a test program and a sixth
# of a fuzz target, whose 88 copies of the libraries were half the asan tree. Static
# initialisers (the suites' registrations) are roots and stay; the line tables of what stays keep
# the reports' file and line.
function(_hvx_drop_unused_sections target)
  if(_hvx_san)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
endfunction()

# hvx_test(name SOURCES ... DEPS ... [CONCURRENCY] [PLATFORM_MAIN] [PRIVATE_NETWORK_NAMESPACE] [LABELS ...])
# One suite of GoogleTest cases. `name` is an object library of the suite's sources, which a
# CMakeLists.txt may give compile definitions and dependencies like any target; its cases are
# linked into the test program of its group (hvx_add_test_programs), so that each library is
# linked a few dozen times rather than once per suite. ctest still runs every case by name in a
# process of its own. The group is the suite's top directory below tests/ (for tests/HVXAgent,
# the subsystem), apart for suites that run on real threads, for those that start without the
# daemon's priority queues and for each set of labels; docs/formats.md, "Test programs".
# Suites marked CONCURRENCY run on real threads and are the only ones the tsan tree builds. A
# program's main installs the platform's factories, and under tests/HVXAgent also the daemon's
# priority queues, unless PLATFORM_MAIN says that it links nothing of the core. Suites marked
# PRIVATE_NETWORK_NAMESPACE (outside tests/HVXAgent) form a group of their own ("_netns") whose
# main puts each case's process in a new network namespace before anything starts.
function(hvx_test name)
  cmake_parse_arguments(A "CONCURRENCY;PLATFORM_MAIN;PRIVATE_NETWORK_NAMESPACE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT HVX_BUILD_TESTS)
    return()
  endif()
  if(HVX_ONLY_CONCURRENCY_TESTS AND NOT A_CONCURRENCY)
    return()
  endif()
  set(_labels ${A_LABELS})
  if(A_CONCURRENCY)
    list(APPEND _labels concurrency)
  endif()
  list(SORT _labels)
  list(REMOVE_DUPLICATES _labels)

  file(RELATIVE_PATH _below ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" _parts "${_below}")
  list(GET _parts 0 _group)
  set(_netns_group FALSE)
  if(_group STREQUAL "HVXAgent")
    list(LENGTH _parts _depth)
    if(_depth GREATER 1)
      list(GET _parts 1 _subsystem)
      set(_group "hvx_${_subsystem}")
    else()
      set(_group "hvx")
    endif()
    # The subsystems' suites start with the daemon's priority queues installed as well.
    if(A_PLATFORM_MAIN)
      set(_main hvx_test_main)
      string(APPEND _group "_platform_main")
    else()
      set(_main hvx_agent_test_main)
    endif()
  elseif(A_PRIVATE_NETWORK_NAMESPACE)
    set(_main hvx_test_private_network_namespace_main)
    set(_netns_group TRUE)
  else()
    set(_main hvx_test_main)
  endif()
  string(REPLACE "-" "_" _group "${_group}")
  foreach(_label IN LISTS _labels)
    if(NOT _label STREQUAL _group)
      string(APPEND _group "_${_label}")
    endif()
  endforeach()
  if(_netns_group)
    string(APPEND _group "_netns")
  endif()
  string(APPEND _group "_tests")

  add_library(${name} OBJECT ${A_SOURCES})
  target_link_libraries(${name} PUBLIC hvx_build_flags hvx_test_support ${A_DEPS} GTest::gmock Threads::Threads
                        PRIVATE hvx_test_source_flags)
  # The suites' own code (their fixtures and assertions) compiles without optimisation and, in the
  # asan tree, without UBSan (hvx_test_source_flags): the expanded assertion macros are most of a
  # sanitizer tree's compile time, while the libraries under test keep the tree's -O1 and every
  # sanitizer check. The test framework's headers come precompiled once for every suite
  # (tests/support/TestFrameworkHeaders.h).
  target_precompile_headers(${name} REUSE_FROM hvx_test_framework_pch)
  _hvx_unity(${name})

  get_property(_groups GLOBAL PROPERTY HVX_TEST_GROUPS)
  if(NOT _group IN_LIST _groups)
    set_property(GLOBAL APPEND PROPERTY HVX_TEST_GROUPS ${_group})
    set_property(GLOBAL PROPERTY HVX_TEST_GROUP_${_group}_MAIN ${_main})
    set_property(GLOBAL PROPERTY HVX_TEST_GROUP_${_group}_LABELS "${_labels}")
  endif()
  set_property(GLOBAL APPEND PROPERTY HVX_TEST_GROUP_${_group}_SUITES ${name})
  set_property(GLOBAL PROPERTY HVX_TEST_SUITE_${name}_GROUP ${_group})
endfunction()

# hvx_whole_fixture_tests(name FIXTURES fixture ...): the cases of each fixture of the suite
# `name` run as one ctest test (`<fixture>.AllCases`, the program with --gtest_filter=<fixture>.*)
# rather than one process a case, so that what the fixture sets up once for its cases
# (SetUpTestSuite), such as two started daemons, is shared by them.
function(hvx_whole_fixture_tests name)
  cmake_parse_arguments(A "" "" "FIXTURES" ${ARGN})
  get_property(_group GLOBAL PROPERTY HVX_TEST_SUITE_${name}_GROUP)
  if(_group)
    set_property(GLOBAL APPEND PROPERTY HVX_TEST_GROUP_${_group}_WHOLE_FIXTURES ${A_FIXTURES})
  endif()
endfunction()

# hvx_add_test_programs(): one GoogleTest program per group of suites that hvx_test declared,
# each case of it a ctest test of its own. Call it once every suite is declared.
function(hvx_add_test_programs)
  get_property(_groups GLOBAL PROPERTY HVX_TEST_GROUPS)
  foreach(_group IN LISTS _groups)
    get_property(_suites GLOBAL PROPERTY HVX_TEST_GROUP_${_group}_SUITES)
    get_property(_main GLOBAL PROPERTY HVX_TEST_GROUP_${_group}_MAIN)
    get_property(_labels GLOBAL PROPERTY HVX_TEST_GROUP_${_group}_LABELS)
    add_executable(${_group})
    target_link_libraries(${_group} PRIVATE hvx_build_flags ${_suites} ${_main})
    # ctest starts the program once per case: linked at a fixed address, it starts without
    # relocating its large sanitizer tables first.
    target_link_options(${_group} PRIVATE -no-pie)
    _hvx_drop_unused_sections(${_group})
    set(_props TIMEOUT 120)
    if(_labels)
      list(APPEND _props LABELS "${_labels}")
    endif()
    # Whole daemons take seconds a case: ctest starts them first, so that none of them is left
    # alone at the end of a parallel run (a fresh tree has no timings of its own yet).
    if("e2e" IN_LIST _labels)
      list(APPEND _props COST 100)
    endif()
    # Fixtures run whole (hvx_whole_fixture_tests) are left out of the one-case-a-process tests.
    get_property(_whole GLOBAL PROPERTY HVX_TEST_GROUP_${_group}_WHOLE_FIXTURES)
    set(_filter)
    if(_whole)
      list(TRANSFORM _whole APPEND ".*" OUTPUT_VARIABLE _patterns)
      list(JOIN _patterns ":" _joined)
      set(_filter TEST_FILTER "-${_joined}")
    endif()
    gtest_discover_tests(${_group}
      DISCOVERY_MODE PRE_TEST
      ${_filter}
      PROPERTIES ${_props}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    foreach(_fixture IN LISTS _whole)
      add_test(NAME ${_fixture}.AllCases COMMAND ${_group} --gtest_filter=${_fixture}.*
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set(_whole_props ${_props})
      list(REMOVE_AT _whole_props 0 1)  # TIMEOUT 120: a case's; a fixture's cases get more
      set_tests_properties(${_fixture}.AllCases PROPERTIES TIMEOUT 600 ${_whole_props})
    endforeach()
  endforeach()
endfunction()

# hvx_fuzz(name SOURCE file DEPS ...): a libFuzzer target; its seeds live in fuzz/corpus/<name>/.
function(hvx_fuzz name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  if(NOT HVX_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCE})
  target_link_libraries(${name} PRIVATE hvx_build_flags ${A_DEPS} hvx_factories_at_start hvx_fuzz_prepare_at_start)
  get_filename_component(_source ${A_SOURCE} ABSOLUTE)
  set_property(GLOBAL APPEND PROPERTY HVX_FUZZ_SOURCES ${_source})
  # Linked at a fixed address, a target carries no dynamic relocations for its coverage and
  # sanitizer tables (a sixth of its size), and starts without applying them.
  target_link_options(${name} PRIVATE -fsanitize=fuzzer -no-pie)
  _hvx_drop_unused_sections(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-targets)
endfunction()

# hvx_check_fuzz_sources_listed(DIR): fails the configuration when a .cpp file below DIR defines
# a fuzz entry point (LLVMFuzzerTestOneInput) but is the source of no hvx_fuzz target, since a
# target dropped from a list would silently never be built nor run. Call it once every target
# below DIR is declared; it checks nothing in a tree that builds no fuzz targets.
function(hvx_check_fuzz_sources_listed dir)
  if(NOT HVX_BUILD_FUZZ)
    return()
  endif()
  get_filename_component(dir ${dir} ABSOLUTE)
  get_property(_listed GLOBAL PROPERTY HVX_FUZZ_SOURCES)
  set(_missing "")
  file(GLOB_RECURSE _files ${dir}/*.cpp)
  foreach(_file IN LISTS _files)
    if(_file IN_LIST _listed)
      continue()
    endif()
    file(STRINGS ${_file} _entry REGEX "LLVMFuzzerTestOneInput")
    if(_entry)
      file(RELATIVE_PATH _shown ${HVX_SOURCE_ROOT} ${_file})
      list(APPEND _missing ${_shown})
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing "\n  " _text)
    message(FATAL_ERROR "Fuzz entry points in no hvx_fuzz target:\n  ${_text}")
  endif()
endfunction()

# hvx_bench(name SOURCES ... DEPS ...): a Google Benchmark program; each reports against a
# baseline measured in the same run.
function(hvx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT HVX_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE hvx_build_flags ${A_DEPS} hvx_factories_at_start benchmark::benchmark
                        Threads::Threads)
  _hvx_unity(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-programs)
endfunction()

# hvx_man_page_usage(target PAGE file FUNCTION name SECTIONS ...)
# Makes the C++ source of a program's usage texts from its manual page at build time and adds it
# to `target`: FUNCTION (e.g. hvx::entry::halvixdUsage, declared by hand in a header) returns the
# platform::ProgramUsage whose help text holds the SECTIONS of the page (platform/cli/ManPageText.h
# says which man requests a page may use). Remade whenever the page changes.
function(hvx_man_page_usage target)
  cmake_parse_arguments(A "" "PAGE;FUNCTION" "SECTIONS" ${ARGN})
  get_filename_component(_page ${A_PAGE} ABSOLUTE)
  get_filename_component(_stem ${A_PAGE} NAME_WE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_stem}Usage.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND hvx_man_page_usage ${_page} ${_out} ${A_FUNCTION} ${A_SECTIONS}
    DEPENDS hvx_man_page_usage ${_page}
    COMMENT "Usage texts from ${A_PAGE}" VERBATIM)
  target_sources(${target} PRIVATE ${_out})
  target_link_libraries(${target} PRIVATE hvx_platform_usage)
endfunction()

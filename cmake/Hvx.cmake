# House helpers: every target of the tree is declared through these, so that warnings,
# sanitizers and the per-tree selection of tests, fuzz targets and benchmarks live in one place.

set(HVX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(hvx_build_flags INTERFACE)
target_compile_options(hvx_build_flags INTERFACE -Wall -Wextra)
if(HVX_WERROR)
  target_compile_options(hvx_build_flags INTERFACE -Werror)
endif()
target_include_directories(hvx_build_flags INTERFACE ${HVX_SOURCE_ROOT})
target_compile_definitions(hvx_build_flags INTERFACE HVX_SOURCE_DIR="${HVX_SOURCE_ROOT}")

if(HVX_SANITIZE STREQUAL "asan")
  set(_hvx_san -fsanitize=address,undefined -fsanitize=float-cast-overflow -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(HVX_SANITIZE STREQUAL "tsan")
  set(_hvx_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(HVX_SANITIZE STREQUAL "fuzz")
  set(_hvx_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()
if(_hvx_san)
  target_compile_options(hvx_build_flags INTERFACE ${_hvx_san})
  if(HVX_SANITIZE STREQUAL "fuzz")
    target_link_options(hvx_build_flags INTERFACE -fsanitize=address,undefined)
  else()
    target_link_options(hvx_build_flags INTERFACE ${_hvx_san})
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

# hvx_library(name SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library; header-only libraries pass no SOURCES and become INTERFACE libraries.
function(hvx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC hvx_build_flags ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE hvx_build_flags ${A_PUBLIC_DEPS} ${A_DEPS})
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

# hvx_test(name SOURCES ... DEPS ... [CONCURRENCY] [LABELS ...])
# One GoogleTest executable. Suites marked CONCURRENCY run on real threads and are the only
# ones the tsan tree builds; keep them in executables of their own.
function(hvx_test name)
  cmake_parse_arguments(A "CONCURRENCY" "" "SOURCES;DEPS;LABELS" ${ARGN})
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
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE hvx_build_flags hvx_test_support ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(_props TIMEOUT 120)
  if(_labels)
    list(APPEND _props LABELS "${_labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${_props}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# hvx_fuzz(name SOURCE file DEPS ...): a libFuzzer target; its seeds live in fuzz/corpus/<name>/.
function(hvx_fuzz name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  if(NOT HVX_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCE})
  target_link_libraries(${name} PRIVATE hvx_build_flags ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-targets)
endfunction()

# hvx_bench(name SOURCES ... DEPS ...): a Google Benchmark program; each reports against a
# baseline measured in the same run.
function(hvx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT HVX_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE hvx_build_flags ${A_DEPS} benchmark::benchmark Threads::Threads)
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

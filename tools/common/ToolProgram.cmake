# hvx_tool_program(name SOURCES ... DEPS ... USAGE function SECTIONS ...): the program `name` of
# tools/, its help text (`function`) made from the listed sections of its manual page
# docs/man/<name>.1.
function(hvx_tool_program name)
  cmake_parse_arguments(A "" "USAGE" "SOURCES;DEPS;SECTIONS" ${ARGN})
  hvx_program(${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
  if(TARGET ${name})
    hvx_man_page_usage(${name} PAGE ${HVX_SOURCE_ROOT}/docs/man/${name}.1 FUNCTION ${A_USAGE} SECTIONS ${A_SECTIONS})
  endif()
endfunction()

# cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildCommit.cmake
# Writes OUTPUT, a header defining HVX_BUILD_COMMIT: the short commit of SOURCE_DIR, with
# "-modified" when its files differ from that commit, or "unknown" outside a git checkout. The
# file is rewritten only when the text changes, so a build at the same commit recompiles nothing.
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND head)
    set(commit ${head})
    execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${SOURCE_DIR} diff --quiet HEAD --
      RESULT_VARIABLE modified OUTPUT_QUIET ERROR_QUIET)
    if(modified)
      string(APPEND commit "-modified")
    endif()
  endif()
endif()
set(text "// Made at build time by cmake/BuildCommit.cmake.\n#pragma once\n#define HVX_BUILD_COMMIT \"${commit}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()

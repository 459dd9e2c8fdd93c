# Writes the version resource (a TOML text) as a C++ header; rewritten only when it changes,
# so a build without a new commit relinks nothing.
set(commit "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
endif()
set(COMPILER "${COMPILER_ID} ${COMPILER_VERSION}")
set(toml "[agent]\nversion = \"${VERSION}\"\ncompiler_info = \"${COMPILER}\"\n")
if(commit)
  string(APPEND toml "commit_hash = \"${commit}\"\n")
endif()
set(content "// Generated at build time.\n#pragma once\nnamespace tamber::resources {\ninline constexpr const char* VERSION_TOML = R\"toml(${toml})toml\";\n}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()

# Fails when an include runs up the layers, or when operating-system headers are included
# outside the platform seam. Run by the build (src/CMakeLists.txt) with -DSOURCE_DIR=<src>.
#
#   support/    may include support/ only
#   platforms/  may include support/, platforms/ and the generated version resource
#   commands/, runtime/, services/, k8s_shared/, metrics/, config.*
#               may not include the server link (communication/), cli.hpp or service.hpp
#   anything outside platforms/ may not include unistd.h, sys/*, pty.h, termios.h or linux/*
cmake_minimum_required(VERSION 3.20)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp)
set(problems "")
foreach(file IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*" "\\1\\2" target "${line}")
    string(SUBSTRING "${target}" 0 1 kind)
    string(SUBSTRING "${target}" 1 -1 header)
    if(kind STREQUAL "\"")
      if(file MATCHES "^support/" AND NOT header MATCHES "^support/")
        list(APPEND problems "${file}: support/ may not include \"${header}\"")
      elseif(file MATCHES "^platforms/" AND NOT header MATCHES "^(support|platforms|generated)/")
        list(APPEND problems "${file}: platforms/ may not include \"${header}\"")
      elseif(file MATCHES "^(commands|runtime|services|k8s_shared|metrics)/|^config\\."
             AND header MATCHES "^communication/|^cli\\.hpp$|^service\\.hpp$")
        list(APPEND problems "${file}: may not include \"${header}\" (the server link and the command line sit above it)")
      endif()
    elseif(NOT file MATCHES "^platforms/" AND header MATCHES "^(unistd\\.h|sys/.*|pty\\.h|termios\\.h|linux/.*)$")
      list(APPEND problems "${file}: <${header}> belongs behind the platform seam (src/platforms/)")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Includes that break the layers:\n  ${text}")
endif()

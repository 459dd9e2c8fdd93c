# Fails when an include runs up the layers, or when operating-system headers are included
# outside the platform seam. Run by the build (src/CMakeLists.txt) with -DSOURCE_DIR=<src>.
#
# The layers, lowest first; a file may include its own folder and the layers below its own,
# never a folder beside it on the same layer:
#
#   0  support/
#   1  platforms/ (with the generated version resource)
#   2  metrics/, k8s_shared/, config.*, metadata.*   (settings come in as parameters)
#   3  services/
#   4  commands/, runtime/
#   5  communication/
#   6  user_agent/
#   7  cli.*, service.*, main.cpp                    (where the process is assembled; one
#                                                      includes another)
#
# Besides:
#   - only platforms/ includes a system's own code (platforms/linux/, posix/, win32/, darwin/,
#     gstreamer/); everything else uses the platform's interfaces;
#   - communication/handlers/ takes from communication/ only the registry and the handler
#     context (a handler re-registers through its context, never through the connection);
#   - user_agent/ takes from communication/ only the dispatcher, the registry and the context;
#   - anything outside platforms/ may not include unistd.h, sys/*, pty.h, termios.h or linux/*.
cmake_minimum_required(VERSION 3.20)

# The layer and the folder (its unit: a folder, or a root file's stem) of a path under src/.
function(layer_of path out_rank out_unit)
  set(rank "")
  if(path MATCHES "^support/")
    set(rank 0)
  elseif(path MATCHES "^(platforms|generated)/")
    set(rank 1)
  elseif(path MATCHES "^(metrics|k8s_shared)/|^(config|metadata)\\.(hpp|cpp)$")
    set(rank 2)
  elseif(path MATCHES "^services/")
    set(rank 3)
  elseif(path MATCHES "^(commands|runtime)/")
    set(rank 4)
  elseif(path MATCHES "^communication/")
    set(rank 5)
  elseif(path MATCHES "^user_agent/")
    set(rank 6)
  elseif(path MATCHES "^(cli|service)\\.(hpp|cpp)$|^main\\.cpp$")
    set(rank 7)
  endif()
  string(REGEX REPLACE "^([^/.]+).*" "\\1" unit "${path}")
  set(${out_rank} "${rank}" PARENT_SCOPE)
  set(${out_unit} "${unit}" PARENT_SCOPE)
endfunction()

set(system_code "^platforms/(linux|posix|win32|darwin|gstreamer)/")
set(handler_may_use "^communication/(handlers/|command_registry\\.hpp$|handler_context\\.hpp$)")
set(user_agent_may_use "^communication/(dispatcher|command_registry|handler_context)\\.hpp$")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp)
set(problems "")
foreach(file IN LISTS sources)
  layer_of("${file}" file_rank file_unit)
  if(file_rank STREQUAL "")
    list(APPEND problems "${file}: in no layer (add its folder to cmake/check_layers.cmake)")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*" "\\1\\2" target "${line}")
    string(SUBSTRING "${target}" 0 1 kind)
    string(SUBSTRING "${target}" 1 -1 header)
    if(kind STREQUAL "\"")
      layer_of("${header}" header_rank header_unit)
      if(header_rank STREQUAL "")
        list(APPEND problems "${file}: \"${header}\" is in no layer")
      elseif(header_rank GREATER file_rank)
        list(APPEND problems "${file}: may not include \"${header}\" (a layer above it)")
      elseif(header_rank EQUAL file_rank AND NOT header_unit STREQUAL file_unit
             AND NOT (file_rank EQUAL 1 AND header_unit MATCHES "^(platforms|generated)$") AND NOT file_rank EQUAL 7)
        list(APPEND problems "${file}: may not include \"${header}\" (a folder beside it on its layer)")
      elseif(header MATCHES "${system_code}" AND NOT file MATCHES "^platforms/")
        list(APPEND problems "${file}: may not include \"${header}\" (a system's own code: use the platform's interface)")
      elseif(file MATCHES "^communication/handlers/" AND header MATCHES "^communication/" AND NOT header MATCHES "${handler_may_use}")
        list(APPEND problems "${file}: may not include \"${header}\" (a handler gets what it needs through its context)")
      elseif(file MATCHES "^user_agent/" AND header MATCHES "^communication/" AND NOT header MATCHES "${user_agent_may_use}")
        list(APPEND problems "${file}: may not include \"${header}\" (the user agent uses only the dispatcher, the registry and the context)")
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

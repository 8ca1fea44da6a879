# Writes the link-time Jansson stand-in for the device artifact: one empty
# function per Jansson function that the given objects and archives call,
# exported under the device library's version node.
#
#   cmake -DNM=<nm> -DINPUTS=<file|file...> -DSOURCE=<.cpp> -DMAP=<.map> -P jansson-stub.cmake
string(REPLACE "|" ";" inputs "${INPUTS}")
set(names "")
foreach(input IN LISTS inputs)
  execute_process(COMMAND "${NM}" -u "${input}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${input} failed")
  endif()
  string(REGEX MATCHALL "U json_[A-Za-z0-9_]+" found "${listing}")
  foreach(entry IN LISTS found)
    string(SUBSTRING "${entry}" 2 -1 name)
    list(APPEND names ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "No Jansson function found in ${INPUTS}")
endif()

set(source "// Generated at build time; used for linking only, never run.\nextern \"C\" {\n")
set(map "JANSSON_4 {\n  global:\n")
foreach(name IN LISTS names)
  string(APPEND source "void ${name}() {}\n")
  string(APPEND map "    ${name};\n")
endforeach()
string(APPEND source "}\n")
string(APPEND map "  local:\n    *;\n};\n")

# Unchanged text keeps its timestamp, so the stub is not relinked for nothing.
foreach(pair IN ITEMS "SOURCE;source" "MAP;map")
  list(GET pair 0 path_var)
  list(GET pair 1 text_var)
  set(old "")
  if(EXISTS "${${path_var}}")
    file(READ "${${path_var}}" old)
  endif()
  if(NOT old STREQUAL "${${text_var}}")
    file(WRITE "${${path_var}}" "${${text_var}}")
  endif()
endforeach()

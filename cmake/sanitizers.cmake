# Instrumented builds. Each wants a build folder of its own; the default
# build stays uninstrumented at -O2.
#
#   SONOREL_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer (and leak
#                     detection) over the tool and its whole test suite.
#   SONOREL_FUZZ      the same plus libFuzzer coverage, and the fuzz targets
#                     of tests/fuzz; needs clang.
option(SONOREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SONOREL_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(SONOREL_SANITIZE OR SONOREL_FUZZ)
  set(sonorel_sanitizers -fsanitize=address,undefined)
  if(SONOREL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "SONOREL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
    endif()
    list(APPEND sonorel_sanitizers -fsanitize=fuzzer-no-link)
  endif()
  target_compile_options(sonorel_options INTERFACE
    ${sonorel_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(sonorel_options INTERFACE
    ${sonorel_sanitizers} -fno-sanitize-recover=all)
  # Every instrumented program gets exit codes that cannot pass for the
  # tool's own status 1, so an end-to-end case that expects a failure still
  # notices a sanitizer report or a leak.
  target_sources(sonorel_options INTERFACE
    ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
endif()

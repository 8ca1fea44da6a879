# Hardening of everything the build compiles and links, as Debian builds its
# packages: stack protector, fortified libc calls, PIE, read-only relocations
# with immediate binding, and control-flow protection where the target has
# it (x86-64; 32-bit ARM, the device, has no such instructions). On by default in optimized builds (release and the
# device's); Debug and instrumented builds go without, as _FORTIFY_SOURCE
# needs optimization and the sanitizers catch more than it does.
#
# The flags go in front of CMAKE_CXX_FLAGS and the linker flags, so whatever
# a distribution passes (CMAKE_CXX_FLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS) comes
# later on the command line and wins.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND
   NOT SONOREL_SANITIZE AND NOT SONOREL_FUZZ)
  set(sonorel_hardening_default ON)
else()
  set(sonorel_hardening_default OFF)
endif()
option(SONOREL_HARDENING
       "Stack protector, _FORTIFY_SOURCE=2, PIE, relro, bindnow, -fcf-protection"
       ${sonorel_hardening_default})

# CMake takes CXXFLAGS and LDFLAGS from the environment at the first
# configure, but not CPPFLAGS; this does the same for it.
set(SONOREL_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
    "Preprocessor flags after the project's (default: CPPFLAGS at the first configure)")

set(SONOREL_CF_PROTECTION OFF)
if(SONOREL_HARDENING)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" sonorel_config)
  set(sonorel_given
      "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${sonorel_config}} ${SONOREL_CPPFLAGS}")
  set(sonorel_compile "-fstack-protector-strong -fPIE")
  # Asked only where it means something: on other targets g++ accepts the
  # flag for a few of them and refuses it for the rest.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(-fcf-protection=full sonorel_has_cf_protection)
    if(sonorel_has_cf_protection)
      set(SONOREL_CF_PROTECTION ON)
      string(APPEND sonorel_compile " -fcf-protection=full")
    endif()
  endif()
  if(sonorel_given MATCHES "_FORTIFY_SOURCE")
    # A second definition would be a redefinition warning, an error here.
    message(STATUS "Hardening: _FORTIFY_SOURCE as given")
  elseif(sonorel_config STREQUAL "DEBUG")
    message(STATUS "Hardening: no _FORTIFY_SOURCE without optimization")
  else()
    # -U first: some compilers define it already.
    string(APPEND sonorel_compile " -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2")
  endif()
  set(CMAKE_CXX_FLAGS "${sonorel_compile} ${CMAKE_CXX_FLAGS}")
  set(sonorel_link "-Wl,-z,relro,-z,now")
  set(CMAKE_EXE_LINKER_FLAGS "-pie ${sonorel_link} ${CMAKE_EXE_LINKER_FLAGS}")
  set(CMAKE_SHARED_LINKER_FLAGS "${sonorel_link} ${CMAKE_SHARED_LINKER_FLAGS}")
endif()
if(SONOREL_CPPFLAGS)
  string(APPEND CMAKE_CXX_FLAGS " ${SONOREL_CPPFLAGS}")
endif()

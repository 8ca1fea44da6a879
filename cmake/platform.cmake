# What the 32-bit device needs from every build, and the guards of a cross
# build. Included after Jansson has been found and sonorel_options exists.

# On 32-bit glibc, off_t, ino_t and time_t default to 32 bits: readdir() and
# fstatat() then fail with EOVERFLOW on file systems with 64-bit inode
# numbers or on files stamped after January 2038, and the folder walks would
# stop. No effect on 64-bit targets.
target_compile_definitions(sonorel_options INTERFACE
  _FILE_OFFSET_BITS=64 _TIME_BITS=64)

if(CMAKE_CROSSCOMPILING)
  # A cross build that found the build machine's Jansson fails here, not at
  # link time (or not at all, with a host library that happens to link).
  set(sonorel_elf_machine_arm 28)
  set(sonorel_elf_machine_aarch64 b7)
  set(sonorel_elf_machine_x86_64 3e)
  set(expected ${sonorel_elf_machine_${CMAKE_SYSTEM_PROCESSOR}})
  if(NOT JANSSON_LINK_LIBRARIES)
    message(FATAL_ERROR "Cross build: pkg-config gave no Jansson library path")
  endif()
  foreach(library IN LISTS JANSSON_LINK_LIBRARIES)
    if(NOT EXISTS "${library}")
      message(FATAL_ERROR "Cross build: Jansson library ${library} not found")
    endif()
    # e_machine, little-endian, at offset 18 of the ELF header.
    file(READ "${library}" machine OFFSET 18 LIMIT 1 HEX)
    if(expected AND NOT machine STREQUAL expected)
      message(FATAL_ERROR
        "Cross build for ${CMAKE_SYSTEM_PROCESSOR} picked ${library}, built "
        "for another machine (ELF e_machine 0x${machine}). Install the "
        "target's Jansson (libjansson-dev:armhf) or point PKG_CONFIG_LIBDIR "
        "at the target's pkgconfig folder.")
    endif()
    if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_SYSROOT AND
       NOT library MATCHES "/${CMAKE_LIBRARY_ARCHITECTURE}/")
      message(FATAL_ERROR
        "Cross build picked ${library}, outside the "
        "${CMAKE_LIBRARY_ARCHITECTURE} library folders")
    endif()
  endforeach()
  message(STATUS "Jansson for ${CMAKE_SYSTEM_PROCESSOR}: ${JANSSON_LINK_LIBRARIES}")
endif()

# The end-to-end cases run the binary by path inside a mount namespace; a
# cross build hands them a wrapper that runs it under the emulator.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(SONOREL_E2E_BINARY ${CMAKE_BINARY_DIR}/emulated/sonorel-upgrade)
  sonorel_write_emulated_runner(${SONOREL_E2E_BINARY} sonorel-upgrade)
else()
  set(SONOREL_E2E_BINARY $<TARGET_FILE:sonorel-upgrade>)
endif()

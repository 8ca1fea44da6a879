# 32-bit ARM hard-float Linux (the device), built with Debian's cross
# toolchain (crossbuild-essential-armhf) against multiarch armhf libraries
# (libjansson-dev:armhf, libgtest-dev:armhf) and run under qemu-arm with the
# multiarch armhf runtime (libc6:armhf, libstdc++6:armhf).
#
# With -DCMAKE_SYSROOT=<device sysroot> the build links against the device's
# own libraries instead, and qemu-arm loads them from there.

# The armhf-sysroot preset asks for one: without it the device artifact
# would quietly link against the stub instead of the device's Jansson.
if(SONOREL_REQUIRE_SYSROOT AND NOT IS_DIRECTORY "${CMAKE_SYSROOT}")
  message(FATAL_ERROR
    "The armhf-sysroot preset builds against the device's sysroot, but "
    "SONOREL_SYSROOT (\"${CMAKE_SYSROOT}\") is not a folder. Run "
    "SONOREL_SYSROOT=/path/to/device/sysroot cmake --preset armhf-sysroot, "
    "or cmake --preset armhf to build without it.")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# pkg-config must only see the target's .pc files: by default it answers
# with the host's Jansson, which the linker then rejects or, worse, which
# hides a missing armhf package until link time.
unset(ENV{PKG_CONFIG_PATH})
if(CMAKE_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  set(CMAKE_FIND_ROOT_PATH "${CMAKE_SYSROOT}")
  set(sonorel_qemu_prefix "${CMAKE_SYSROOT}")
else()
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  set(ENV{PKG_CONFIG_LIBDIR}
      "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
  # The multiarch runtime (libc6:armhf, libstdc++6:armhf), not the cross
  # one under /usr/arm-linux-gnueabihf: its loader would find the multiarch
  # libc first, and a loader and libc of different builds crash in fork().
  set(sonorel_qemu_prefix /)
endif()

# Programs run on the build machine; libraries, headers and packages come
# from the target (multiarch keeps armhf libraries under /usr, so no root
# path is forced without a sysroot).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

# ctest, gtest_discover_tests and add_test(COMMAND <target>) go through it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${sonorel_qemu_prefix}")

# A Debian package of the tool (cpack -G DEB in the build folder), for the
# architecture being built: amd64 natively, armhf with the armhf toolchain.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(deb_arch armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(deb_arch arm64)
  else()
    message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
else()
  find_program(SONOREL_DPKG dpkg)
  if(SONOREL_DPKG)
    execute_process(COMMAND ${SONOREL_DPKG} --print-architecture
      OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(deb_arch amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sonorel-upgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "sonorel developers <sonorel-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Upgrades the stored sonorel configuration to the current layout")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Written out rather than from dpkg-shlibdeps, which cannot resolve the
# armhf libraries of a cross build. The floors are those of Debian 12's
# toolchain (scripts/check-device-artifact.sh prints the armhf ones).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12), libjansson4 (>= 2.14)")
set(CPACK_STRIP_FILES ON)
include(CPack)

if(SONOREL_BUILD_TESTS)
  add_test(NAME package.deb
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-package.sh
            ${CMAKE_BINARY_DIR} ${deb_arch})
  set_tests_properties(package.deb PROPERTIES LABELS package)
endif()

# What `cmake --install` puts next to the tool (manual page, copyright,
# changelog, an example systemd unit), and the Debian package of it all
# (cpack -G DEB in the build folder) for the architecture being built:
# amd64 natively, armhf with the armhf toolchain.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

set(SONOREL_PACKAGE_MAINTAINER "sonorel developers <sonorel-dev@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The package's version is the changelog's latest entry, which has to be
# about this version of the project.
file(STRINGS ${packaging_dir}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^sonorel-upgrade \\(([^()]+)-([^()-]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: no version in \"${latest}\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the latest entry is for "
    "${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
set(deb_release ${CMAKE_MATCH_2})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${packaging_dir}/changelog)

# The time stamps in the package (cpack honours SOURCE_DATE_EPOCH) are the
# latest changelog entry's date unless the environment gives one, so that
# the same tree gives the same package; see cpack-project.cmake.
find_program(SONOREL_PARSECHANGELOG dpkg-parsechangelog)
set(CPACK_SONOREL_SOURCE_DATE_EPOCH "")
if(SONOREL_PARSECHANGELOG)
  execute_process(COMMAND ${SONOREL_PARSECHANGELOG}
                          -l ${packaging_dir}/changelog -STimestamp
    OUTPUT_VARIABLE CPACK_SONOREL_SOURCE_DATE_EPOCH
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

# Compressed as dh_installman and dh_installchangelogs do: best, no name or
# time stamp in the header, so that the same text gives the same file.
function(sonorel_gzip source output)
  get_filename_component(name ${output} NAME_WLE)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${packaging_out}/${name}
    COMMAND gzip -9nf ${packaging_out}/${name}
    DEPENDS ${source} VERBATIM)
endfunction()
configure_file(${packaging_dir}/sonorel-upgrade.8.in
               ${packaging_out}/source/sonorel-upgrade.8 @ONLY)
sonorel_gzip(${packaging_out}/source/sonorel-upgrade.8
             ${packaging_out}/sonorel-upgrade.8.gz)
sonorel_gzip(${packaging_dir}/changelog ${packaging_out}/changelog.Debian.gz)
add_custom_target(sonorel_docs ALL DEPENDS
  ${packaging_out}/sonorel-upgrade.8.gz ${packaging_out}/changelog.Debian.gz)

install(FILES ${packaging_out}/sonorel-upgrade.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${packaging_dir}/copyright ${packaging_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${packaging_dir}/sonorel-upgrade.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The example unit's stamp folder, where the upgrade procedure asks for a
# run: there before the first boot that needs it, whatever the prefix (the
# unit names the path).
install(DIRECTORY DESTINATION /var/lib/sonorel-upgrade
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                              GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)

if(SONOREL_BUILD_TESTS)
  add_test(NAME package.systemd-unit
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-unit.sh ${CMAKE_BINARY_DIR})
  # Configured aside, with no sysroot: it must stop before anything is built.
  add_test(NAME configure.armhf-sysroot-needs-sysroot
    COMMAND ${CMAKE_COMMAND} -E env --unset=SONOREL_SYSROOT
            ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} --preset armhf-sysroot
            -B ${CMAKE_BINARY_DIR}/armhf-sysroot-unset)
  set_tests_properties(configure.armhf-sysroot-needs-sysroot PROPERTIES
    PASS_REGULAR_EXPRESSION "SONOREL_SYSROOT \\(\"\"\\) is not a folder"
    LABELS package)
  set_tests_properties(package.systemd-unit PROPERTIES LABELS package)
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME package.unit-capabilities
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-unit-capabilities.sh
              $<TARGET_FILE:sonorel-upgrade>
              ${packaging_dir}/sonorel-upgrade.service
              ${PROJECT_SOURCE_DIR}/tests/e2e/cases)
    set_tests_properties(package.unit-capabilities PROPERTIES
                         LABELS package SKIP_RETURN_CODE 77)
  endif()
  # hardening-check's control-flow check cannot pass on Debian 12 (see
  # check-cf-protection.sh, which checks it on x86-64); the device, 32-bit
  # ARM, has no such feature.
  if(SONOREL_HARDENING)
    add_test(NAME hardening.sonorel-upgrade
      COMMAND hardening-check --nocfprotection $<TARGET_FILE:sonorel-upgrade>)
    set_tests_properties(hardening.sonorel-upgrade PROPERTIES LABELS package)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
      add_test(NAME hardening.cf-protection
        COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-cf-protection.sh
                ${CMAKE_CXX_COMPILER} $<TARGET_OBJECTS:sonorel-upgrade>
                $<TARGET_FILE:sonorel_upgrade_lib>)
      set_tests_properties(hardening.cf-protection PROPERTIES LABELS package)
    endif()
    if(NOT CMAKE_CROSSCOMPILING)
      add_test(NAME hardening.given-flags-win
        COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-given-flags.sh
                ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER})
      set_tests_properties(hardening.given-flags-win PROPERTIES LABELS package)
    endif()
    if(TARGET sonorel-upgrade-device)
      add_test(NAME hardening.sonorel-upgrade-device
        COMMAND hardening-check --nocfprotection
                $<TARGET_FILE:sonorel-upgrade-device>)
      set_tests_properties(hardening.sonorel-upgrade-device PROPERTIES
                           LABELS device)
    endif()
  endif()
endif()

# Linked against the device's libraries, the tool of a sysroot build has no
# Debian dependencies to state: no package.
if(CMAKE_SYSROOT)
  message(STATUS "Debian package: none from a device sysroot build")
  return()
endif()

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
set(CPACK_PACKAGE_CONTACT "${SONOREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "upgrade the stored sonorel configuration to the current layout")
# One line each: the Description field keeps them as they are.
set(CPACK_PACKAGE_DESCRIPTION [[
sonorel-upgrade runs once during a software upgrade of a device hosting
the sonorel audio service. It brings the service's JSON configuration
under /etc/sonorel (the main document and the network-send and
network-receive documents) from the earlier layout to the current one,
rewriting each document atomically and durably. A configuration this
release does not manage is moved aside to /etc/sonorel.old.

An example systemd unit that runs the tool once at the first boot after
an upgrade is included, not enabled.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${deb_release})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Sets the architecture dpkg-shlibdeps resolves libraries for (see there).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(NOT SONOREL_BUILD_TESTS)
  return()
endif()

add_test(NAME package.deb
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-package.sh
          ${CMAKE_BINARY_DIR} ${deb_arch})
add_test(NAME package.lintian
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/lintian-package.sh
          ${CMAKE_BINARY_DIR})
set(sonorel_repro_args "")
if(CMAKE_TOOLCHAIN_FILE)
  set(sonorel_repro_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()
add_test(NAME package.reproducible
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-reproducible.sh
          ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER} ${sonorel_repro_args})
# The unit as the package installs it, stamp folder included.
add_test(NAME package.installed-unit
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-unit.sh
          ${CMAKE_BINARY_DIR} --deb)
set_tests_properties(package.deb package.lintian package.reproducible
                     package.installed-unit PROPERTIES LABELS package)

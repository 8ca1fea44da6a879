# The device artifact, sonorel-upgrade-device: the tool as it must load on
# the device, whose Jansson exports its functions under the version node
# "JANSSON_4" with soname libjansson.so.4. Debian's Jansson has the same
# soname but the version node "libjansson.so.4", so a binary linked against
# it does not load on the device (and the reverse).
#
# With CMAKE_SYSROOT (the device's sysroot) the artifact links against the
# device's own Jansson, found there through pkg-config. Without one it links
# against a stand-in of exactly the Jansson functions the tool calls.
# The oldest Jansson the tool runs with: what its stored form needs
# (JSON_REAL_PRECISION). scripts/jansson-releases.tsv says which release
# brought each name the tool uses; the jansson.* tests hold the tool to it.
set(SONOREL_JANSSON_OLDEST 2.7)
set(jansson_releases ${PROJECT_SOURCE_DIR}/scripts/jansson-releases.tsv)
if(SONOREL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME jansson.oldest-release
    COMMAND ${CMAKE_COMMAND} -E env OBJDUMP=${CMAKE_OBJDUMP}
            bash ${PROJECT_SOURCE_DIR}/scripts/check-jansson-release.sh
            ${jansson_releases} ${SONOREL_JANSSON_OLDEST} ${PROJECT_SOURCE_DIR}
            $<TARGET_FILE:sonorel-upgrade>)
  set_tests_properties(jansson.oldest-release PROPERTIES LABELS package)
endif()

option(SONOREL_DEVICE_ARTIFACT "Build sonorel-upgrade-device"
       ${CMAKE_CROSSCOMPILING})
option(SONOREL_DEVICE_STATIC_CXX_RUNTIME
       "Link libstdc++ and libgcc statically into the device artifact" OFF)
if(NOT SONOREL_DEVICE_ARTIFACT)
  return()
endif()

set(device_dir ${CMAKE_BINARY_DIR}/device)

if(CMAKE_SYSROOT)
  add_executable(sonorel-upgrade-device src/driver/main.cpp)
  target_link_libraries(sonorel-upgrade-device PRIVATE sonorel_upgrade_lib)
  set(sonorel_device_jansson "the sysroot's Jansson")
else()
  add_library(sonorel_device_main OBJECT src/driver/main.cpp)
  target_link_libraries(sonorel_device_main PRIVATE sonorel_upgrade_lib)

  set(stub_source ${device_dir}/jansson-stub.cpp)
  set(stub_map ${device_dir}/jansson-stub.map)
  add_custom_command(OUTPUT ${stub_source} ${stub_map}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM}
            "-DINPUTS=$<JOIN:$<TARGET_FILE:sonorel_upgrade_lib>;$<TARGET_OBJECTS:sonorel_device_main>,|>"
            -DSOURCE=${stub_source} -DMAP=${stub_map}
            -P ${CMAKE_CURRENT_LIST_DIR}/jansson-stub.cmake
    DEPENDS sonorel_upgrade_lib $<TARGET_OBJECTS:sonorel_device_main>
            ${CMAKE_CURRENT_LIST_DIR}/jansson-stub.cmake
    COMMENT "Listing the Jansson functions the tool calls"
    VERBATIM)
  add_library(sonorel_jansson_stub SHARED ${stub_source})
  target_link_libraries(sonorel_jansson_stub PRIVATE sonorel_warnings)
  set_target_properties(sonorel_jansson_stub PROPERTIES
    OUTPUT_NAME jansson SOVERSION 4
    LIBRARY_OUTPUT_DIRECTORY ${device_dir}/stub
    LINK_DEPENDS ${stub_map})
  target_link_options(sonorel_jansson_stub PRIVATE
    -nostdlib -Wl,--version-script=${stub_map})

  # The upgrade code by file, so that Debian's Jansson (a usage requirement
  # of sonorel_upgrade_lib) stays off this link line.
  add_executable(sonorel-upgrade-device $<TARGET_OBJECTS:sonorel_device_main>)
  add_dependencies(sonorel-upgrade-device sonorel_upgrade_lib)
  target_link_libraries(sonorel-upgrade-device PRIVATE
    $<TARGET_FILE:sonorel_upgrade_lib> sonorel_jansson_stub)
  set_target_properties(sonorel-upgrade-device PROPERTIES
    LINK_DEPENDS $<TARGET_FILE:sonorel_upgrade_lib>)
  set(sonorel_device_jansson "a link-time stub")
endif()

# Never an rpath into the build tree: the device resolves libjansson.so.4
# from its own library folders.
set_target_properties(sonorel-upgrade-device PROPERTIES
  SKIP_BUILD_RPATH ON RUNTIME_OUTPUT_DIRECTORY ${device_dir})
target_link_options(sonorel-upgrade-device PRIVATE -Wl,--as-needed)
if(SONOREL_DEVICE_STATIC_CXX_RUNTIME)
  target_link_options(sonorel-upgrade-device PRIVATE
    -static-libstdc++ -static-libgcc)
endif()
message(STATUS "Device artifact: linked against ${sonorel_device_jansson}")

# The device runs the artifact as /usr/sbin/sonorel-upgrade; it has a
# component of its own, left out of a plain install and of the Debian
# package, which hold the build's sonorel-upgrade with its documents.
install(PROGRAMS $<TARGET_FILE:sonorel-upgrade-device>
  DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME sonorel-upgrade
  COMPONENT device EXCLUDE_FROM_ALL)
message(STATUS "Device artifact: cmake --install ${CMAKE_BINARY_DIR} "
  "--component device puts it at ${CMAKE_INSTALL_PREFIX}/"
  "${CMAKE_INSTALL_SBINDIR}/sonorel-upgrade; a plain install holds "
  "sonorel-upgrade, the manual page and the documents")

if(NOT SONOREL_BUILD_TESTS)
  return()
endif()

add_test(NAME device.install
  COMMAND bash -c [[
    set -eu
    root=$(mktemp -d /tmp/sonorel-device.XXXXXX)
    trap 'rm -rf "$root"' EXIT
    DESTDIR=$root "$1" --install "$2" --prefix /usr --component device >/dev/null
    files=$(cd "$root" && find . ! -type d)
    [ "$files" = ./usr/sbin/sonorel-upgrade ] || { echo "installs: $files"; exit 1; }
    cmp "$root/usr/sbin/sonorel-upgrade" "$3"
    echo "device component: the artifact as /usr/sbin/sonorel-upgrade"]]
  _ ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} $<TARGET_FILE:sonorel-upgrade-device>)
set_tests_properties(device.install PROPERTIES LABELS device)

add_test(NAME device.symbols
  COMMAND ${CMAKE_COMMAND} -E env OBJDUMP=${CMAKE_OBJDUMP}
          READELF=${CMAKE_READELF}
          bash ${PROJECT_SOURCE_DIR}/scripts/check-device-artifact.sh
          $<TARGET_FILE:sonorel-upgrade-device>)
set_tests_properties(device.symbols PROPERTIES LABELS device)

add_test(NAME device.jansson-oldest-release
  COMMAND ${CMAKE_COMMAND} -E env OBJDUMP=${CMAKE_OBJDUMP}
          bash ${PROJECT_SOURCE_DIR}/scripts/check-jansson-release.sh
          ${jansson_releases} ${SONOREL_JANSSON_OLDEST} ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:sonorel-upgrade-device>)
set_tests_properties(device.jansson-oldest-release PROPERTIES LABELS device)

if(CMAKE_SYSROOT OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

# Against Debian's Jansson the artifact must not load: that is the point.
add_test(NAME device.refuses-debian-jansson COMMAND sonorel-upgrade-device)
set_tests_properties(device.refuses-debian-jansson PROPERTIES
  PASS_REGULAR_EXPRESSION "version `JANSSON_4' not found" LABELS device)

# To run it anyway, Debian's own Jansson objects (its static archive) are
# linked into a libjansson.so.4 that exports them under "JANSSON_4".
set(archive "")
foreach(folder IN LISTS JANSSON_LIBRARY_DIRS)
  if(EXISTS ${folder}/libjansson.a)
    set(archive ${folder}/libjansson.a)
    break()
  endif()
endforeach()
if(NOT archive)
  message(STATUS "Device artifact: no libjansson.a, not run under emulation")
  return()
endif()
set(runtime_map ${device_dir}/jansson-runtime.map)
file(WRITE ${runtime_map}
  "JANSSON_4 {\n  global:\n    json_*;\n    jansson_*;\n  local:\n    *;\n};\n")
file(WRITE ${device_dir}/jansson-runtime.cpp
  "// Everything comes from the archive linked in whole.\n")
add_library(sonorel_jansson_runtime SHARED ${device_dir}/jansson-runtime.cpp)
target_link_libraries(sonorel_jansson_runtime PRIVATE sonorel_warnings)
set_target_properties(sonorel_jansson_runtime PROPERTIES
  OUTPUT_NAME jansson SOVERSION 4
  LIBRARY_OUTPUT_DIRECTORY ${device_dir}/runtime
  LINK_DEPENDS ${runtime_map})
target_link_libraries(sonorel_jansson_runtime PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
target_link_options(sonorel_jansson_runtime PRIVATE
  -Wl,--version-script=${runtime_map} -Wl,--as-needed)

set(device_runner ${CMAKE_BINARY_DIR}/emulated/sonorel-upgrade-device)
sonorel_write_emulated_runner(${device_runner} sonorel-upgrade-device
  -E LD_LIBRARY_PATH=$<TARGET_FILE_DIR:sonorel_jansson_runtime>)
# The runner needs the library built even when only the artifact is asked for.
add_dependencies(sonorel-upgrade-device sonorel_jansson_runtime)

sonorel_add_e2e_cases(e2e-device ${device_runner} device)

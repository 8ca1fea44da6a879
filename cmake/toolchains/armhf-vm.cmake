# The armhf toolchain for a build whose tests run on an ARM machine (the
# emulated one of scripts/test-vm.sh): the same cross build, but its
# programs start through scripts/armhf-run.sh, which runs them directly on
# ARM and under qemu-arm on the build machine (test discovery at build time).
include(${CMAKE_CURRENT_LIST_DIR}/armhf.cmake)
get_filename_component(sonorel_source_dir ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${sonorel_source_dir}/scripts/armhf-run.sh)

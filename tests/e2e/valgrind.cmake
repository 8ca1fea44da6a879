# Every end-to-end case once more with the real binary under memcheck: no
# error and no leaked byte, of any kind. A sanitized binary cannot run under
# valgrind, and a cross-built one not here.
if(SONOREL_SANITIZE OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(VALGRIND valgrind REQUIRED)

# Exit status 99 cannot pass for the tool's own 0 or 1, so a case that
# expects a failure still notices a report.
set(memcheck ${CMAKE_CURRENT_BINARY_DIR}/memcheck-sonorel-upgrade)
sonorel_write_runner(${memcheck} sonorel-upgrade
  ${VALGRIND} -q --error-exitcode=99 --leak-check=full
  --show-leak-kinds=all --errors-for-leak-kinds=all --track-origins=yes)
sonorel_add_e2e_cases(e2e-valgrind ${memcheck} valgrind)

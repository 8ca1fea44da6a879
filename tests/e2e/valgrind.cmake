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
file(GENERATE OUTPUT ${memcheck}
  CONTENT "#!/bin/sh
exec ${VALGRIND} -q --error-exitcode=99 --leak-check=full \\
  --show-leak-kinds=all --errors-for-leak-kinds=all --track-origins=yes \\
  $<TARGET_FILE:sonorel-upgrade> \"$@\"
"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

foreach(case_dir IN LISTS e2e_cases)
  if(IS_DIRECTORY ${case_dir})
    get_filename_component(case_name ${case_dir} NAME)
    add_test(NAME e2e-valgrind.${case_name}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_case.sh
              ${memcheck} ${case_dir})
    set_tests_properties(e2e-valgrind.${case_name} PROPERTIES
      SKIP_RETURN_CODE 77)
  endif()
endforeach()

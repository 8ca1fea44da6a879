# End-to-end cases: the real binary at the real paths (tests/e2e/run_case.sh),
# one test per folder of tests/e2e/cases, for every way the binary is run.

# sonorel_write_runner(OUTPUT TARGET [WORD...])
#
# Writes OUTPUT, a script that runs TARGET's file with its arguments, behind
# the given words (an emulator, valgrind and their options): the cases take
# one program path.
function(sonorel_write_runner output target)
  set(quoted "")
  foreach(word IN LISTS ARGN)
    string(APPEND quoted "'${word}' ")
  endforeach()
  file(GENERATE OUTPUT ${output}
    CONTENT "#!/bin/sh\nexec ${quoted}'$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# sonorel_write_emulated_runner(OUTPUT TARGET [EMULATOR_ARG...])
#
# The same under the cross build's emulator: run by path inside a mount
# namespace, a cross-built binary would not start.
function(sonorel_write_emulated_runner output target)
  sonorel_write_runner(${output} ${target} ${CMAKE_CROSSCOMPILING_EMULATOR} ${ARGN})
endfunction()

# sonorel_add_e2e_cases(PREFIX PROGRAM LABEL)
#
# Adds PREFIX.<case> for every case folder, running PROGRAM (a path or a
# generator expression), labelled LABEL.
function(sonorel_add_e2e_cases prefix program label)
  file(GLOB case_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/e2e/cases/*)
  foreach(case_dir IN LISTS case_dirs)
    if(IS_DIRECTORY ${case_dir})
      get_filename_component(case_name ${case_dir} NAME)
      add_test(NAME ${prefix}.${case_name}
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/run_case.sh
                ${program} ${case_dir})
      set_tests_properties(${prefix}.${case_name} PROPERTIES
        SKIP_RETURN_CODE 77 LABELS ${label})
    endif()
  endforeach()
endfunction()

# sonorel_add_e2e_foretell(PREFIX PROGRAM FORETELL LABEL)
#
# Adds PREFIX.<case> for every case folder: the dry run of PROGRAM held
# against its real run (tests/e2e/foretell_case.sh), FORETELL the checker.
function(sonorel_add_e2e_foretell prefix program foretell label)
  file(GLOB case_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/e2e/cases/*)
  foreach(case_dir IN LISTS case_dirs)
    if(IS_DIRECTORY ${case_dir})
      get_filename_component(case_name ${case_dir} NAME)
      add_test(NAME ${prefix}.${case_name}
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/foretell_case.sh
                ${program} ${foretell} ${case_dir})
      set_tests_properties(${prefix}.${case_name} PROPERTIES
        SKIP_RETURN_CODE 77 LABELS ${label})
    endif()
  endforeach()
endfunction()

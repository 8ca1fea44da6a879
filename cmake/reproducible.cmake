# The same tree gives the same binary wherever it is built: no path of the
# source or build folder in the objects (their debug information, which the
# build-id covers, names them). Listed build folder last: it may lie inside
# the source folder, and the last matching map wins.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

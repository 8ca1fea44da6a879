# Read by cpack when it packages. dpkg-shlibdeps looks for the libraries of
# the architecture dpkg calls the host, and for a cross build that has to be
# the package's: then it searches the multiarch folders of that architecture
# (/usr/lib/arm-linux-gnueabihf, with libjansson4:armhf and the like
# installed) and reads their packages' symbols files, with the target's
# objdump.
#
# The package's time stamps: SOURCE_DATE_EPOCH as given, else the date of
# the changelog's latest entry (packaging.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
  if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND CPACK_SONOREL_SOURCE_DATE_EPOCH)
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_SONOREL_SOURCE_DATE_EPOCH}")
  endif()
endif()

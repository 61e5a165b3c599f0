# Read by cpack before each generator. CPack's .deb needs file, to find the
# binaries, and dpkg-shlibdeps (dpkg-dev), to compute their Depends: without
# file it stops on a message that does not say which package to install, and
# without dpkg-shlibdeps it would make a package with no Depends at all.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(SNIPX_FILE_PROGRAM file)
  find_program(SNIPX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  set(missing "")
  if(NOT SNIPX_FILE_PROGRAM)
    string(APPEND missing " file")
  endif()
  if(NOT SNIPX_DPKG_SHLIBDEPS)
    string(APPEND missing " dpkg-dev")
  endif()
  if(missing)
    message(FATAL_ERROR "The .deb needs file and dpkg-shlibdeps, to compute its Depends. "
                        "On Debian: apt-get install${missing}")
  endif()
endif()

# The Debian package of the suite, made by `cpack -G DEB` from the install
# rules: programs in /usr/bin, test in /usr/libexec/reeltools, the man pages
# compressed, the copyright file and the changelog in
# /usr/share/doc/reeltools, dependencies found by dpkg-shlibdeps.
set(REELTOOLS_MAINTAINER "reeltools developers <reeltools@example.org>"
  CACHE STRING "maintainer named in the Debian package")

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  set(_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${_changelog}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${_changelog})
  install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME reeltools)
set(CPACK_PACKAGE_CONTACT "${REELTOOLS_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tools for reading and copying magnetic data tapes")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "reeldump copies every file of a data tape to a disc file of its own,
reelcopy copies a tape to a second tape file for file, reelmap lists
what a tape holds, block by block, with a SHA-256 of every file, reelbag
captures a tape in one pass into a BagIt bag (image, digests, map, log)
and checks bags, reelcat writes one tape file as its blocks, its records
(cut as its IBM or ANSI labels say) or its text in UTF-8 from EBCDIC
code pages, reelcmp compares two tapes block by block, and
reelrescue reads the bad blocks of a capture once more to write a better
image of a failing reel. They read
real drives through the Linux st driver and SIMH tape images alike.
bandclimb is an interactive calculator for the rotational bands of nuclear
level schemes.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The installed layout (`cmake --install build [--prefix P]`; P is /usr/local unless given, the
# package uses /usr):
#   P/lib/pelio/      the programs and what they look up beside themselves: pelio, pelio-service,
#                     the desktop window's part pelio-desktop.so,
#                     geoip.metadb, and the proxy core `mihomo` with its geosite.dat when a real
#                     core was put beside pelio in the build (never the stand-in)
#   P/bin/pelio       a link to ../lib/pelio/pelio (the program finds its folder through the link)
#   P/share/applications/pelio.desktop, P/share/icons/hicolor/512x512/apps/pelio.png
#   P/share/man/man1/pelio.1.gz, P/share/man/man8/pelio-service.8.gz (gzip -9n, built here)
#   P/share/doc/pelio/copyright (who holds what the installation carries, and under which licence)
# Nothing else of the build (tests, stand-ins, benchmarks, tools) is installed. Another program
# is one line: install(TARGETS <name> RUNTIME DESTINATION ${PELIO_PROGRAM_DIR}).

set(PELIO_PROGRAM_DIR "lib/pelio")

install(TARGETS pelio RUNTIME DESTINATION ${PELIO_PROGRAM_DIR})
# The external binaries the application context declares (cmake/AppDeclarations.cmake), beside
# the program: one this build makes (the helper service) as its target; one put in the build's
# bin folder (the proxy core) when it is there, at install time (PelioInstallCore.cmake).
set(pelio_placed_programs "")
foreach(binary IN LISTS PELIO_EXTERNAL_BINARIES)
  if(TARGET ${binary})
    install(TARGETS ${binary} RUNTIME DESTINATION ${PELIO_PROGRAM_DIR})
  else()
    list(APPEND pelio_placed_programs ${binary})
  endif()
endforeach()
# The desktop window's part, which pelio loads from its own folder when it opens a window.
if(TARGET pelio-desktop)
  install(TARGETS pelio-desktop LIBRARY DESTINATION ${PELIO_PROGRAM_DIR})
endif()
install(FILES "${CMAKE_BINARY_DIR}/bin/geoip.metadb" DESTINATION ${PELIO_PROGRAM_DIR} OPTIONAL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/pelio.desktop" DESTINATION share/applications)
install(FILES "${PROJECT_SOURCE_DIR}/src/shell/desktop/resources/tray-icon.png"
        DESTINATION share/icons/hicolor/512x512/apps RENAME pelio.png)

# The manual pages, compressed as Debian keeps them: best compression, no name or time stamp in
# the header, so the same page always gives the same file.
find_program(PELIO_GZIP gzip REQUIRED)
set(pelio_man_pages "")
foreach(page IN ITEMS pelio.1 pelio-service.8)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${page}")
  set(compressed "${CMAKE_BINARY_DIR}/man/${page}.gz")
  add_custom_command(OUTPUT "${compressed}"
                     COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
                     COMMAND "${PELIO_GZIP}" -9n -c "${PROJECT_SOURCE_DIR}/packaging/linux/${page}" > "${compressed}"
                     DEPENDS "${PROJECT_SOURCE_DIR}/packaging/linux/${page}"
                     COMMENT "Compressing the manual page ${page}"
                     VERBATIM)
  list(APPEND pelio_man_pages "${compressed}")
  install(FILES "${compressed}" DESTINATION share/man/man${section})
endforeach()
add_custom_target(pelio-man-pages ALL DEPENDS ${pelio_man_pages})
install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/copyright" DESTINATION share/doc/pelio)

# Decided when installing, not when configuring: the core is put in place after the build.
install(CODE "
  set(build_bin \"${CMAKE_BINARY_DIR}/bin\")
  set(program_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PELIO_PROGRAM_DIR}\")
  set(test_profile ${PELIO_TEST_PROFILE})
  set(placed_programs \"${pelio_placed_programs}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/PelioInstallCore.cmake\")
")

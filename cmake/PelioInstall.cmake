# The installed layout (`cmake --install build [--prefix P]`; P is /usr/local unless given, the
# package uses /usr):
#   P/lib/pelio/      the programs and what they look up beside themselves: pelio, pelio-service,
#                     the desktop window's part pelio-desktop.so,
#                     geoip.metadb, and the proxy core `mihomo` with its geosite.dat when a real
#                     core was put beside pelio in the build (never the stand-in)
#   P/bin/pelio       a link to ../lib/pelio/pelio (the program finds its folder through the link)
#   P/share/applications/pelio.desktop, P/share/icons/hicolor/512x512/apps/pelio.png
# Nothing else of the build (tests, stand-ins, benchmarks, tools) is installed. Another program
# is one line: install(TARGETS <name> RUNTIME DESTINATION ${PELIO_PROGRAM_DIR}).

set(PELIO_PROGRAM_DIR "lib/pelio")

install(TARGETS pelio RUNTIME DESTINATION ${PELIO_PROGRAM_DIR})
install(TARGETS pelio-service RUNTIME DESTINATION ${PELIO_PROGRAM_DIR})
# The desktop window's part, which pelio loads from its own folder when it opens a window.
if(TARGET pelio-desktop)
  install(TARGETS pelio-desktop LIBRARY DESTINATION ${PELIO_PROGRAM_DIR})
endif()
install(FILES "${CMAKE_BINARY_DIR}/bin/geoip.metadb" DESTINATION ${PELIO_PROGRAM_DIR} OPTIONAL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/pelio.desktop" DESTINATION share/applications)
install(FILES "${PROJECT_SOURCE_DIR}/src/shell/desktop/resources/tray-icon.png"
        DESTINATION share/icons/hicolor/512x512/apps RENAME pelio.png)

# Decided when installing, not when configuring: the core is put in place after the build.
install(CODE "
  set(build_bin \"${CMAKE_BINARY_DIR}/bin\")
  set(program_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PELIO_PROGRAM_DIR}\")
  set(test_profile ${PELIO_TEST_PROFILE})
  include(\"${CMAKE_CURRENT_LIST_DIR}/PelioInstallCore.cmake\")
")

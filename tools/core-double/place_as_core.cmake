# Copies the stand-in core to DEST unless a real core is already there.
set(marker "${DEST}.is-core-double")
if(EXISTS "${DEST}" AND NOT EXISTS "${marker}")
  message(STATUS "A real core is present at ${DEST}; the stand-in is not placed there")
  return()
endif()
file(COPY_FILE "${DOUBLE}" "${DEST}" ONLY_IF_DIFFERENT)
file(WRITE "${marker}" "This mihomo is pelio-core-double, a stand-in for tests and development.\n")

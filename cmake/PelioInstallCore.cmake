# Run by `cmake --install` (see PelioInstall.cmake) with build_bin, program_dir, test_profile and
# placed_programs (the declared external binaries this build does not make) set: puts each of
# them in place when it was put in the build's bin folder (never a stand-in, which is marked
# NAME.is-core-double), the proxy core with its site database, links bin/pelio and says plainly
# what the installation lacks.

foreach(program IN LISTS placed_programs)
  if(EXISTS "${build_bin}/${program}" AND NOT EXISTS "${build_bin}/${program}.is-core-double")
    file(INSTALL "${build_bin}/${program}" DESTINATION "${program_dir}" USE_SOURCE_PERMISSIONS)
    if(program STREQUAL "mihomo" AND EXISTS "${build_bin}/geosite.dat")
      file(INSTALL "${build_bin}/geosite.dat" DESTINATION "${program_dir}")
    endif()
  elseif(program STREQUAL "mihomo")
    message(STATUS "No proxy core installed: put the real mihomo in ${program_dir} (see README.md)")
  else()
    message(STATUS "Not installed: ${program} (put it in ${build_bin} before installing)")
  endif()
endforeach()

get_filename_component(bin_dir "${program_dir}/../../bin" ABSOLUTE)
file(MAKE_DIRECTORY "${bin_dir}")
message(STATUS "Installing: ${bin_dir}/pelio -> ../lib/pelio/pelio")
file(CREATE_LINK "../lib/pelio/pelio" "${bin_dir}/pelio" SYMBOLIC)

if(test_profile)
  message(WARNING "This build uses the test profile of build settings (test keys and links, development "
                  "look-ups): not for release. Configure with -DPELIO_SETTINGS_FILE=<release settings> for one.")
endif()

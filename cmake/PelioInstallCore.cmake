# Run by `cmake --install` (see PelioInstall.cmake) with build_bin, program_dir and test_profile
# set: puts the real proxy core and its site database in place, links bin/pelio and says plainly
# what the installation lacks.

if(EXISTS "${build_bin}/mihomo" AND NOT EXISTS "${build_bin}/mihomo.is-core-double")
  file(INSTALL "${build_bin}/mihomo" DESTINATION "${program_dir}" USE_SOURCE_PERMISSIONS)
  if(EXISTS "${build_bin}/geosite.dat")
    file(INSTALL "${build_bin}/geosite.dat" DESTINATION "${program_dir}")
  endif()
else()
  message(STATUS "No proxy core installed: put the real mihomo in ${program_dir} (see README.md)")
endif()

get_filename_component(bin_dir "${program_dir}/../../bin" ABSOLUTE)
file(MAKE_DIRECTORY "${bin_dir}")
message(STATUS "Installing: ${bin_dir}/pelio -> ../lib/pelio/pelio")
file(CREATE_LINK "../lib/pelio/pelio" "${bin_dir}/pelio" SYMBOLIC)

if(test_profile)
  message(WARNING "This build uses the test profile of build settings (test keys and links, development "
                  "look-ups): not for release. Configure with -DPELIO_SETTINGS_FILE=<release settings> for one.")
endif()

# pelio_embed_assets(<target> ROOT <dir> FUNCTION <name>): compiles the folder of web pages <dir>
# into <target> as an asset table returned by `const pelio::AssetTable& <name>()`. The table is
# made again whenever a file of the folder changes, appears or goes away.
function(pelio_embed_assets target)
  cmake_parse_arguments(ARG "" "ROOT;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${ARG_ROOT}/*")
  list(SORT files)
  # A file that goes away changes no file the command depends on; this list does change.
  set(file_list "${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}.files")
  string(REPLACE ";" "\n" file_lines "${ARG_ROOT}\n${files}")
  file(CONFIGURE OUTPUT "${file_list}" CONTENT "${file_lines}\n" @ONLY)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND pelio-asset-gen --input "${ARG_ROOT}" --output "${out}" --function "${ARG_FUNCTION}"
    DEPENDS pelio-asset-gen "${file_list}" ${files}
    COMMENT "Embedding the web pages of ${ARG_ROOT}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

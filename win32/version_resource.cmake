# zel_version_resource(TARGET DESCRIPTION FILENAME FILETYPE) gives TARGET the
# version resource of version.rc.in: the version of the main tree, the
# description, the file's name and the licence's copyright line. FILETYPE is
# VS_VERSIONINFO's: 1 a program (VFT_APP), 2 a DLL (VFT_DLL). Included after
# add_subdirectory() of the main tree, whose version and copyright it reads.
get_directory_property(ZEL_VERSION DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/.. DEFINITION PROJECT_VERSION)
get_directory_property(ZEL_COPYRIGHT DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/.. DEFINITION ZEL_COPYRIGHT)
string(REPLACE "." ";" ZEL_VERSION_PARTS "${ZEL_VERSION}")
list(GET ZEL_VERSION_PARTS 0 ZEL_VERSION_MAJOR)
list(GET ZEL_VERSION_PARTS 1 ZEL_VERSION_MINOR)
list(GET ZEL_VERSION_PARTS 2 ZEL_VERSION_PATCH)

function(zel_version_resource target description filename filetype)
  set(ZEL_RC_DESCRIPTION "${description}")
  set(ZEL_RC_FILENAME "${filename}")
  set(ZEL_RC_FILETYPE "${filetype}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

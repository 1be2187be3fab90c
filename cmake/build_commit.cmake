# Writes the commit and branch of SOURCE_DIR into OUT ("unknown" outside a git
# checkout); configure_file leaves OUT untouched when nothing changed.
set(NAVRI_COMMIT "unknown")
set(NAVRI_BRANCH "unknown")
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit)
    set(NAVRI_COMMIT "${_commit}")
  endif()
  execute_process(COMMAND ${GIT} rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE _branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _branch)
    set(NAVRI_BRANCH "${_branch}")
  endif()
endif()
file(WRITE "${OUT}.new" "#include \"navri/build_info.h\"\n\nnamespace navri::build {\n"
  "const char* const kCommit = \"${NAVRI_COMMIT}\";\n"
  "const char* const kBranch = \"${NAVRI_BRANCH}\";\n"
  "}  // namespace navri::build\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

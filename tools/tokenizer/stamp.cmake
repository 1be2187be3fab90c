# Writes a header naming the packed table's checksum. rank_data.cpp includes it
# so that compiler caches, which do not look into .incbin files, see a new
# source whenever the table changes.
file(SHA256 "${BLOB}" hash)
set(content "#define NAVRI_RANK_TABLE_SHA256 \"${hash}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE "${OUT}" "${content}")
endif()

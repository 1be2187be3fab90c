# Packs data/o200k_base.tiktoken and data/unicode_classes.txt (the character classes
# of the splitting rule) into ready-to-probe lookup tables at build time and
# links them into navri_tokenizer (src/tokenizer/rank_data.cpp pulls the file in with
# .incbin), so the executable carries the tables and start-up parses nothing.
add_executable(navri_pack_rank_table ${CMAKE_SOURCE_DIR}/tools/tokenizer/pack_table.cpp)
target_include_directories(navri_pack_rank_table PRIVATE ${CMAKE_SOURCE_DIR}/src)

set(NAVRI_RANK_TABLE_SOURCE ${CMAKE_SOURCE_DIR}/data/o200k_base.tiktoken)
set(NAVRI_CLASS_TABLE_SOURCE ${CMAKE_SOURCE_DIR}/data/unicode_classes.txt)
set(NAVRI_RANK_TABLE_BLOB ${CMAKE_BINARY_DIR}/generated/o200k_base.bin)
set(NAVRI_RANK_TABLE_STAMP ${CMAKE_BINARY_DIR}/generated/o200k_base_stamp.h)
add_custom_command(
  OUTPUT ${NAVRI_RANK_TABLE_BLOB} ${NAVRI_RANK_TABLE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND navri_pack_rank_table ${NAVRI_RANK_TABLE_SOURCE} ${NAVRI_CLASS_TABLE_SOURCE} ${NAVRI_RANK_TABLE_BLOB}
  COMMAND ${CMAKE_COMMAND} -DBLOB=${NAVRI_RANK_TABLE_BLOB} -DOUT=${NAVRI_RANK_TABLE_STAMP}
          -P ${CMAKE_SOURCE_DIR}/tools/tokenizer/stamp.cmake
  DEPENDS navri_pack_rank_table ${NAVRI_RANK_TABLE_SOURCE} ${NAVRI_CLASS_TABLE_SOURCE} ${CMAKE_SOURCE_DIR}/tools/tokenizer/stamp.cmake
  COMMENT "Packing the o200k_base rank table"
  VERBATIM)
add_custom_target(navri_rank_table DEPENDS ${NAVRI_RANK_TABLE_BLOB} ${NAVRI_RANK_TABLE_STAMP})
add_dependencies(navri_tokenizer navri_rank_table)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/tokenizer/rank_data.cpp PROPERTIES
  COMPILE_DEFINITIONS "NAVRI_RANK_TABLE_BLOB=\"${NAVRI_RANK_TABLE_BLOB}\";NAVRI_RANK_TABLE_STAMP=\"${NAVRI_RANK_TABLE_STAMP}\""
  OBJECT_DEPENDS "${NAVRI_RANK_TABLE_BLOB};${NAVRI_RANK_TABLE_STAMP}")

# Token counts of files, and our side of bench/tokenizer/side_by_side.sh.
add_executable(navri_token_count EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/tokenizer/token_count.cpp)
target_link_libraries(navri_token_count PRIVATE navri_tokenizer)

// The packed rank table, linked into the executable as read-only data. The build
// writes the blob (tools/tokenizer/tokenizer.cmake) and passes its path in
// NAVRI_RANK_TABLE_BLOB.

#ifndef NAVRI_RANK_TABLE_BLOB
#error "NAVRI_RANK_TABLE_BLOB must name the packed rank table (tools/tokenizer/tokenizer.cmake)"
#endif

// The table's checksum: part of this file's text, so a compiler cache never
// hands back an object built from an older table.
#include NAVRI_RANK_TABLE_STAMP
extern "C" const char navri_o200k_base_sha256[] = NAVRI_RANK_TABLE_SHA256;

// clang-format off
asm(".pushsection .rodata.navri_o200k_base,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl navri_o200k_base_table\n"
    ".type navri_o200k_base_table, @object\n"
    "navri_o200k_base_table:\n"
    ".incbin \"" NAVRI_RANK_TABLE_BLOB "\"\n"
    ".globl navri_o200k_base_table_end\n"
    "navri_o200k_base_table_end:\n"
    ".byte 0\n"
    ".popsection\n");
// clang-format on

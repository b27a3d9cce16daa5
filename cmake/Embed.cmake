# installer_embed(<target> <symbol> <file>)
#
# Puts the bytes of <file> into <target> at build time, followed by one NUL byte, as
#   extern "C" const unsigned char <symbol>_data[];
#   extern "C" const unsigned long long <symbol>_size;   // without the NUL
# The assembler's .incbin keeps large files (fonts, certificate bundles) out of the compiler.
function(installer_embed target symbol file)
    get_filename_component(absolute "${file}" ABSOLUTE)
    set(asm "${CMAKE_CURRENT_BINARY_DIR}/embed_${target}_${symbol}.S")
    file(WRITE "${asm}.in"
"    .section .rodata
    .global ${symbol}_data
    .type ${symbol}_data, @object
    .balign 16
${symbol}_data:
    .incbin \"${absolute}\"
${symbol}_end:
    .byte 0
    .global ${symbol}_size
    .type ${symbol}_size, @object
    .balign 8
${symbol}_size:
    .quad ${symbol}_end - ${symbol}_data
    .section .note.GNU-stack,\"\",@progbits
")
    configure_file("${asm}.in" "${asm}" COPYONLY)
    set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${absolute}")
    target_sources(${target} PRIVATE "${asm}")
endfunction()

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

# installer_check_signing_key(<file>)
#
# Stops the configuration unless <file> holds Ed25519 public keys in PEM and nothing secret: a
# private key given by mistake would be shipped inside every copy of the program.
function(installer_check_signing_key file)
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "INSTALLER_SIGNING_KEY: no such file: ${file}")
    endif()
    file(READ "${file}" pem)
    if(pem MATCHES "PRIVATE KEY")
        message(FATAL_ERROR "INSTALLER_SIGNING_KEY: ${file} holds a private key. Give the public "
            "key only: openssl pkey -in key.pem -pubout -out key.pub")
    endif()
    string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----[^-]*-----END PUBLIC KEY-----" blocks
        "${pem}")
    set(usage "(openssl genpkey -algorithm ed25519 -out key.pem, then
  openssl pkey -in key.pem -pubout -out key.pub)")
    if(NOT blocks)
        message(FATAL_ERROR "INSTALLER_SIGNING_KEY: ${file} holds no public key in PEM ${usage}")
    endif()
    # Each key on its own: openssl reads only the first of a file.
    find_program(INSTALLER_OPENSSL openssl REQUIRED)
    set(one "${CMAKE_BINARY_DIR}/signing_key_check.pem")
    foreach(block IN LISTS blocks)
        file(WRITE "${one}" "${block}\n")
        execute_process(COMMAND ${INSTALLER_OPENSSL} pkey -pubin -in "${one}" -noout -text
            OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE status)
        if(NOT status EQUAL 0 OR NOT text MATCHES "^ED25519 Public-Key")
            message(FATAL_ERROR "INSTALLER_SIGNING_KEY: ${file} holds a key that is not an "
                "Ed25519 public key ${usage}")
        endif()
    endforeach()
    file(REMOVE "${one}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
endfunction()

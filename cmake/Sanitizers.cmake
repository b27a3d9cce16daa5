# ASan and UBSan go together; TSan needs a build of its own.
if(INSTALLER_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(INSTALLER_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT INSTALLER_SANITIZE STREQUAL "")
    message(FATAL_ERROR "INSTALLER_SANITIZE must be empty, 'address' or 'thread'")
endif()

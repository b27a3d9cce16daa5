# ASan and UBSan go together; TSan needs a build of its own.
if(INSTALLER_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT INSTALLER_SANITIZE STREQUAL "")
        message(FATAL_ERROR "INSTALLER_FUZZ needs clang (CC=clang-14 CXX=clang++-14) and no "
                            "INSTALLER_SANITIZE: it brings ASan and UBSan itself")
    endif()
    # libFuzzer's coverage hooks go into every object; its main only into the fuzz targets.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(INSTALLER_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(INSTALLER_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT INSTALLER_SANITIZE STREQUAL "")
    message(FATAL_ERROR "INSTALLER_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Warnings for every target of the project, linked as an INTERFACE target.
add_library(installer_warnings INTERFACE)
target_compile_options(installer_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
      -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
      -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough>)
if(INSTALLER_WERROR)
    target_compile_options(installer_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

# Window tests: programs and settings that only the tests under Xvfb use.
find_package(X11 REQUIRED)

# Closes windows as a window manager would, and counts pixels of one colour.
add_executable(x_helper ${CMAKE_CURRENT_SOURCE_DIR}/tools/x_helper.cpp)
target_link_libraries(x_helper PRIVATE X11::X11 installer_warnings)

# The real shell and view over a shared record prepared for one phase.
add_executable(window_probe ${CMAKE_CURRENT_SOURCE_DIR}/tools/window_probe.cpp)
target_include_directories(window_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(window_probe PRIVATE installer_shell installer_warnings)

# A bus client that pretends to be the desktop's portal, or sends its signals.
add_executable(fake_portal ${CMAKE_CURRENT_SOURCE_DIR}/tools/fake_portal.cpp)
target_link_libraries(fake_portal PRIVATE PkgConfig::SYSTEMD installer_warnings)

target_compile_definitions(installer_test_support PUBLIC
    INSTALLER_FAKE_PORTAL="$<TARGET_FILE:fake_portal>"
    INSTALLER_X_HELPER="$<TARGET_FILE:x_helper>"
    INSTALLER_WINDOW_PROBE="$<TARGET_FILE:window_probe>"
    INSTALLER_BINARY="$<TARGET_FILE:programm-installer>")
add_dependencies(installer_test_support x_helper window_probe fake_portal programm-installer)

# Figures for frame pacing, idle CPU and long lists; run by hand, except the long-list figures,
# which every test run prints (a short run of each list length, with and without a bus).
add_executable(window_bench ${PROJECT_SOURCE_DIR}/bench/window_bench.cpp)
target_link_libraries(window_bench PRIVATE installer_shell installer_test_support installer_warnings)
target_compile_definitions(window_bench PRIVATE
    INSTALLER_ATSPI_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/tools/atspi_client.py"
    INSTALLER_GTK_PROGRESS="${CMAKE_CURRENT_SOURCE_DIR}/tools/gtk_progress.py")
add_test(NAME window_bench.long_list COMMAND bash -o pipefail -c
    "'$<TARGET_FILE:window_bench>' long-list 3 | tee '${PROJECT_BINARY_DIR}/long-list-figures.txt'")
set_tests_properties(window_bench.long_list PROPERTIES LABELS window TIMEOUT 900)

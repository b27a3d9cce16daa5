# The real installer binary, built against the tests' HTTPS server: a fixed port on localhost
# and the test CA as its only root.
set(INSTALLER_E2E_PORT 47852)
installer_add_executable(programm-installer-e2e "https://localhost:${INSTALLER_E2E_PORT}/"
    "${TEST_PKI_DIR}/ca.pem")
add_dependencies(programm-installer-e2e installer_test_pki)
# The same with the test signing key built in, as INSTALLER_SIGNING_KEY builds it.
installer_add_executable(programm-installer-e2e-signed "https://localhost:${INSTALLER_E2E_PORT}/"
    "${TEST_PKI_DIR}/ca.pem" "${TEST_PKI_DIR}/signing.pub")
add_dependencies(programm-installer-e2e-signed installer_test_pki)
# And with delta updates, as INSTALLER_DELTA_UPDATES=ON builds it.
installer_add_executable(programm-installer-e2e-delta "https://localhost:${INSTALLER_E2E_PORT}/"
    "${TEST_PKI_DIR}/ca.pem" DELTA_UPDATES)
add_dependencies(programm-installer-e2e-delta installer_test_pki)
target_compile_definitions(window_e2e_test PRIVATE
    INSTALLER_E2E_BINARY="$<TARGET_FILE:programm-installer-e2e>"
    INSTALLER_E2E_PORT=${INSTALLER_E2E_PORT})
add_dependencies(window_e2e_test programm-installer-e2e)

# Screen readers: the same binary and port, and the AT-SPI client the tests read the tree with.
target_compile_definitions(window_accessibility_test PRIVATE
    INSTALLER_E2E_BINARY="$<TARGET_FILE:programm-installer-e2e>"
    INSTALLER_E2E_PORT=${INSTALLER_E2E_PORT}
    INSTALLER_ATSPI_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/tools/atspi_client.py")
add_dependencies(window_accessibility_test programm-installer-e2e)

# Orca against the GTK 3 twin, the probe and the same binary and port.
target_compile_definitions(window_orca_test PRIVATE
    INSTALLER_E2E_BINARY="$<TARGET_FILE:programm-installer-e2e>"
    INSTALLER_E2E_PORT=${INSTALLER_E2E_PORT}
    INSTALLER_ATSPI_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/tools/atspi_client.py"
    INSTALLER_GTK_TWIN="${CMAKE_CURRENT_SOURCE_DIR}/tools/gtk_twin.py")
add_dependencies(window_orca_test programm-installer-e2e)

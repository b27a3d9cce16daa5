# Made with the openssl command at build time: a test CA with a server certificate for
# 127.0.0.1 and localhost (RSA and ECDSA), and a second CA that no test build trusts; an Ed25519
# key pair for signed program lists, and a second one that no test build trusts; a private chain
# of root, intermediate and server certificate.
set(TEST_PKI_DIR ${CMAKE_CURRENT_BINARY_DIR}/pki)
add_custom_command(
    OUTPUT ${TEST_PKI_DIR}/ca.pem ${TEST_PKI_DIR}/server.pem ${TEST_PKI_DIR}/server.key
           ${TEST_PKI_DIR}/server-ec.pem ${TEST_PKI_DIR}/server-ec.key
           ${TEST_PKI_DIR}/other-ca.pem ${TEST_PKI_DIR}/other-server.pem
           ${TEST_PKI_DIR}/other-server.key
           ${TEST_PKI_DIR}/signing.key ${TEST_PKI_DIR}/signing.pub
           ${TEST_PKI_DIR}/other-signing.key ${TEST_PKI_DIR}/other-signing.pub
           ${TEST_PKI_DIR}/chain-root.pem ${TEST_PKI_DIR}/chain-intermediate.pem
           ${TEST_PKI_DIR}/chain-server.pem ${TEST_PKI_DIR}/chain-server.key
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TEST_PKI_DIR}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-test-pki.sh ${TEST_PKI_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-test-pki.sh
    COMMENT "Making the test certificates")
add_custom_target(installer_test_pki DEPENDS ${TEST_PKI_DIR}/ca.pem)

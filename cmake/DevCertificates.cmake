# Generates, once per build tree, a development certificate authority and a server
# certificate for "localhost" and "127.0.0.1" signed by it. The test peers serve with the
# server certificate; the client embeds the authority as its trusted certificate.
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)

set(NOXDISK_CERT_DIR "${CMAKE_BINARY_DIR}/certs")
set(NOXDISK_DEV_CA_CERT "${NOXDISK_CERT_DIR}/dev-ca.crt")
set(NOXDISK_DEV_CA_KEY "${NOXDISK_CERT_DIR}/dev-ca.key")
set(NOXDISK_DEV_SERVER_CERT "${NOXDISK_CERT_DIR}/server.crt")
set(NOXDISK_DEV_SERVER_KEY "${NOXDISK_CERT_DIR}/server.key")

if(NOT EXISTS "${NOXDISK_DEV_SERVER_CERT}" OR NOT EXISTS "${NOXDISK_DEV_CA_CERT}")
    file(MAKE_DIRECTORY "${NOXDISK_CERT_DIR}")
    file(WRITE "${NOXDISK_CERT_DIR}/server.ext"
        "basicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    execute_process(
        COMMAND ${OPENSSL_EXECUTABLE} req -x509 -newkey rsa:2048 -nodes -days 3650
                -subj "/CN=NoxDisk Development CA" -keyout dev-ca.key -out dev-ca.crt
                -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
        WORKING_DIRECTORY "${NOXDISK_CERT_DIR}" RESULT_VARIABLE rc1 OUTPUT_QUIET ERROR_QUIET)
    execute_process(
        COMMAND ${OPENSSL_EXECUTABLE} req -newkey rsa:2048 -nodes -subj "/CN=localhost"
                -keyout server.key -out server.csr
        WORKING_DIRECTORY "${NOXDISK_CERT_DIR}" RESULT_VARIABLE rc2 OUTPUT_QUIET ERROR_QUIET)
    execute_process(
        COMMAND ${OPENSSL_EXECUTABLE} x509 -req -in server.csr -CA dev-ca.crt -CAkey dev-ca.key
                -CAcreateserial -days 3650 -extfile server.ext -out server.crt
        WORKING_DIRECTORY "${NOXDISK_CERT_DIR}" RESULT_VARIABLE rc3 OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0)
        message(FATAL_ERROR "Could not generate the development certificates in ${NOXDISK_CERT_DIR}")
    endif()
endif()

set(NOXDISK_TRUSTED_CERT "${NOXDISK_DEV_CA_CERT}" CACHE FILEPATH
    "Certificate the client trusts for the maker's servers (defaults to the development authority)")

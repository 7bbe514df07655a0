# All third-party packages, found once so every folder links plain imported targets.
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Gui Widgets Test)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(cpprestsdk CONFIG REQUIRED)
find_package(QuaZip-Qt5 CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
    gstreamer-1.0 gstreamer-base-1.0 gstreamer-audio-1.0 gstreamer-app-1.0)
pkg_check_modules(LIBUNWIND REQUIRED IMPORTED_TARGET libunwind)

# mbed TLS ships no CMake package.
find_library(MBEDCRYPTO_LIBRARY NAMES mbedcrypto REQUIRED)
find_path(MBEDTLS_INCLUDE_DIR NAMES mbedtls/rsa.h REQUIRED)
if(NOT TARGET MbedTLS::mbedcrypto)
    add_library(MbedTLS::mbedcrypto UNKNOWN IMPORTED)
    set_target_properties(MbedTLS::mbedcrypto PROPERTIES
        IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
endif()

# Scripts and the local services run on Debian's interpreter, which has the Debian modules.
set(VESK_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with python3-protobuf and python3-cryptography")

# Build-time defaults of the deployment settings (deploy.ini overrides each of them).
set(VESK_DEFAULT_CHAT_HOST "127.0.0.1" CACHE STRING "Chat server host")
set(VESK_DEFAULT_CHAT_PORT "8080" CACHE STRING "Chat server port")
set(VESK_DEFAULT_RSA_MODULUS "B18E834858E6B6AE2D205172D9F9BFADC4A7F51CD06143E8DA9639C56F995490F463F063EDA86D8FB55684C0207EE5AA36DBB853B31328C462FE12F00FA72B49F0C293E458108AC4DF2ECBA25FD170FF3EA1CE92076A02B4533637A0088530CE9E1D6B5F37543E868291E085BB1DBD8BA06CDCB20A43ACC09D60CF3B016754B9"
    CACHE STRING "Chat server RSA modulus, 256 hex digits")
set(VESK_DEFAULT_API_BASE_URL "https://127.0.0.1:8443" CACHE STRING "API base address")
set(VESK_DEFAULT_IPECHO_URL "https://127.0.0.1:8443/ip" CACHE STRING "IP-echo page")
set(VESK_DEFAULT_MEDIA_APP_ID "1739272706" CACHE STRING "Media app ID (unsigned 32-bit)")
set(VESK_DEFAULT_MEDIA_APPSIGN "c6b8f90ffe4498c759e620e48f6644e3963a621597d531a33b7b9892f3e2f44e"
    CACHE STRING "Media app sign, 64 hex digits")
set(VESK_DEFAULT_MEDIA_SERVER_HOST "127.0.0.1" CACHE STRING "Media server host")
set(VESK_DEFAULT_MEDIA_SERVER_PORT "5004" CACHE STRING "Media server RTP port")
set(VESK_DEFAULT_UPLOAD_HOST "https://127.0.0.1:8443" CACHE STRING "Cloud upload host")
set(VESK_DEFAULT_ORGANIZATION "Vesk" CACHE STRING "Organization name")

# Writes the header with the core digest the service accepts: DIGEST when given, else the SHA-256 of CORE.
# cmake -DOUT=header [-DDIGEST=hex] [-DCORE=file] -P write_core_digest.cmake
if(NOT DIGEST AND CORE)
    file(SHA256 "${CORE}" DIGEST)
endif()
string(TOLOWER "${DIGEST}" DIGEST)
file(WRITE "${OUT}.new" "// Generated at build time; do not edit.\n#pragma once\n#define TAVRIN_CORE_SHA256 \"${DIGEST}\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

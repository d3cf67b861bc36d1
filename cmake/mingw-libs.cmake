# The C libraries of the Windows build: static, cross-built by cmake/mingw-libs.sh, one folder
# each (QM_MINGW_OPENSSL, QM_MINGW_NGHTTP2, QM_MINGW_BROTLI, QM_MINGW_CURL), given to CMake by
# the set-up script. They become imported targets under the names the native build gets from
# find_package and pkg-config, so that the modules link them the same way on both systems.
# QM_MINGW_LIBS is ON when all four are there.

set(QM_MINGW_LIBS ON)
foreach(lib OPENSSL NGHTTP2 BROTLI CURL)
  set(QM_MINGW_${lib} "" CACHE PATH "Install folder of the ${lib} cross-build (cmake/mingw-libs.sh)")
  if(NOT QM_MINGW_${lib} OR NOT EXISTS ${QM_MINGW_${lib}}/include)
    set(QM_MINGW_LIBS OFF)
  endif()
endforeach()
if(NOT QM_MINGW_LIBS)
  message(STATUS "No cross-built OpenSSL, nghttp2, brotli and libcurl: the protocol stack and "
                 "the HTTP client are left out of the Windows build (cmake/mingw-libs.sh builds them)")
  return()
endif()

# qm_mingw_lib(TARGET FOLDER FILE [DEPS ...] [DEFINES ...])
function(qm_mingw_lib target folder file)
  cmake_parse_arguments(L "" "" "DEPS;DEFINES" ${ARGN})
  if(NOT EXISTS ${folder}/lib/${file})
    message(FATAL_ERROR "${folder}/lib/${file} is missing: run cmake/mingw-libs.sh again")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${folder}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${folder}/include
    INTERFACE_LINK_LIBRARIES "${L_DEPS}"
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}")
endfunction()

qm_mingw_lib(OpenSSL::Crypto ${QM_MINGW_OPENSSL} libcrypto.a DEPS ws2_32 crypt32 gdi32 advapi32 user32 bcrypt)
qm_mingw_lib(OpenSSL::SSL ${QM_MINGW_OPENSSL} libssl.a DEPS OpenSSL::Crypto)
qm_mingw_lib(PkgConfig::NGHTTP2 ${QM_MINGW_NGHTTP2} libnghttp2.a DEFINES NGHTTP2_STATICLIB)
qm_mingw_lib(qm_brotlicommon ${QM_MINGW_BROTLI} libbrotlicommon.a)
qm_mingw_lib(PkgConfig::BROTLIDEC ${QM_MINGW_BROTLI} libbrotlidec.a DEPS qm_brotlicommon)
qm_mingw_lib(PkgConfig::BROTLIENC ${QM_MINGW_BROTLI} libbrotlienc.a DEPS qm_brotlicommon)
qm_mingw_lib(CURL::libcurl ${QM_MINGW_CURL} libcurl.a DEPS OpenSSL::SSL ws2_32 crypt32 bcrypt advapi32
             DEFINES CURL_STATICLIB)
set(OPENSSL_FOUND TRUE)
set(CURL_FOUND TRUE)

# Imported targets for the Windows cross build, under the names the Linux
# build's packages give them, so that the folders' CMake files stay the same.
set(OPENSSL_ROOT_DIR "${TARVO_WIN_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)

find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED CONFIG PATHS "${TARVO_WIN_PREFIX}" NO_DEFAULT_PATH)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TARVO_WIN_HEADERS}")
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TARVO_WIN_HEADERS}"
  INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_ZLIB_SUPPORT"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;ws2_32;crypt32")

# pkg-config modules of the cross-built libraries, linked statically.
set(ENV{PKG_CONFIG_LIBDIR} "${TARVO_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
function(tarvo_static_module var module)
  pkg_check_modules(${var} REQUIRED ${module})
  add_library(PkgConfig::${var} INTERFACE IMPORTED)
  set_target_properties(PkgConfig::${var} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${var}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${var}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${var}_STATIC_LDFLAGS};${ARGN}")
endfunction()
# RE2's CMake build installs a package configuration but no pkg-config file.
find_package(re2 REQUIRED CONFIG PATHS "${TARVO_WIN_PREFIX}" NO_DEFAULT_PATH)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "re2::re2;Threads::Threads")
tarvo_static_module(LIBZIP libzip ZLIB::ZLIB bcrypt advapi32)
tarvo_static_module(EXPAT expat)
tarvo_static_module(UTF8PROC libutf8proc)
set_property(TARGET PkgConfig::UTF8PROC APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
set_property(TARGET PkgConfig::EXPAT APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# One self-contained executable each: no MinGW runtime DLLs beside them.
# Large-address-aware: 4 GiB of address space on 64-bit Windows instead of 2.
add_link_options(-static -static-libgcc -static-libstdc++ -s -Wl,--large-address-aware)

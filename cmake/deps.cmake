# Third-party libraries, all header-only or from the system's packages
# (scripts/bootstrap installs them).
find_package(Threads REQUIRED)
# Boost: Asio, header-only; 1.81 or newer.
find_package(Boost CONFIG)
if(NOT Boost_FOUND)
  message(FATAL_ERROR "Boost 1.81 or newer is needed (its headers and CMake config), and none was found; "
                      "install it (scripts/bootstrap build) or point Boost_DIR at it")
elseif(Boost_VERSION VERSION_LESS 1.81)
  message(FATAL_ERROR "Boost 1.81 or newer is needed; found Boost ${Boost_VERSION} at ${Boost_DIR}")
endif()
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# TLS to ZooKeeper servers given with "tcp+tls://" (Asio's SSL over OpenSSL).
# A wheel carries its own copy, linked in with its symbols hidden, so the
# module needs nothing beyond the system's C and C++ libraries.
option(KVEX_STATIC_OPENSSL "Link OpenSSL statically (always for a wheel)" OFF)
if(SKBUILD OR KVEX_STATIC_OPENSSL)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)

# spdlog in header-only mode over fmt in header-only mode, so nothing links
# libfmt.so or libspdlog.so and the extension module stays self-contained.
add_library(kvex_spdlog INTERFACE)
get_target_property(_spdlog_inc spdlog::spdlog_header_only INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(kvex_spdlog SYSTEM INTERFACE ${_spdlog_inc})
target_compile_definitions(kvex_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(kvex_spdlog INTERFACE fmt::fmt-header-only Threads::Threads)

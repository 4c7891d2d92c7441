# access password, port block, password tool
find_package(OpenSSL 3 REQUIRED)
# The system's password hashing (libxcrypt: yescrypt, crypt_gensalt, crypt_checksalt).
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt>=4.4)

add_library(zent_settings STATIC
  AccessPassword.cpp
  PortBlock.cpp
  SoapSettings.cpp
)
target_link_libraries(zent_settings PUBLIC zent_config zent_platform zent_log PRIVATE OpenSSL::Crypto PkgConfig::LIBCRYPT)

# Beside the service, for installers and administrators.
add_executable(zentstream-passwd PasswordTool.cpp)
target_link_libraries(zentstream-passwd PRIVATE zent_settings)
set_target_properties(zentstream-passwd PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZENT_BIN_DIR})

# Libraries the core links beyond Qt and the common library.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
target_link_libraries(cdrc_core PUBLIC PkgConfig::SQLCIPHER)
cdrc_require_targets(cdrc_core tcrypto_toolkit tcrypto_raruzu)
target_link_libraries(cdrc_core PUBLIC tcrypto_toolkit tcrypto_raruzu)

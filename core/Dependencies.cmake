# Libraries the core links beyond Qt and the common library.
# The encrypted SQL engine under the local database; no public header of the
# core names it, so users of the core neither see nor link it.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
target_link_libraries(cdrc_core PRIVATE PkgConfig::SQLCIPHER)
# Block-device signatures of instance volumes.
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
target_link_libraries(cdrc_core PRIVATE PkgConfig::BLKID)
# SHA-256 of files.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
target_link_libraries(cdrc_core PRIVATE OpenSSL::Crypto)
cdrc_require_targets(cdrc_core tcrypto_toolkit tcrypto_raruzu)
target_link_libraries(cdrc_core PUBLIC tcrypto_toolkit tcrypto_raruzu)
# File descriptors, directory entries and the temporary-then-rename writer
# that every file job shares with the sealed-file functions.
cdrc_require_targets(cdrc_core tcrypto_core)
target_link_libraries(cdrc_core PRIVATE tcrypto_core)

# Libraries the core links beyond Qt and the common library.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
target_link_libraries(cdrc_core PUBLIC PkgConfig::SQLCIPHER)
foreach(lib tcrypto_toolkit tcrypto_raruzu)
  if(TARGET ${lib})
    target_link_libraries(cdrc_core PUBLIC ${lib})
  endif()
endforeach()

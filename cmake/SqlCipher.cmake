# SQLCipher 4 from the verified amalgamation, as a static position-independent library with
# OpenSSL as its crypto provider. Its symbols are hidden so that no shared object of ours
# exports sqlite3_* next to a host's own libsqlite3.
if(NOT EXISTS "${QK_SQLCIPHER_DIR}/sqlite3.c" OR NOT EXISTS "${QK_SQLCIPHER_DIR}/sqlite3.h")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${QK_SQLCIPHER_DIR}: run scripts/fetch-sqlcipher")
endif()
add_library(qk_sqlcipher STATIC "${QK_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(qk_sqlcipher SYSTEM PUBLIC "${QK_SQLCIPHER_DIR}")
target_compile_definitions(qk_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_TEMP_STORE=2
    SQLITE_THREADSAFE=1
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    HAVE_STDINT_H=1
    SQLITE_OMIT_LOAD_EXTENSION
    SQLCIPHER_OMIT_DEFAULT_LOGGING)
target_compile_options(qk_sqlcipher PRIVATE -w -fvisibility=hidden)
set_target_properties(qk_sqlcipher PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_link_libraries(qk_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

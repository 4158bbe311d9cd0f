# The Secret Service client for the keyring layer (src/platform/keyring); brings GLib with it.
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tlw PUBLIC PkgConfig::SECRET)

# Payee normalisation: Unicode-aware regular expressions and case mapping (src/bank/categorize).
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(tlw PUBLIC PkgConfig::PCRE2 PkgConfig::ICU_UC)

# The HTTPS client of the outside services (src/base/http).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(tlw PUBLIC PkgConfig::CURL)

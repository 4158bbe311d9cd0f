# The Secret Service client for the keyring layer (src/platform/keyring); brings GLib with it.
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tlw PUBLIC PkgConfig::SECRET)

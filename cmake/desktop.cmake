# The desktop application: the window shell's libraries, the interface built
# by Vite and embedded brotli-compressed into the executable `tallowmere`,
# and the interface and window tests.
#
# Without npm or the interface's node_modules (scripts/ui-setup) the library,
# tools and C++ tests still build; only the application and its interface
# tests are left out.

pkg_check_modules(TLW_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
pkg_check_modules(TLW_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(TLW_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(tlw PUBLIC PkgConfig::TLW_WEBVIEW PkgConfig::TLW_BROTLIDEC)
# The status-bar item (src/platform/tray); notifications and the dock badge use GDBus from GIO.
pkg_check_modules(TLW_TRAY REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
target_link_libraries(tlw PUBLIC PkgConfig::TLW_TRAY)

# The page-process extension (src/webext), which WebKit loads from a folder:
# beside the executable in a build tree, under the library folder installed.
include(GNUInstallDirs)
pkg_check_modules(TLW_WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(tlw-page MODULE ${CMAKE_SOURCE_DIR}/src/webext/page.cpp ${CMAKE_SOURCE_DIR}/src/platform/page_memory.cpp)
target_include_directories(tlw-page PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tlw-page PRIVATE PkgConfig::TLW_WEBEXT ${CMAKE_DL_LIBS})
# The page's process carries no sanitizer runtime to load it with.
target_compile_options(tlw-page PRIVATE -fno-sanitize=all)
target_link_options(tlw-page PRIVATE -fno-sanitize=all)
set_target_properties(tlw-page PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-extensions)
install(TARGETS tlw-page LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tallowmere/web-extensions)
file(RELATIVE_PATH _page_extensions ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/tallowmere/web-extensions)
target_compile_definitions(tlw PRIVATE TLW_PAGE_EXTENSIONS="${_page_extensions}")
target_link_libraries(tlw PUBLIC ${CMAKE_DL_LIBS})
# Whatever opens a window finds the extension built.
add_dependencies(tlw tlw-page)

set(TLW_DESKTOP_SRC ${CMAKE_SOURCE_DIR}/src)

# Host tool: the table of embedded files.
add_executable(tlw_embedgen ${CMAKE_SOURCE_DIR}/cmake/embedgen.cpp)
target_link_libraries(tlw_embedgen PRIVATE PkgConfig::TLW_BROTLIENC)

find_program(TLW_NPM npm)
find_program(TLW_NODE node)
set(TLW_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(TLW_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
if(TLW_NPM AND TLW_NODE AND EXISTS ${TLW_UI_DIR}/node_modules/.bin/vite AND EXISTS ${TLW_DESKTOP_SRC}/lib/main.cpp)
  set(TLW_UI ON)
else()
  set(TLW_UI OFF)
  message(WARNING "The interface is not built (npm, node or ui/node_modules missing: run scripts/ui-setup); "
                  "the application tallowmere is left out.")
endif()

if(TLW_UI)
  file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS ${TLW_UI_DIR}/src/* ${TLW_UI_DIR}/public/*)
  set(_ui_assets ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
  add_custom_command(
    OUTPUT ${_ui_assets}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${TLW_NPM} run --silent build -- --logLevel warn --outDir ${TLW_UI_DIST} --emptyOutDir
    COMMAND tlw_embedgen ${_ui_assets} ${TLW_UI_DIST} ${CMAKE_SOURCE_DIR}/config/tallowmere.json
    WORKING_DIRECTORY ${TLW_UI_DIR}
    DEPENDS tlw_embedgen ${_ui_sources} ${TLW_UI_DIR}/index.html ${TLW_UI_DIR}/package.json
            ${TLW_UI_DIR}/package-lock.json ${TLW_UI_DIR}/tsconfig.json ${TLW_UI_DIR}/vite.config.ts
            ${CMAKE_SOURCE_DIR}/config/tallowmere.json
    COMMENT "Building and embedding the interface"
    VERBATIM)
  add_library(tlw_ui_assets OBJECT ${_ui_assets})
  target_link_libraries(tlw_ui_assets PUBLIC tlw)

  add_executable(tallowmere ${TLW_DESKTOP_SRC}/lib/main.cpp)
  target_link_libraries(tallowmere PRIVATE tlw_ui_assets tlw)
  set_target_properties(tallowmere PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  install(TARGETS tallowmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/config/com.tallowmere.app.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(_icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
    string(REPLACE ":" ";" _pair "${_icon}")
    list(GET _pair 0 _size)
    list(GET _pair 1 _file)
    install(FILES ${CMAKE_SOURCE_DIR}/config/icons/${_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
            RENAME com.tallowmere.app.png)
  endforeach()
endif()

# Tests are registered once the whole project is read, so the development
# server's target (tools/) can be named.
function(tlw_desktop_tests)
  if(NOT TLW_UI)
    return()
  endif()
  add_test(NAME ui_unit COMMAND ${TLW_NPM} test --silent WORKING_DIRECTORY ${TLW_UI_DIR})
  set_tests_properties(ui_unit PROPERTIES ENVIRONMENT "NO_COLOR=1" TIMEOUT 300)

  if(TARGET tlw-dev)
    set(_dev $<TARGET_FILE:tlw-dev>)
  else()
    set(_dev ${CMAKE_BINARY_DIR}/tools/tlw-dev)
  endif()
  add_test(NAME ui_e2e
           COMMAND ${TLW_NODE} ${TLW_UI_DIR}/tests/e2e/run.mjs ${_dev} ${TLW_UI_DIST} ${CMAKE_BINARY_DIR}/e2e
           WORKING_DIRECTORY ${TLW_UI_DIR})
  set_tests_properties(ui_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  # Each flow has its own folder (data, browser profile) so they can run at once.
  add_test(NAME ui_e2e_books
           COMMAND ${TLW_NODE} ${TLW_UI_DIR}/tests/e2e/bookkeeping.mjs ${_dev} ${TLW_UI_DIST}
                   ${CMAKE_BINARY_DIR}/e2e-books
           WORKING_DIRECTORY ${TLW_UI_DIR})
  set_tests_properties(ui_e2e_books PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                                               ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  add_test(NAME ui_e2e_screens
           COMMAND ${TLW_NODE} ${TLW_UI_DIR}/tests/e2e/screens.mjs ${_dev} ${TLW_UI_DIST}
                   ${CMAKE_BINARY_DIR}/e2e-screens
           WORKING_DIRECTORY ${TLW_UI_DIR})
  set_tests_properties(ui_e2e_screens PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                                                 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  foreach(_flow IN ITEMS access documents feedback setup services transactions)
    add_test(NAME ui_e2e_${_flow}
             COMMAND ${TLW_NODE} ${TLW_UI_DIR}/tests/e2e/${_flow}.mjs ${_dev} ${TLW_UI_DIST}
                     ${CMAKE_BINARY_DIR}/e2e-${_flow}
             WORKING_DIRECTORY ${TLW_UI_DIR})
    set_tests_properties(ui_e2e_${_flow} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                                                    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endforeach()
  # One browser flow at a time: side by side under the sanitizer they starved
  # each other past their waits (a restore's backup search took over 90 s).
  set_tests_properties(ui_e2e ui_e2e_access ui_e2e_books ui_e2e_screens ui_e2e_documents ui_e2e_setup ui_e2e_services
                       ui_e2e_transactions ui_e2e_feedback
                       PROPERTIES RESOURCE_LOCK browser)

  add_library(tlw_window_probe STATIC ${CMAKE_SOURCE_DIR}/tests/e2e/window_probe.cpp)
  target_link_libraries(tlw_window_probe PUBLIC tlw)
  add_executable(desktop_window_test ${CMAKE_SOURCE_DIR}/tests/e2e/window_test.cpp)
  target_link_libraries(desktop_window_test PRIVATE tlw_ui_assets tlw_window_probe tlw)
  find_program(TLW_XVFB_RUN xvfb-run)
  find_program(TLW_DBUS_RUN_SESSION dbus-run-session)
  if(TLW_XVFB_RUN)
    add_test(NAME desktop_window
             COMMAND ${TLW_XVFB_RUN} -a -s "-screen 0 1600x1200x24 -nolisten tcp"
                     $<TARGET_FILE:desktop_window_test> ${CMAKE_BINARY_DIR}/desktop-window $<TARGET_FILE:tallowmere>
                     "${TLW_DBUS_RUN_SESSION}")
  else()
    add_test(NAME desktop_window COMMAND $<TARGET_FILE:desktop_window_test> --no-display)
  endif()
  # GTK and WebKit keep caches for the life of the process: no leak reports.
  set_tests_properties(desktop_window PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;NO_AT_BRIDGE=1")

  # Every screen at the window's default and minimum size; screenshots stay in
  # layout-shots/ of the build folder.
  add_executable(desktop_layout_test ${CMAKE_SOURCE_DIR}/tests/e2e/layout_test.cpp)
  pkg_check_modules(TLW_XTST REQUIRED IMPORTED_TARGET xtst xext x11)
  target_link_libraries(desktop_layout_test PRIVATE tlw_ui_assets tlw_window_probe tlw PkgConfig::TLW_XTST)
  if(TLW_XVFB_RUN)
    add_test(NAME desktop_layout
             COMMAND ${TLW_XVFB_RUN} -a -s "-screen 0 1600x1200x24 -nolisten tcp"
                     $<TARGET_FILE:desktop_layout_test> ${CMAKE_BINARY_DIR}/layout-shots)
  else()
    add_test(NAME desktop_layout COMMAND $<TARGET_FILE:desktop_layout_test> --no-display)
  endif()
  set_tests_properties(desktop_layout PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;NO_AT_BRIDGE=1")

  # Bench, not a test: the page's clicks in the real window, driven by
  # ui/bench/transactions.mjs.
  add_executable(bench_window_clicks ${CMAKE_SOURCE_DIR}/bench/window_clicks.cpp)
  target_include_directories(bench_window_clicks PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(bench_window_clicks PRIVATE tlw_ui_assets tlw_window_probe tlw)

  # Bench, not a test: start to shell and dashboard in the real window, driven
  # by ui/bench/start.mjs.
  add_executable(bench_window_start ${CMAKE_SOURCE_DIR}/bench/window_start.cpp)
  target_include_directories(bench_window_start PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(bench_window_start PRIVATE tlw_ui_assets tlw_window_probe tlw PkgConfig::TLW_XTST)

  # The status-bar item, its menu and the reminders on a private session bus
  # with a fake tray host and notification server.
  add_executable(desktop_tray_smoke ${CMAKE_SOURCE_DIR}/tests/e2e/tray_smoke.cpp)
  target_link_libraries(desktop_tray_smoke PRIVATE tlw_ui_assets tlw)
  if(TLW_XVFB_RUN)
    add_test(NAME desktop_tray
             COMMAND ${TLW_XVFB_RUN} -a -s "-screen 0 1280x1024x24 -nolisten tcp"
                     $<TARGET_FILE:desktop_tray_smoke> "${TLW_DBUS_RUN_SESSION}")
  else()
    add_test(NAME desktop_tray COMMAND $<TARGET_FILE:desktop_tray_smoke> --no-display)
  endif()
  set_tests_properties(desktop_tray PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;NO_AT_BRIDGE=1")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tlw_desktop_tests)

# Every library comes from Debian's archive; nothing is vendored or downloaded at build time.
# Third-party headers are SYSTEM includes so their warnings never fail our build.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Through pkg-config: Debian's libzip CMake package also demands the zipcmp/zipmerge/ziptool
# programs, which libzip-dev does not install.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Mail: MIME parsing and building, HTML mail as text, the rule patterns (Unicode word boundaries).
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

if(WELKINOR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(WELKINOR_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Debian's hardening flags (dpkg-buildflags with hardening=+all): fortified libc calls, the stack
# protector, read-only relocations bound at start (relro, now) and position-independent
# executables. On for normal builds, so that the package built from any tree has them; off in
# sanitizer and fuzz builds, which instrument memory themselves, and where dpkg-buildflags is
# missing. Only the hardening flags are taken: optimisation and debug levels stay the build
# type's.
option(QV_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
find_program(QV_DPKG_BUILDFLAGS dpkg-buildflags)
if(QV_HARDENING AND QV_DPKG_BUILDFLAGS AND QV_SANITIZE STREQUAL "" AND NOT QV_BUILD_FUZZ)
  set(_flags)
  foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${QV_DPKG_BUILDFLAGS} --get ${_kind}
                    OUTPUT_VARIABLE _value OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(_value UNIX_COMMAND "${_value}")
    list(APPEND _flags ${_value})
  endforeach()
  set(_compile_flags)
  set(_link_flags)
  foreach(_flag IN LISTS _flags)
    if(_flag MATCHES "^-D_FORTIFY_SOURCE=" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
      list(APPEND _compile_flags ${_flag})  # needs optimisation
    elseif(_flag MATCHES "^-fstack-|^-fcf-protection|^-Wformat|^-Werror=format-security")
      list(APPEND _compile_flags ${_flag})
    elseif(_flag MATCHES "^-Wl,-z,")
      list(APPEND _link_flags ${_flag})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _compile_flags)
  list(REMOVE_DUPLICATES _link_flags)
  add_compile_options(${_compile_flags})
  add_link_options(${_link_flags})
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  message(STATUS "hardening flags: ${_compile_flags} ${_link_flags} PIE")
endif()

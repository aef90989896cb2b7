# Writes the launcher and the start-at-login entry with the installed program's absolute path in
# every Exec line, then installs them:
#   launcher:            <prefix>/share/applications/com.bramblight.welkinor.desktop
#   start-at-login entry: $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) when the prefix
#                         lies in the home folder, /etc/xdg/autostart for a system-wide prefix.
# Set before this runs: WELKINOR_DESKTOP_SOURCE_DIR (the templates), WELKINOR_DESKTOP_STAGING_DIR.

set(desktop_id com.bramblight.welkinor)
cmake_path(SET program NORMALIZE "${CMAKE_INSTALL_PREFIX}/bin/welkinor")
cmake_path(IS_ABSOLUTE program program_is_absolute)
if(NOT program_is_absolute)
  message(FATAL_ERROR "The launcher needs an absolute install prefix, not '${CMAKE_INSTALL_PREFIX}'.")
endif()

# An Exec line is split on spaces and would need escapes for these; a prefix holding them is refused
# rather than written into a launcher that runs something else.
if(program MATCHES "[\"`$\\\\%\n]")
  message(FATAL_ERROR "The install prefix '${CMAKE_INSTALL_PREFIX}' holds a character a launcher's Exec line cannot carry.")
endif()
# Reserved characters need the path in double quotes.
if(program MATCHES "[ \t'><~|&;*?#()]")
  set(WELKINOR_EXEC "\"${program}\"")
else()
  set(WELKINOR_EXEC "${program}")
endif()

set(autostart_dir /etc/xdg/autostart)
set(home "$ENV{HOME}")
if(home)
  cmake_path(SET home NORMALIZE "${home}/")
  cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
  string(FIND "${prefix}" "${home}" home_at)
  if(home_at EQUAL 0)
    set(config_home "$ENV{XDG_CONFIG_HOME}")
    cmake_path(IS_ABSOLUTE config_home config_home_is_absolute)
    # A relative XDG_CONFIG_HOME is invalid and is ignored, as the desktop ignores it.
    if(NOT config_home OR NOT config_home_is_absolute)
      set(config_home "${home}.config")
    endif()
    cmake_path(SET autostart_dir NORMALIZE "${config_home}/autostart")
  endif()
endif()

set(staged "${WELKINOR_DESKTOP_STAGING_DIR}")
configure_file("${WELKINOR_DESKTOP_SOURCE_DIR}/${desktop_id}.desktop.in"
  "${staged}/applications/${desktop_id}.desktop" @ONLY)
configure_file("${WELKINOR_DESKTOP_SOURCE_DIR}/${desktop_id}-autostart.desktop.in"
  "${staged}/autostart/${desktop_id}.desktop" @ONLY)
file(INSTALL "${staged}/applications/${desktop_id}.desktop" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
file(INSTALL "${staged}/autostart/${desktop_id}.desktop" DESTINATION "${autostart_dir}")

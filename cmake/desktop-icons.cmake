# The icon on the Linux desktop as data, made at build time from the images in
# resources/icons by desktop-icons.py: the image files that the "Open with"
# registration installs into the user's icon theme, and the tray's pixmaps for
# hosts that do not look the icon up by name. Only the Linux build, with its
# desktop, includes this file, and only it needs Python.

# The largest pixmap handed to tray hosts: panels draw tray icons at 16 to 32
# pixels, 64 covers twice that, and larger images would only cost memory.
set(desktop_icon_largest_pixmap 64)

# Writes the source (platform/linux/iconimages.hpp declares what it holds)
# to `path` when an image or the script changes.
function(add_desktop_icon_source path)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(GLOB images CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/icons/icon-*.png)
  set(script ${CMAKE_SOURCE_DIR}/cmake/desktop-icons.py)
  add_custom_command(OUTPUT ${path}
    COMMAND Python3::Interpreter ${script} --output ${path}
            --largest-pixmap ${desktop_icon_largest_pixmap} ${images}
    DEPENDS ${script} ${images}
    COMMENT "Making the desktop icon data from resources/icons"
    VERBATIM)
endfunction()

# The icon images and both icon layouts, drawn at build time by
# make-icons.py. The tray's ICO bytes (compiled into the library) and the
# executable's RT_ICON resources come from the same PNG files.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(HALVOREN_ICON_DIR ${CMAKE_BINARY_DIR}/generated/icons)
set(HALVOREN_ICON_PNGS)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND HALVOREN_ICON_PNGS ${HALVOREN_ICON_DIR}/icon-${size}.png)
endforeach()
set(HALVOREN_ICON_GROUP ${HALVOREN_ICON_DIR}/app.group)

add_custom_command(
  OUTPUT ${HALVOREN_ICON_PNGS} ${HALVOREN_ICON_GROUP}
         ${HALVOREN_ICON_DIR}/tray.ico ${HALVOREN_ICON_DIR}/tray_icon_data.cpp
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/make-icons.py ${HALVOREN_ICON_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make-icons.py
  COMMENT "Drawing the icon images"
  VERBATIM)
add_custom_target(icons DEPENDS ${HALVOREN_ICON_PNGS} ${HALVOREN_ICON_GROUP})
target_sources(halvoren PRIVATE ${HALVOREN_ICON_DIR}/tray_icon_data.cpp)

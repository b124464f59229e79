# The executable's icon group, derived from the seven PNG images in
# resources/icons (drawn by resources/make-icons.py), as a resource script
# fragment. It is written into the build tree when CMake runs, and again
# whenever an image changes. The Windows tray makes its icon from this group.

set(icon_sizes 16 24 32 48 64 128 256) # smallest first, as in the ICO
set(icon_dir ${CMAKE_SOURCE_DIR}/resources/icons)
set(icon_images "")
foreach(size ${icon_sizes})
  list(APPEND icon_images ${icon_dir}/icon-${size}.png)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_images})

# An ICO directory entry names 256 pixels as 0.
function(icon_dimension out size)
  if(size EQUAL 256)
    set(${out} 0 PARENT_SCOPE)
  else()
    set(${out} ${size} PARENT_SCOPE)
  endif()
endfunction()

# Each image's length in bytes.
foreach(size ${icon_sizes})
  file(SIZE ${icon_dir}/icon-${size}.png icon_length_${size})
endforeach()

# The executable's RT_GROUP_ICON over RT_ICON 1..7, largest first: a 6-byte
# header and 14-byte entries, written as the resource compiler's 16-bit words
# and (with L) 32-bit numbers.
function(write_icon_group_script path)
  list(LENGTH icon_sizes count)
  set(sizes ${icon_sizes})
  list(REVERSE sizes)
  set(entries "")
  set(id 1)
  foreach(size ${sizes})
    icon_dimension(d ${size})
    math(EXPR square "${d} * 257") # width and height, one byte each
    string(APPEND entries ",\n  ${square}, 0, 0, 32, ${icon_length_${size}}L, ${id}")
    math(EXPR id "${id} + 1")
  endforeach()
  file(CONFIGURE OUTPUT ${path} @ONLY CONTENT
"// The icon group, made by the build from resources/icons.
APP 14
BEGIN
  0, 1, ${count}${entries}
END
")
endfunction()

# The icon's containers, derived from the seven PNG images in resources/icons
# (drawn by resources/make-icons.py): the tray icon as ICO bytes in a C++
# source, and the executable's icon group as a resource script fragment. Both
# are written into the build tree when CMake runs, and again whenever an image
# changes.

set(icon_sizes 16 24 32 48 64 128 256) # smallest first, as in the ICO
set(icon_dir ${CMAKE_SOURCE_DIR}/resources/icons)
set(icon_images "")
foreach(size ${icon_sizes})
  list(APPEND icon_images ${icon_dir}/icon-${size}.png)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_images})

# `value` as `count` bytes in hex, least significant first.
function(little_endian_hex out value count)
  set(hex "")
  foreach(i RANGE 1 ${count})
    math(EXPR byte "${value} & 255")
    math(EXPR value "${value} >> 8")
    math(EXPR high "${byte} >> 4")
    math(EXPR low "${byte} & 15")
    string(SUBSTRING "0123456789abcdef" ${high} 1 h)
    string(SUBSTRING "0123456789abcdef" ${low} 1 l)
    string(APPEND hex "${h}${l}")
  endforeach()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# An ICO directory entry names 256 pixels as 0.
function(icon_dimension out size)
  if(size EQUAL 256)
    set(${out} 0 PARENT_SCOPE)
  else()
    set(${out} ${size} PARENT_SCOPE)
  endif()
endfunction()

# Reads each image once: its bytes in hex and its length.
foreach(size ${icon_sizes})
  file(READ ${icon_dir}/icon-${size}.png icon_hex_${size} HEX)
  string(LENGTH "${icon_hex_${size}}" hex_length)
  math(EXPR icon_length_${size} "${hex_length} / 2")
endforeach()

# The tray icon: a 6-byte header, seven 16-byte entries (width, height, no
# palette, 0 colour planes, 32 bits per pixel, length, offset), then the PNG
# images back to back from offset 118.
function(write_tray_icon_source path)
  list(LENGTH icon_sizes count)
  little_endian_hex(ico 0 2)
  little_endian_hex(type 1 2)
  little_endian_hex(number ${count} 2)
  string(APPEND ico "${type}${number}")
  math(EXPR offset "6 + 16 * ${count}")
  set(images "")
  foreach(size ${icon_sizes})
    icon_dimension(d ${size})
    little_endian_hex(dimension ${d} 1)
    little_endian_hex(length ${icon_length_${size}} 4)
    little_endian_hex(at ${offset} 4)
    string(APPEND ico "${dimension}${dimension}000000002000${length}${at}")
    math(EXPR offset "${offset} + ${icon_length_${size}}")
    string(APPEND images "${icon_hex_${size}}")
  endforeach()
  string(APPEND ico "${images}")
  # Sixteen bytes to a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${ico}")
  string(REPEAT "0x.., " 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  string(REPLACE " \n" "\n" bytes "${bytes}")
  string(REGEX REPLACE "[ \n]+$" "" bytes "${bytes}")
  file(CONFIGURE OUTPUT ${path} @ONLY CONTENT
"// The tray icon as ICO bytes, made by the build from resources/icons.
#include \"shell/tray_icon.hpp\"

namespace halvoren {

namespace {
const unsigned char icoBytes[] = {
    ${bytes}
};
} // namespace

std::string_view trayIconBytes() {
    return std::string_view(reinterpret_cast<const char*>(icoBytes), sizeof icoBytes);
}

} // namespace halvoren
")
endfunction()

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

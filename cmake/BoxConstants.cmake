# Turns the 16-byte build settings into a generated header of C++ constants.

function(zentaro_hex16_to_cxx var_name hex_text out_var)
  string(STRIP "${hex_text}" hex_text)
  string(REGEX REPLACE "[ \t,:]+" ";" bytes "${hex_text}")
  list(LENGTH bytes count)
  if(NOT count EQUAL 16)
    message(FATAL_ERROR "${var_name} must be 16 hexadecimal bytes, got ${count}: '${hex_text}'")
  endif()
  set(items "")
  foreach(b IN LISTS bytes)
    if(NOT b MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]$")
      message(FATAL_ERROR "${var_name}: '${b}' is not a hexadecimal byte")
    endif()
    list(APPEND items "0x${b}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()

zentaro_hex16_to_cxx(ZENTARO_LOADER_CIPHER_KEY "${ZENTARO_LOADER_CIPHER_KEY}" ZT_KEY_BYTES)
zentaro_hex16_to_cxx(ZENTARO_LOADER_CIPHER_IV "${ZENTARO_LOADER_CIPHER_IV}" ZT_IV_BYTES)
zentaro_hex16_to_cxx(ZENTARO_LOADER_HEADER "${ZENTARO_LOADER_HEADER}" ZT_HEADER_BYTES)

# A build without the maker's loader images carries stand-ins, which no real
# box accepts; the program says so.
if(ZENTARO_LOADER_IMAGES)
  set(ZT_STANDIN_LOADERS false)
else()
  set(ZT_STANDIN_LOADERS true)
endif()

set(ZT_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/src/common/LoaderSecrets.h.in"
               "${ZT_GENERATED_DIR}/LoaderSecrets.h" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/src/common/Version.h.in"
               "${ZT_GENERATED_DIR}/Version.h" @ONLY)

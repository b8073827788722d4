# The serial port layer (termios, notifications on the window thread).
add_library(zt_serial STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ComPort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ComPort.h
)
target_link_libraries(zt_serial PUBLIC zt_common zt_net Qt6::Core Qt6::SerialPort)

# The host platform's byte link and the controller stream's parsers.
target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/host/uart.h ${CMAKE_CURRENT_LIST_DIR}/host/uart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/ostrastream.h ${CMAKE_CURRENT_LIST_DIR}/host/ostrastream.cpp
)

target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/configurationburner.h
    ${CMAKE_CURRENT_LIST_DIR}/configurationburner.cpp
)

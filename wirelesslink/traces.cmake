# Trace definitions and formatting.
target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/xmlparser.h ${CMAKE_CURRENT_LIST_DIR}/xmlparser.cpp
)

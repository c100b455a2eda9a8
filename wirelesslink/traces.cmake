# Trace definitions and formatting.
target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/xmlparser.h ${CMAKE_CURRENT_LIST_DIR}/xmlparser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tracedatabase.h ${CMAKE_CURRENT_LIST_DIR}/tracedatabase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/traceformatter.h ${CMAKE_CURRENT_LIST_DIR}/traceformatter.cpp
)

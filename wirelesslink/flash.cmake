target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/firmwareupgradeapi.cpp ${CMAKE_CURRENT_LIST_DIR}/firmwareupgradeapi.h
)

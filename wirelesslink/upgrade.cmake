# The firmware reader and the chip's .mrn upgrade.
target_sources(wirelesslink PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/firmwarereader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mrnheader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/businesslogicrepository.cpp
)

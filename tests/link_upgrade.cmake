# The firmware reader, the .mrn header and the chip's firmware upgrade.
fernwheel_test(tst_linkupgrade ${CMAKE_CURRENT_LIST_DIR}/tst_linkupgrade.cpp)
target_link_libraries(tst_linkupgrade PRIVATE wirelesslink mrnbuilder)

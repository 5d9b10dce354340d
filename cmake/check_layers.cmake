# cmake -DROOT=<src folder> [-DSTAMP=<file>] -P check_layers.cmake: the layer
# check outside configuring (the build repeats it when a source changes;
# a test runs it over a tree with a planted breach).
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
brimlet_check_layers("${ROOT}")
if(STAMP)
  file(TOUCH "${STAMP}")
endif()

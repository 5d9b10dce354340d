# cmake -DCHECK=<check_layers.cmake> -DROOT=<src folder> -P expect_refusal.cmake:
# passes only when the layer check refuses the tree and names each planted
# breach, and only those.
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "The layer check accepted a tree with planted breaches:\n${out}${err}")
endif()
foreach(expected "src/net/planted.h: net may not include core" "src/ftp/planted.cpp: ftp may not include http")
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The refusal does not name \"${expected}\":\n${err}")
  endif()
endforeach()
foreach(allowed "allowed.h" "may not include net" "may not include platform" "may not include ftp")
  string(FIND "${err}" "${allowed}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The refusal names an include that is allowed (${allowed}):\n${err}")
  endif()
endforeach()
message(STATUS "Refused as expected:\n${err}")

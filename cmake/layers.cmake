# The layers of src/, one folder and one static library each, bottom-up,
# with the folders each may include ("folder/name.h") and so link. A folder
# always includes its own headers. doc/ARCHITECTURE.md draws this table;
# change the two together.
set(BRIMLET_LAYERS platform support net core mailbox ftp http smtp pop3 front app)

set(BRIMLET_LAYER_platform_USES "")
set(BRIMLET_LAYER_support_USES platform)
set(BRIMLET_LAYER_net_USES support platform)
set(BRIMLET_LAYER_core_USES net support platform)
set(BRIMLET_LAYER_mailbox_USES core support platform)
set(BRIMLET_LAYER_ftp_USES core net support platform)
set(BRIMLET_LAYER_http_USES core net support platform)
set(BRIMLET_LAYER_smtp_USES mailbox core net support platform)
set(BRIMLET_LAYER_pop3_USES mailbox core net support platform)
set(BRIMLET_LAYER_front_USES core net support platform)
set(BRIMLET_LAYER_app_USES front ftp http smtp pop3 mailbox core net support platform)
# The files directly in src/ (main.cpp): the program entry alone.
set(BRIMLET_LAYER_program_USES app)

# Every include of `src_dir` that the table does not allow, one entry per
# include: "path: A may not include B", the path relative to the tree the
# source folder is in. Folders of `src_dir` that are no layer are breaches
# too: nothing would check what they include.
function(brimlet_layer_breaches src_dir out_var)
  get_filename_component(src_dir "${src_dir}" ABSOLUTE)
  get_filename_component(tree "${src_dir}" DIRECTORY)
  set(breaches "")
  file(GLOB entries RELATIVE "${src_dir}" "${src_dir}/*")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${src_dir}/${entry}" AND NOT entry IN_LIST BRIMLET_LAYERS)
      list(APPEND breaches "${entry}/: a folder that is no layer (add it to cmake/layers.cmake)")
    endif()
  endforeach()
  foreach(layer IN LISTS BRIMLET_LAYERS ITEMS program)
    if(layer STREQUAL "program")
      file(GLOB files "${src_dir}/*.h" "${src_dir}/*.cpp")
    else()
      file(GLOB_RECURSE files "${src_dir}/${layer}/*.h" "${src_dir}/${layer}/*.cpp")
    endif()
    foreach(file IN LISTS files)
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
      file(RELATIVE_PATH shown "${tree}" "${file}")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" used "${line}")
        if(NOT used STREQUAL layer AND NOT used IN_LIST BRIMLET_LAYER_${layer}_USES)
          list(APPEND breaches "${shown}: ${layer} may not include ${used}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out_var} "${breaches}" PARENT_SCOPE)
endfunction()

# Fails (configuring, or the build step that repeats it) on any breach.
function(brimlet_check_layers src_dir)
  brimlet_layer_breaches("${src_dir}" breaches)
  if(breaches)
    list(JOIN breaches "\n  " text)
    message(FATAL_ERROR "Layer breach (the allowed edges are in cmake/layers.cmake):\n  ${text}")
  endif()
endfunction()

# One folder's library: brimlet_layer(SOURCES a.cpp ...), named after the
# folder, linked to the layers it may use.
function(brimlet_layer)
  cmake_parse_arguments(L "" "" "SOURCES" ${ARGN})
  get_filename_component(layer "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  add_library(brimlet_${layer} STATIC ${L_SOURCES})
  target_include_directories(brimlet_${layer} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  foreach(used IN LISTS BRIMLET_LAYER_${layer}_USES)
    target_link_libraries(brimlet_${layer} PUBLIC brimlet_${used})
  endforeach()
  add_dependencies(brimlet_${layer} brimlet_layer_check)
endfunction()

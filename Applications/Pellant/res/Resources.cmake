# Compiles the pictures of this folder into the launcher as byte arrays. The
# numbers are the resource ids the dialogs ask for.
set(PELLANT_RESOURCES
  128 icon.png
  162 quit_de.png
  163 quit_en.png
  164 dialog.png
  165 background.png)
set(PELLANT_RES_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PELLANT_RES_OUT ${CMAKE_BINARY_DIR}/generated/ResourceData.cpp)
set(res_files)
foreach(item ${PELLANT_RESOURCES})
  if(NOT item MATCHES "^[0-9]+$")
    list(APPEND res_files ${PELLANT_RES_DIR}/${item})
  endif()
endforeach()
string(REPLACE ";" "," res_list "${PELLANT_RESOURCES}")
add_custom_command(
  OUTPUT ${PELLANT_RES_OUT}
  COMMAND ${CMAKE_COMMAND} -DRES_DIR=${PELLANT_RES_DIR} -DOUT=${PELLANT_RES_OUT} "-DRESOURCES=${res_list}"
          -P ${PELLANT_RES_DIR}/EmbedResources.cmake
  DEPENDS ${res_files} ${PELLANT_RES_DIR}/EmbedResources.cmake
  COMMENT "Embedding the launcher's pictures"
  VERBATIM)
target_sources(Pellant_app PRIVATE ${PELLANT_RES_OUT})

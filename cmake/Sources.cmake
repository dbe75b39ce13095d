# Every target names its sources. qor_check_listed(VAR DIR...) stops the configuration when a .cpp
# file below one of the directories (relative to the project) is not in the list VAR, so a new file
# cannot be left out of the build, nor a test out of its suite, unnoticed.
function(qor_check_listed var)
  set(listed "")
  foreach(f ${${var}})
    get_filename_component(f "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND listed "${f}")
  endforeach()
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    foreach(f ${found})
      if(NOT f IN_LIST listed)
        file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${f}")
        message(FATAL_ERROR "${rel} is in no source list: name it in the CMakeLists.txt that builds ${dir}")
      endif()
    endforeach()
  endforeach()
endfunction()

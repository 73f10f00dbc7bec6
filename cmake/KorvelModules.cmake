# korvel_module_headers(<target> <folder>): the target's users include its headers as
# "<folder>/name.hpp", and through it they see that folder and no other. Each module
# gets an include root of its own in the build tree holding one link to its folder, so
# a module that includes the header of a module it does not link fails to compile.
function(korvel_module_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/module-headers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL INTERFACE_LIBRARY)
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

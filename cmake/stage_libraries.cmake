# One static library per stage folder under src/, each linking only the
# stages below it. Linking alone does not stop a header from being included,
# so each stage's files are compiled against an include tree of its own
# (stage_includes/<stage> in the build tree) that holds the stage's folder
# and those below it as links to src/, and, for every other stage's header,
# a stub whose #error names the file and the layer it belongs to. An include
# that runs up a layer or sideways therefore fails the build where it is
# written, with that message.

# The stages a stage may include: its own and, through the stages it names,
# every one below them.
function(stage_reach stage out)
  set(reach ${stage})
  get_property(below_stages GLOBAL PROPERTY brisand_stage_${stage}_below)
  foreach(below ${below_stages})
    get_property(below_reach GLOBAL PROPERTY brisand_stage_${below}_reach)
    list(APPEND reach ${below_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  list(SORT reach)
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# Makes stage_includes/<stage>: a link to src/<folder> for each folder it
# may include, a folder of #error stubs for each one it may not.
function(make_stage_include_tree stage)
  set(tree ${CMAKE_BINARY_DIR}/stage_includes/${stage})
  file(MAKE_DIRECTORY ${tree})
  get_property(reach GLOBAL PROPERTY brisand_stage_${stage}_reach)
  set(below ${reach})
  list(REMOVE_ITEM below ${stage})
  string(REPLACE ";" ", " below_text "${below}")
  if(NOT below)
    set(below_text "none")
  endif()
  file(GLOB folders LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/*)
  foreach(folder ${folders})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder})
      continue()
    endif()
    set(entry ${tree}/${folder})
    if(folder IN_LIST reach)
      if(NOT IS_SYMLINK ${entry})
        file(REMOVE_RECURSE ${entry})
      endif()
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${entry} SYMBOLIC)
      continue()
    endif()
    if(IS_SYMLINK ${entry})
      file(REMOVE ${entry})
    endif()
    file(GLOB headers RELATIVE ${CMAKE_SOURCE_DIR}/src/${folder} CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
    foreach(header ${headers})
      string(CONCAT refusal "#error \"${stage} may not include ${folder}/${header}: "
             "${folder} is not a layer below ${stage} (${stage} includes only its own folder "
             "and the layers below it: ${below_text}; see ARCHITECTURE.md)\"\n")
      file(CONFIGURE OUTPUT ${entry}/${header} CONTENT "${refusal}" @ONLY)
    endforeach()
  endforeach()
endfunction()

# Compiles a target's own files as code of the stage: against the stage's
# include tree alone.
function(compile_as_stage target stage)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/stage_includes/${stage})
endfunction()

# add_stage_library(<stage> [BELOW <stage>...] [EXCLUDE <file>...]): the
# library brisand_<stage> of src/<stage>/*.cpp but the files excluded
# (programs' own files), linking the stages named below it.
function(add_stage_library stage)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BELOW;EXCLUDE")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${stage}/*.cpp)
  foreach(excluded ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/${stage}/${excluded})
  endforeach()
  add_library(brisand_${stage} STATIC ${sources})
  foreach(below ${arg_BELOW})
    if(NOT TARGET brisand_${below})
      message(FATAL_ERROR "stage ${stage} is declared above ${below}, which has no library yet")
    endif()
    target_link_libraries(brisand_${stage} PUBLIC brisand_${below})
  endforeach()
  set_property(GLOBAL PROPERTY brisand_stage_${stage}_below ${arg_BELOW})
  stage_reach(${stage} reach)
  set_property(GLOBAL PROPERTY brisand_stage_${stage}_reach ${reach})
  set_property(GLOBAL APPEND PROPERTY brisand_stage_list ${stage})
  compile_as_stage(brisand_${stage} ${stage})
endfunction()

# Every stage's include tree, once every stage is declared.
function(make_stage_include_trees)
  get_property(stages GLOBAL PROPERTY brisand_stage_list)
  foreach(stage ${stages})
    make_stage_include_tree(${stage})
  endforeach()
endfunction()

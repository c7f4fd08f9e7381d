# Include roots that make the layering a build rule. Every layer gets two
# roots under the build tree, made of links to the sources:
#   public:  <layer>/X.h for the headers directly in the layer's folder,
#            for the layer's own sources and whoever links the layer;
#   private: the whole folder (subfolders such as filter/kernels included),
#            for the layer's own sources only.
# The source tree itself is never an include root, so a header of a layer
# that a target does not link is not found: io/ cannot include state/.
function(sorvane_layer_includes target layer)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  set(folder ${PROJECT_SOURCE_DIR}/${layer})
  # Only links to files live under public/, so removing it never reaches
  # the sources; it drops the links of headers that were removed.
  file(REMOVE_RECURSE ${root}/public)
  file(MAKE_DIRECTORY ${root}/public/${layer} ${root}/private)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
  foreach(header IN LISTS headers)
    file(CREATE_LINK ${folder}/${header} ${root}/public/${layer}/${header} SYMBOLIC)
  endforeach()
  if(NOT EXISTS ${root}/private/${layer})
    file(CREATE_LINK ${folder} ${root}/private/${layer} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root}/public PRIVATE ${root}/private)
  set(SORVANE_${layer}_PRIVATE_INCLUDE ${root}/private PARENT_SCOPE)
endfunction()

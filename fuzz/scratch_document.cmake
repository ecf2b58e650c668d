# The document sources on their own; the translations come with orv-common.
target_sources(fuzz-scratch_document PRIVATE
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/scratch/document/block_kind.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/scratch/document/workspace.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/scratch/document/document.cpp
  ${PROJECT_SOURCE_DIR}/apps/orv-studio/src/scratch/document/document_write.cpp)
target_include_directories(fuzz-scratch_document PRIVATE ${PROJECT_SOURCE_DIR}/apps/orv-studio/src)
target_link_libraries(fuzz-scratch_document PRIVATE orv-common fmt::fmt nlohmann_json::nlohmann_json)

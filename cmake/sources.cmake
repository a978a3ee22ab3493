# The sources of each layer, listed once: the project and the fuzz targets compile them from here.
# A new file is added here; nothing collects sources by pattern.
set(QELMTLS_PLATFORM_SOURCES
  platform/atomic_file.cpp
  platform/directory_listing.cpp
  platform/file_name.cpp
  platform/json_file.cpp
  platform/loaded_templates.cpp
  platform/mustache_prepass.cpp
  platform/mustache_render.cpp
  platform/process_runner.cpp
  platform/string_list.cpp
  platform/template_directory.cpp
  platform/trusted_file.cpp
  platform/walked_directories.cpp)

set(QELMTLS_LIBRARY_SOURCES
  src/api_provider.cpp
  src/c_api.cpp
  src/directory_list.cpp
  src/file_trust.cpp
  src/framework_config.cpp
  src/join_leave.cpp
  src/level_policy.cpp
  src/openssl_errors.cpp
  src/profile_config.cpp
  src/regeneration.cpp
  src/reloading.cpp
  src/rendering.cpp
  src/replaced_files.cpp
  src/service_desc.cpp
  src/service_files.cpp
  src/service_installers.cpp
  src/service_list.cpp
  src/validator.cpp
  src/writer_lock.cpp)

list(TRANSFORM QELMTLS_PLATFORM_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/../)
list(TRANSFORM QELMTLS_LIBRARY_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/../)
